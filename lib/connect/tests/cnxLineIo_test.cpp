/*
 * The line reader, the line writer and the reply reader over one end of a socket pair.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connect/cnxInt.h"
#include "lib/connect/tests/support/cnxTestPeers.h"
#include "pendrix/captureSink.h"
#include "platform/platformDescriptor.h"
#include "platform/platformSyscall.h"

namespace {

using CnxTest::PairedConnection;

std::string
Text(const char *text)
{
   return text != nullptr ? text : "(null)";
}

TEST(CnxReadLine, LineOfBufferSizeMinusOneFitsOneMoreOverruns)
{
   {
      PairedConnection pc;
      pc.Send(std::string(1021, 'a') + "\r\n");
      char buffer[CNX_LINE_SIZE];
      ASSERT_TRUE(CnxReadLine(pc.connection, buffer, sizeof buffer, 5000))
         << Text(pc.connection->errorText);
      EXPECT_EQ(std::string(buffer), std::string(1021, 'a'));
      EXPECT_EQ(pc.connection->errorCode, CNX_ERR_NONE);
      EXPECT_NE(pc.connection->workSocket, -1);
   }
   {
      PairedConnection pc;
      pc.Send(std::string(1022, 'a') + "\r\n");
      char buffer[CNX_LINE_SIZE];
      EXPECT_FALSE(CnxReadLine(pc.connection, buffer, sizeof buffer, 5000));
      EXPECT_EQ(pc.connection->errorCode, CNX_ERR_MALFORMED);
      EXPECT_EQ(Text(pc.connection->errorText),
                "Buffer overrun while reading from network connection");
      EXPECT_EQ(pc.connection->workSocket, -1);
      EXPECT_EQ(pc.connection->ssl, nullptr);
   }
}

TEST(CnxReadLine, FailuresCloseTheConnectionWithTheirTexts)
{
   struct Case {
      std::string bytes;
      bool closeAfter;
      uint32_t timeoutMs;
      CnxError code;
      std::string text;
   };
   const Case cases[] = {
      {"220 bare line feed\n", false, 5000, CNX_ERR_MALFORMED, "Malformed response from server"},
      {"\n", false, 5000, CNX_ERR_MALFORMED, "Malformed response from server"},
      {"220 half a line", true, 5000, CNX_ERR_CLOSED, "Connection terminated by server"},
      {"", false, 50, CNX_ERR_TIMEOUT, "Timeout while attempting read"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.bytes);
      PairedConnection pc;
      pc.Send(c.bytes, c.closeAfter);
      char buffer[CNX_LINE_SIZE];
      EXPECT_FALSE(CnxReadLine(pc.connection, buffer, sizeof buffer, c.timeoutMs));
      EXPECT_EQ(pc.connection->errorCode, c.code);
      EXPECT_EQ(Text(pc.connection->errorText), c.text);
      EXPECT_EQ(pc.connection->workSocket, -1);
   }
}

TEST(CnxWriteLine, AppendsCrLfAndSendsEverything)
{
   PairedConnection pc;
   char line[CNX_LINE_SIZE] = "BANNER ";
   ASSERT_TRUE(CnxWriteLine(pc.connection, line, sizeof line));
   char received[32] = {};
   ASSERT_EQ(recv(pc.peer, received, sizeof received - 1, 0), 9);
   EXPECT_STREQ(received, "BANNER \r\n");

   close(pc.peer);
   pc.peer = -1;
   char again[CNX_LINE_SIZE] = "USER x";
   EXPECT_FALSE(CnxWriteLine(pc.connection, again, sizeof again));
   EXPECT_EQ(pc.connection->errorCode, CNX_ERR_CLOSED);
   EXPECT_EQ(Text(pc.connection->errorText).rfind("Error writing to tarnex-authd socket. error ", 0),
             0u);
}

TEST(CnxSendLine, RequestIsCutAt1015Bytes)
{
   PairedConnection pc;
   std::string name(2000, 'n');
   ASSERT_TRUE(CnxAuthdProtoSendLine(pc.connection, "GLOBAL %s", name.c_str()));
   std::string received(2100, '\0');
   ssize_t n = recv(pc.peer, received.data(), received.size(), 0);
   ASSERT_EQ(n, 1017);
   EXPECT_EQ(received.substr(0, 7), "GLOBAL ");
   EXPECT_EQ(received.substr(1015, 2), "\r\n");

   CnxConnection *none = Cnx_NewConnection();
   EXPECT_FALSE(CnxAuthdProtoSendLine(none, "BANNER "));
   EXPECT_EQ(none->errorCode, CNX_ERR_NO_SOCKET);
   Cnx_FreeConnection(none);
}

struct ReplyCase {
   std::string name;
   std::string bytes;
   size_t size;
   int code;
   std::string out;
   CnxError error;
   std::string errorText;
};

class CnxReadResponse : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CnxReadResponse, CodeTextAndErrors)
{
   const ReplyCase &c = GetParam();
   Pendrix::Service::ScopedLogCapture capture;
   PairedConnection pc;
   pc.Send(c.bytes);
   std::vector<char> out(c.size, 'x');
   EXPECT_EQ(CnxAuthdProtoReadResponse2(pc.connection, out.data(), out.size(), 5000), c.code);
   EXPECT_EQ(std::string(out.data()), c.out);
   EXPECT_EQ(pc.connection->errorCode, c.error);
   EXPECT_EQ(Text(pc.connection->errorText), c.errorText);
   EXPECT_EQ(pc.connection->workSocket == -1, c.code == 0);
}

INSTANTIATE_TEST_SUITE_P(
   Replies, CnxReadResponse,
   ::testing::Values(
      ReplyCase{"single", "230 User logged in.\r\n", 1024, 230, "230 User logged in.", 0, "(null)"},
      ReplyCase{"twoLines", "220-first\r\n220 second\r\n", 1024, 220, "220-first\n220 second", 0,
                "(null)"},
      ReplyCase{"continuation", "250-a\r\n    cont\r\n250 b\r\n", 1024, 250,
                "250-a\n    cont\n250 b", 0, "(null)"},
      ReplyCase{"leadingBlank", " 331 Password\r\n", 1024, 331, " 331 Password", 0, "(null)"},
      ReplyCase{"mismatch", "250-a\r\n251 b\r\n", 1024, 0, "", CNX_ERR_MALFORMED,
                "Error code mismatch in multi-line tarnex-authd response. First line error code "
                "250, next line 251."},
      ReplyCase{"twoCharacters", "22\r\n", 1024, 0, "", CNX_ERR_MALFORMED,
                "Badly formed response from tarnex-authd: '22'"},
      ReplyCase{"noDigits", "abc def\r\n", 1024, 0, "", CNX_ERR_MALFORMED,
                "Badly formed response from tarnex-authd: 'abc def'"},
      ReplyCase{"badSeparator", "220:x\r\n", 1024, 0, "", CNX_ERR_MALFORMED,
                "Badly formed response from tarnex-authd: '220:x'"},
      ReplyCase{"zeroCode", "000 x\r\n", 1024, 0, "", CNX_ERR_MALFORMED,
                "Badly formed response from tarnex-authd: '000 x'"},
      ReplyCase{"bufferFull", "250-aaaa\r\n250-bbbb\r\n250 cccc\r\n", 12, 250, "250-aaaa", 0,
                "(null)"}),
   [](const ::testing::TestParamInfo<ReplyCase> &info) { return info.param.name; });

TEST(CnxReadResponse, DiscardedLinesAreReadToTheEndOfTheReply)
{
   Pendrix::Service::ScopedLogCapture capture;
   PairedConnection pc;
   pc.Send("250-aaaa\r\n250 bbbb\r\n200 next\r\n");
   char out[10];
   EXPECT_EQ(CnxAuthdProtoReadResponse2(pc.connection, out, sizeof out, 5000), 250);
   EXPECT_STREQ(out, "250-aaaa");
   char next[64];
   EXPECT_EQ(CnxAuthdProtoReadResponse2(pc.connection, next, sizeof next, 5000), 200);
   EXPECT_STREQ(next, "200 next");
   bool warned = false;
   for (const std::string &line : capture->GetLines()) {
      warned |= line == "Buffer full, discarding the rest of the data";
   }
   EXPECT_TRUE(warned);
}

/* The recv calls of the call log so far, stopped. */
int
StopLogAndCountRecvs()
{
   Platform_SyscallLogStop();
   int recvs = 0;
   for (const std::string &call : Platform_SyscallLog()) {
      recvs += call.rfind("recv ", 0) == 0 ? 1 : 0;
   }
   return recvs;
}

/* The rest of a split line, sent by the first wait of the reader. */
PairedConnection *splitPeer = nullptr;
std::string splitRest;

int
PollSendsTheRest(struct pollfd *fds, nfds_t nfds, int timeoutMs)
{
   if (!splitRest.empty()) {
      splitPeer->Send(splitRest);
      splitRest.clear();
   }
   return Platform_SyscallStandard<PlatformPollFn>("poll")(fds, nfds, timeoutMs);
}

TEST(CnxReadLine, PlainLinesAreReadManyBytesAtATime)
{
   struct Case {
      std::string first;  /* there before the read */
      std::string rest;   /* sent while the reader waits */
      std::vector<std::string> lines;
      int recvs;          /* a look and a take per line, one more look per wait */
   };
   const Case cases[] = {
      {"220 one\r\n221 two\r\n", "", {"220 one", "221 two"}, 4},
      {"220 spl", "it line\r\n", {"220 split line"}, 5},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.first);
      PairedConnection pc;
      pc.Send(c.first);
      splitPeer = &pc;
      splitRest = c.rest;
      ASSERT_TRUE(Platform_SyscallReplace("poll", PollSendsTheRest));
      Platform_SyscallLogStart();
      for (const std::string &expected : c.lines) {
         char buffer[CNX_LINE_SIZE];
         ASSERT_TRUE(CnxReadLine(pc.connection, buffer, sizeof buffer, 5000))
            << Text(pc.connection->errorText);
         EXPECT_EQ(std::string(buffer), expected);
      }
      EXPECT_EQ(StopLogAndCountRecvs(), c.recvs);
      Platform_SyscallRestore("poll");
   }
}

TEST(CnxReadLine, PlainLineLeavesWhatFollowsOnTheSocketWithItsDescriptor)
{
   PairedConnection pc;
   int pipeFds[2];
   ASSERT_EQ(pipe(pipeFds), 0);
   pc.Send("220 greeting\r\n");
   char byte = 'X';
   struct iovec iov = {&byte, 1};
   alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control;
   msg.msg_controllen = sizeof control;
   struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
   cmsg->cmsg_level = SOL_SOCKET;
   cmsg->cmsg_type = SCM_RIGHTS;
   cmsg->cmsg_len = CMSG_LEN(sizeof(int));
   memcpy(CMSG_DATA(cmsg), &pipeFds[0], sizeof(int));
   ASSERT_EQ(sendmsg(pc.peer, &msg, 0), 1);
   close(pipeFds[0]);

   char buffer[CNX_LINE_SIZE];
   ASSERT_TRUE(CnxReadLine(pc.connection, buffer, sizeof buffer, 5000));
   EXPECT_STREQ(buffer, "220 greeting");

   /* The socket's next owner gets the byte and the descriptor that came with it. */
   char got = 0;
   int passed = -1;
   ASSERT_EQ(Platform_RecvDescriptor(pc.connection->workSocket, &got, 1, &passed), 1);
   EXPECT_EQ(got, 'X');
   ASSERT_NE(passed, -1);
   ASSERT_EQ(write(pipeFds[1], "p", 1), 1);
   char fromPipe = 0;
   EXPECT_EQ(read(passed, &fromPipe, 1), 1);
   EXPECT_EQ(fromPipe, 'p');
   close(passed);
   close(pipeFds[1]);
}

} // namespace

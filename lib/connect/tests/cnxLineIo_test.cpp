/*
 * The line reader, the line writer and the reply reader over one end of a socket pair.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/cnxInt.h"
#include "lib/connect/tests/support/cnxTestPeers.h"
#include "pendrix/captureSink.h"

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

} // namespace

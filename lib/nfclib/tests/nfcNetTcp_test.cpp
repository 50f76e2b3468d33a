/*
 * The TCP transport and the session-level receive: keep-alive settings, error texts, the
 * listener's port, end of stream in the middle of a read, and the ping after a read time-out.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "nfclib/nfcClientParams.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcNetTcp.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "support/nfcClientHelper.h"
#include "tools/testsupport/nfc_server_sim.h"

namespace {

// Exercises the TCP transport directly through its handles, then through sessions built on top of
// it. The transport tests use loopback listeners, while the receive tests put a session on one end
// of a socket pair so that the test controls exactly which bytes arrive and when the peer closes.
// The last test runs a full client against a simulated server that stops answering. Failures are
// checked twice where a session exists: by return code and by the text left in the session's
// lastErrorText.
TEST(NfcNetTcp, KeepAliveFollowsTheReadTimeout)
{
   // The interval is a hundredth of the time in both cases: 60000 / 100 = 600 here, and 120000 /
   // 100 = 1200 for the zero time-out below, which falls back to a time of two minutes.
   NfcNetKeepAlive standard = NfcNetTcpKeepAliveFor(60000);
   EXPECT_EQ(standard.timeMs, 60000u);
   EXPECT_EQ(standard.intervalMs, 600u);
   NfcNetKeepAlive none = NfcNetTcpKeepAliveFor(0);
   EXPECT_EQ(none.timeMs, 120000u);
   EXPECT_EQ(none.intervalMs, 1200u);
}

TEST(NfcNetTcp, NullHandleAnswersFixedTexts)
{
   EXPECT_STREQ(NfcNetTcpGetErrorText(nullptr), "Socket not open");
   EXPECT_EQ(NfcNetTcpGetSockFd(nullptr), -1);
}

TEST(NfcNetTcp, ListenerOnPortZeroReportsThePortItGot)
{
   NfcClientParams params;
   Nfc_InitSessionParams(&params);
   NfcNetHandle *listener = nullptr;
   ASSERT_EQ(NfcNetTcpCreateListener(&params, &listener), NFC_SUCCESS);
   // The call writes the port it was given back into params, which is the only way the client
   // below learns where to connect.
   EXPECT_NE(params.port, 0);

   NfcClientParams target;
   Nfc_InitSessionParams(&target);
   target.port = params.port;
   strcpy(target.host, "127.0.0.1");
   NfcNetHandle *client = nullptr;
   ASSERT_EQ(NfcNetTcpConnect(&target, &client), NFC_SUCCESS);
   // The connect above can finish before this accept because the kernel completes it from the
   // listen queue, so one thread is enough. After the accept, the data is read through the
   // listener handle itself: the same handle now stands for the connection, and one close ends it.
   ASSERT_EQ(NfcNetTcpAccept(&params, listener, nullptr, 5), NFC_SUCCESS);
   ASSERT_EQ(NfcNetTcpWrite(client, "ping", 4), NFC_SUCCESS);
   char buffer[4];
   size_t received = 0;
   ASSERT_EQ(NfcNetTcpRead(listener, buffer, 4, 5000, &received), NFC_SUCCESS);
   EXPECT_EQ(std::string(buffer, 4), "ping");
   NfcNetTcpClose(client);
   NfcNetTcpClose(listener);
}

TEST(NfcNetTcp, ConnectToAClosedPortFailsWithTheSessionText)
{
   NfcClientParams listenParams;
   Nfc_InitSessionParams(&listenParams);
   NfcNetHandle *listener = nullptr;
   ASSERT_EQ(NfcNetTcpCreateListener(&listenParams, &listener), NFC_SUCCESS);
   // Opening and closing a listener yields a port number that nothing listens on any more, so the
   // connect below is refused at once instead of waiting for a time-out.
   uint16_t port = listenParams.port;
   NfcNetTcpClose(listener);

   NfcClientParams params;
   Nfc_InitSessionParams(&params);
   params.port = port;
   strcpy(params.host, "127.0.0.1");
   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   EXPECT_EQ(NfcNet_Connect(session, &params), NFC_NETWORK_ERROR);
   // A failed connect must leave no transport handle behind, since the session is still closed
   // normally afterwards.
   EXPECT_EQ(session->net, nullptr);
   // Searching backwards from position 0 can match only at the start, so a result of 0 means
   // "begins with". Only the prefix is compared because the rest is the system's own error text.
   EXPECT_EQ(std::string(session->lastErrorText)
                .rfind("The operation experienced a network error -- Connection to remote host "
                       "failed: ",
                       0),
             0u)
      << session->lastErrorText;
   Nfc_CloseSession(session);
}

/* A plain session over one end of a socket pair, the peer having sent "0123456789". */
NfcSession *
PlainSessionWithTenBytesPending(int fds[2])
{
   NfcSession *session = nullptr;
   // The session is built over fds[0]; the tests close only fds[1] themselves. The ten bytes fit
   // in the socket buffer, so the write does not wait for a reader.
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 ||
       NfcNetMakeSessionFromFd(&session, false, false, fds[0], nullptr, nullptr, nullptr,
                               nullptr) != NFC_SUCCESS ||
       write(fds[1], "0123456789", 10) != 10) {
      return nullptr;
   }
   return session;
}

TEST(NfcNetTcp, PeerClosingInTheMiddleOfAReadIsUnexpectedEof)
{
   int fds[2];
   NfcSession *session = PlainSessionWithTenBytesPending(fds);
   ASSERT_NE(session, nullptr);
   // Bytes already sent stay readable after the close, so the receive first gets the ten digits
   // and only then the end of the stream, with its full message size still not reached.
   close(fds[1]);
   uint8_t buffer[NFC_MSG_SIZE];
   EXPECT_EQ(NfcNet_Recv(session, buffer, sizeof buffer), NFC_NETWORK_ERROR);
   EXPECT_STREQ(NfcNetTcpGetErrorText(session->net), "Unexpected EOF");
   // The text is built in three layers: the sentence for the error code, the detail of the receive
   // call, and after the colon the transport's own text.
   EXPECT_STREQ(session->lastErrorText, "The operation experienced a network error -- Failed to "
                                        "receive requested message: Unexpected EOF");
   Nfc_CloseSession(session);
}

/*
 * The receive of a framed stream: its own time-out, and a time-out ends the read without the
 * ping that would otherwise land in the peer's stream.
 */
TEST(NfcNetTcp, TimedReceiveNeverPings)
{
   int fds[2];
   NfcSession *session = PlainSessionWithTenBytesPending(fds);
   ASSERT_NE(session, nullptr);
   char buffer[16] = {};
   // Takes six of the ten pending bytes, leaving "6789" for the reads that follow.
   ASSERT_EQ(NfcNet_RecvTimed(session, buffer, 6, 0), NFC_SUCCESS);
   EXPECT_EQ(std::string(buffer, 6), "012345");
   EXPECT_EQ(NfcNet_RecvTimed(session, buffer, 0, 0), NFC_SUCCESS);

   // Eight bytes are wanted but only four are left, and the peer stays open, so it is the 50 ms
   // limit that ends this read and not an end of stream.
   EXPECT_EQ(NfcNet_RecvTimed(session, buffer, 8, 50), NFC_NETWORK_ERROR);
   EXPECT_EQ(std::string(session->lastErrorText)
                .rfind("The operation experienced a network error -- Failed to receive "
                       "requested message",
                       0),
             0u)
      << session->lastErrorText;
   char byte;
   // This has to run before the session is closed, as the close itself would be visible on this
   // end. MSG_DONTWAIT makes an empty socket answer -1 at once, whereas a ping would make the call
   // return 1.
   EXPECT_EQ(recv(fds[1], &byte, 1, MSG_DONTWAIT), -1); /* nothing was sent back */
   Nfc_CloseSession(session);
   close(fds[1]);
}

TEST(NfcNetTcp, TlsWithoutAPeerCheckIsRefusedAndTheSocketClosed)
{
   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
   EXPECT_EQ(NfcNet_MakeHandleFromFdEx(true, false, fds[0], nullptr), nullptr);
   char byte;
   // A read of 0 is end of stream, so the refused call has already closed fds[0]. The test must
   // not close that descriptor again and releases only its own end.
   EXPECT_EQ(read(fds[1], &byte, 1), 0); /* the other end sees the close */
   close(fds[1]);
}

class SilentServer : public ::testing::Test {
protected:
   // The read time-out is set without naming a session, so it outlives the test. Restoring it here
   // also covers an ASSERT that leaves the test body early.
   void TearDown() override { NfcNet_SetReadTimeoutMs(NFC_READ_TIMEOUT_MS); }
};

TEST_F(SilentServer, EndsAfterOnePingInANetworkError)
{
   GzaTest::NfcServerOptions options;
   options.scriptJson = R"({"silent_after": "NFC_FSSRVR_OPEN"})";
   GzaTest::NfcServerSim server(options);
   server.WriteFile("d.img", std::string(4096, 'x'));
   auto client = NfcTest::ConnectDirect(server.Port());
   ASSERT_EQ(client.result, NFC_SUCCESS);

   // Shortened only after the connection is up, so that the session set-up still runs with the
   // normal time-out.
   NfcNet_SetReadTimeoutMs(200);
   NfcDiskGeometry geometry{};
   uint32_t subError = 77;
   EXPECT_EQ(NfcFssrvr_OpenDisk(client.session, "d.img", 5, &geometry, &subError),
             NFC_NETWORK_ERROR);
   EXPECT_EQ(client.session->lastError, NFC_NETWORK_ERROR);
   EXPECT_EQ(std::string(client.session->lastErrorText)
                .rfind("The operation experienced a network error -- Failed to receive "
                       "requested message: ",
                       0),
             0u)
      << client.session->lastErrorText;
   // The close is what sends NFC_SESSION_COMPLETE, so it has to come before the wait for that
   // message.
   Nfc_CloseSession(client.session);
   ASSERT_TRUE(server.WaitForMessage("NFC_SESSION_COMPLETE"));
   std::vector<std::string> types = server.MessageTypes();
   // Only the last three messages matter; those before them belong to the session set-up. A second
   // ping would push NFC_FSSRVR_OPEN out of this tail and fail the comparison.
   std::vector<std::string> tail(types.end() - 3, types.end());
   EXPECT_EQ(tail, (std::vector<std::string>{"NFC_FSSRVR_OPEN", "NFC_PING",
                                             "NFC_SESSION_COMPLETE"}));
}

} // namespace

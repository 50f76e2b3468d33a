/*
 * Direct-TCP session set-up against the test NFC server: the first exchange for each server
 * version, the handshake check, close, the client list and the small session calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfclib/nfcClientParams.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "support/nfcClientHelper.h"
#include "tools/testsupport/nfc_server_sim.h"

namespace {

using NfcTest::ConnectDirect;
using GzaTest::NfcServerOptions;
using GzaTest::NfcServerSim;

// Sets up direct TCP sessions against a simulated server, closes them, and compares the server's
// record of events with what each protocol version should receive. Payloads picks the text of the
// payload events out of that record; MessageTypes gives the order of the messages. The remaining
// tests look at the client side: the last-error record, the count of open sessions, and calls
// refused before or without a connection. A session is closed even after a failed set-up, and the
// server's record is read only once NFC_SESSION_COMPLETE has arrived.
std::vector<std::string>
Payloads(const NfcServerSim &server)
{
   std::vector<std::string> texts;
   for (const auto &e : server.Events()) {
      if (e.event == "payload") {
         texts.push_back(GzaTest::JsonLineValue(e.line, "text"));
      }
   }
   return texts;
}

// One row of the version table: the version the server announces, whether the client passes
// session flags and its own names, and the message types the server should then see in order.
struct VersionCase {
   int version;
   bool withFlags;
   std::vector<std::string> expected;
};

class DirectSessionByVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DirectSessionByVersion, SendsWhatTheServerVersionTakes)
{
   const VersionCase &c = GetParam();
   NfcServerOptions options;
   options.version = c.version;
   NfcServerSim server(options);
   uint32_t flags = NFC_SESSION_FLAG_ABORTABLE;
   // With flags the client also gives its own name and operation id; without them the library
   // fills in "UnknownClient" and "UnknownOpId", which are checked below.
   auto client = c.withFlags ? ConnectDirect(server.Port(), &flags, "backup-7", "op-42")
                             : ConnectDirect(server.Port());
   ASSERT_EQ(client.result, NFC_SUCCESS);
   EXPECT_EQ(Nfc_GetSessionServerVersion(client.session), static_cast<uint32_t>(c.version));
   /* The flags are agreed only with a server that takes them. */
   EXPECT_EQ(client.session->sessionFlags,
             c.withFlags && c.version >= 6 ? NFC_SESSION_FLAG_ABORTABLE : 0u);
   Nfc_CloseSession(client.session);
   // The server records messages on its own schedule, so the comparison has to wait for the last
   // one.
   ASSERT_TRUE(server.WaitForMessage("NFC_SESSION_COMPLETE"));

   EXPECT_EQ(server.MessageTypes(), c.expected);
   std::vector<std::string> names;
   // The names travel with NFC_CONNECTION_DATA, which servers below version 3 are not sent, so
   // version 0 expects no payloads even though names were given.
   if (c.version >= 3) {
      names = c.withFlags ? std::vector<std::string>{"backup-7", "op-42"}
                          : std::vector<std::string>{"UnknownClient", "UnknownOpId"};
   }
   EXPECT_EQ(Payloads(server), names);
}

// The messages that open a session with any server version in the table, including 0.
const std::vector<std::string> kOpening = {"NFC_HANDSHAKE", "NFC_FILE_COPY"};

std::vector<std::string>
Seq(std::vector<std::string> tail)
{
   std::vector<std::string> all = kOpening;
   all.insert(all.end(), tail.begin(), tail.end());
   return all;
}

// The rows sit on both sides of each threshold. Version 0 gets nothing beyond the opening, version
// 3 adds the version and connection data, and version 6 adds NFC_SESSION_PARAMS, but only when
// flags are passed. Version 3 with flags shows that they are then left out without failing the
// session.
INSTANTIATE_TEST_SUITE_P(
   Versions, DirectSessionByVersion,
   ::testing::Values(
      VersionCase{0, true, Seq({"NFC_SESSION_COMPLETE"})},
      VersionCase{3, false, Seq({"NFC_VERSION", "NFC_CONNECTION_DATA", "NFC_SESSION_COMPLETE"})},
      VersionCase{3, true, Seq({"NFC_VERSION", "NFC_CONNECTION_DATA", "NFC_SESSION_COMPLETE"})},
      VersionCase{6, false, Seq({"NFC_VERSION", "NFC_CONNECTION_DATA", "NFC_SESSION_COMPLETE"})},
      VersionCase{6, true, Seq({"NFC_VERSION", "NFC_CONNECTION_DATA", "NFC_SESSION_PARAMS",
                                "NFC_SESSION_COMPLETE"})},
      VersionCase{9, true, Seq({"NFC_VERSION", "NFC_CONNECTION_DATA", "NFC_SESSION_PARAMS",
                                "NFC_SESSION_COMPLETE"})}));

TEST(DirectSession, VersionMessageCarriesClientVersionAndCloseCarriesLastError)
{
   NfcServerSim server({});
   auto client = ConnectDirect(server.Port());
   ASSERT_EQ(client.result, NFC_SUCCESS);
   // Set by hand to show that the close reports whatever error the session last recorded; the
   // server should see it as 16.
   client.session->lastError = NFC_FILE_MISSING;
   Nfc_CloseSession(client.session);
   ASSERT_TRUE(server.WaitForMessage("NFC_SESSION_COMPLETE"));
   for (const auto &e : server.Events()) {
      if (e.type == "NFC_VERSION") {
         EXPECT_EQ(GzaTest::JsonLineValue(e.line, "value"), "9");
      }
      if (e.type == "NFC_SESSION_COMPLETE") {
         EXPECT_EQ(GzaTest::JsonLineValue(e.line, "value"), "16");
      }
   }
}

TEST(DirectSession, OneWrongByteInTheHandshakeReplyFails)
{
   NfcServerOptions options;
   // The script makes the server alter one byte of the secret it returns, which is enough to fail
   // the whole comparison.
   options.scriptJson = R"({"reply_secret_flip": 77})";
   NfcServerSim server(options);
   auto client = ConnectDirect(server.Port());
   EXPECT_EQ(client.result, NFC_HANDSHAKE_FAILED);
   EXPECT_EQ(client.session->lastError, NFC_HANDSHAKE_FAILED);
   EXPECT_STREQ(client.session->lastErrorText, "The handshake failed -- secrets don't match");
   // Counted after the failed set-up, so an unchanged count after the close shows that the session
   // was not in the list to be removed.
   uint32_t before = Nfc_ClientListCount();
   Nfc_CloseSession(client.session);
   EXPECT_EQ(Nfc_ClientListCount(), before);
}

TEST(DirectSession, ClientListHoldsOpenSessionsOnly)
{
   NfcServerSim server({});
   // The count spans all sessions of the process, so the checks are relative to its value at the
   // start.
   uint32_t before = Nfc_ClientListCount();
   auto a = ConnectDirect(server.Port());
   auto b = ConnectDirect(server.Port());
   ASSERT_EQ(a.result, NFC_SUCCESS);
   ASSERT_EQ(b.result, NFC_SUCCESS);
   EXPECT_EQ(Nfc_ClientListCount(), before + 2);
   EXPECT_STREQ(a.session->clientName, "UnknownClient");
   EXPECT_STREQ(a.session->opId, "UnknownOpId");
   Nfc_CloseSession(a.session);
   EXPECT_EQ(Nfc_ClientListCount(), before + 1);
   Nfc_CloseSession(b.session);
   EXPECT_EQ(Nfc_ClientListCount(), before);
}

TEST(DirectSession, RefusesConnectionRefusedAndTooManyPayloads)
{
   NfcClientParams params;
   Nfc_InitSessionParams(&params);
   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   NfcPayload payloads[66] = {};
   // The parameters are otherwise left at their defaults, so it is the number of payloads that is
   // refused.
   EXPECT_EQ(Nfc_NewClientV3(&params, session, payloads, 66, nullptr), NFC_INVALID_REQUEST);
   Nfc_CloseSession(session);

   // A fresh session is allocated because the previous one has just been closed. With only two
   // payloads, the unknown transport is now the reason for the refusal.
   NfcAllocSession(&session);
   params.transport = 7;
   EXPECT_EQ(Nfc_NewClientV3(&params, session, payloads, 2, nullptr), NFC_NOT_SUPPORTED);
   Nfc_CloseSession(session);
}

TEST(SessionCalls, CallbacksOfAnUnknownKindAreRefused)
{
   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   NfcHostSwitchCallbacks callbacks{};
   // Any non-null pointer would do as a marker: it must be absent from the session after the
   // refused call and present after the accepted one.
   callbacks.preSwitchArg = session;
   EXPECT_EQ(Nfc_SetSessionCallbacks(session, 1, &callbacks), NFC_CALLBACK_NOT_SET);
   EXPECT_EQ(session->hostSwitchCallbacks.preSwitchArg, nullptr);
   EXPECT_EQ(Nfc_SetSessionCallbacks(session, NFC_CALLBACK_SWITCHHOST, &callbacks), NFC_SUCCESS);
   EXPECT_EQ(session->hostSwitchCallbacks.preSwitchArg, session);
   EXPECT_EQ(Nfc_SetResourcePool(session, 3), NFC_NOT_SUPPORTED);
   // A null session is answered with version 0, the same answer as for a server of version 0.
   EXPECT_EQ(Nfc_GetSessionServerVersion(nullptr), 0u);
   Nfc_CloseSession(session);
}

} // namespace

/*
 * NFC sessions over the test authentication daemon: the service asked for, the daemon's nonce
 * as the client credential, TLS checked against the daemon's thumbprint, the first exchange
 * for each server version, and failures that leave nothing behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "connect/cnx.h"
#include "nfclib/nfcAuthdSession.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "ssl/sslVerify.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/test_environment.h"

namespace {

using GzaTest::NfcServerOptions;
using GzaTest::NfcServerSim;

// Opens NFC sessions through Nfc_EstablishAuthdCnxWithClientInfo against a simulated server on
// loopback that plays both the authentication daemon and the NFC peer. A test sets
// NfcServerOptions, starts the simulator, calls Open and then compares the returned session and
// connection with what the simulator recorded. Library set-up is shared by the whole process and
// happens before the first test body. Handshake pacing is handed this empty sleep, so it costs the
// tests no time. Sessions that open are closed by the test itself with Nfc_CloseSessionAndCnx.
void
ShortSleep(uint64_t)
{
}

void
InitTlsOnce()
{
   // SetUp runs before every test, but the library set-up belongs to the process, so the flag lets
   // the lambda run for the first test and skips it afterwards.
   static std::once_flag once;
   std::call_once(once, [] {
      GzaTest::UseTemporaryAppData();
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      SSLSock_SetHandshakePacingForTest(nullptr, ShortSleep);
   });
}

// Plain result of one attempt. It has no destructor, so a test that gets ok must close session and
// connection itself, while errorText is a copy and needs no release.
struct Opened {
   bool ok = false;
   NfcSession *session = nullptr;
   CnxConnection *connection = nullptr;
   std::string errorText;
};

class AuthdSession : public ::testing::Test {
protected:
   void SetUp() override
   {
      InitTlsOnce();
      // A proxy setting inherited from the environment must not influence connections meant for
      // the simulator on 127.0.0.1.
      unsetenv(CNX_PROXY_ENV);
   }

   // Makes one attempt with the simulator's port and a pinned thumbprint. An empty thumbprint
   // argument selects the server's real one, so a mismatch needs a non-empty wrong value such as
   // AA:BB:CC; an empty pin cannot be tested through this helper.
   Opened Open(const NfcServerSim &server, const char *user, const char *secret,
               uint32_t agentType, bool useSsl, const uint32_t *flags,
               const std::string &thumbprint = "")
   {
      SSLVerifyParam record = {};
      std::string expected = thumbprint.empty() ? server.Sha1Thumbprint() : thumbprint;
      // The lambda takes unsigned char because toupper is undefined for negative values other than
      // EOF, which a plain char could hold.
      std::transform(expected.begin(), expected.end(), expected.begin(),
                     [](unsigned char c) { return static_cast<char>(toupper(c)); });
      snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
               expected.c_str());
      Opened o;
      char *errorText = nullptr;
      // The last strings, backup-7 and op-42, are the client information that the version test
      // later looks for in the recorded payloads.
      o.ok = Nfc_EstablishAuthdCnxWithClientInfo(
         "127.0.0.1", &record, user, secret, agentType, nullptr,
         static_cast<uint32_t>(server.Port()), useSsl, &o.session, &o.connection, nullptr,
         &errorText, 5000, 0, "backup-7", "op-42", flags);
      // The pointer may still be null here, and a std::string must not be built from null. The
      // text is copied before Mem_Free releases it.
      o.errorText = errorText != nullptr ? errorText : "";
      Mem_Free(errorText);
      return o;
   }

   // Takes what follows the first space of the first daemon line that begins with THUMBPRINT, so
   // "THUMBPRINT abc" gives "abc". Returns an empty string when there is no such line, which
   // callers have to check.
   static std::string Nonce(const NfcServerSim &server)
   {
      for (const std::string &line : server.AuthdLines()) {
         if (line.rfind("THUMBPRINT", 0) == 0) {
            return line.substr(line.find(' ') + 1);
         }
      }
      return "";
   }
};

// The expected list is compared as a whole, so a missing, extra or reordered message fails the
// case.
struct VersionCase {
   int version;
   std::vector<std::string> expected;
};

class AuthdSessionByVersion : public AuthdSession,
                              public ::testing::WithParamInterface<VersionCase> {};

TEST_P(AuthdSessionByVersion, SendsTheNonceThenWhatTheServerVersionTakes)
{
   NfcServerOptions options;
   options.version = GetParam().version;
   options.authd = true;
   NfcServerSim server(options);
   uint32_t flags = NFC_SESSION_FLAG_ABORTABLE;
   Opened o = Open(server, "alice", "secret", 1, true, &flags);
   ASSERT_TRUE(o.ok) << o.errorText;
   EXPECT_TRUE(o.session->encrypted);
   EXPECT_EQ(o.session->type, NFC_SESSION_CLIENT);
   // The host id is read through the connection, so this has to come before the close.
   EXPECT_STREQ(Nfc_GetConnectionHostId(&o.connection), "127.0.0.1");
   Nfc_CloseSessionAndCnx(o.session, o.connection);
   // The server records messages on its own side of the connection. Reading the list before the
   // final message is in could see only part of it.
   ASSERT_TRUE(server.WaitForMessage("NFC_SESSION_COMPLETE"));

   EXPECT_EQ(server.MessageTypes(), GetParam().expected);
   std::string nonce = Nonce(server);
   // Without this check a missing nonce would compare equal to an empty credential below.
   ASSERT_FALSE(nonce.empty());
   for (const auto &e : server.Events()) {
      if (e.type == "NFC_CLIENTRANDOM") {
         EXPECT_EQ(GzaTest::JsonLineValue(e.line, "credential"), nonce);
      }
      // This checks the content of payloads that did arrive; it does not require any, which suits
      // version 0, where no connection data is expected.
      if (e.event == "payload") {
         EXPECT_TRUE(GzaTest::JsonLineValue(e.line, "text") == "backup-7" ||
                     GzaTest::JsonLineValue(e.line, "text") == "op-42");
      }
   }
   std::vector<std::string> lines = server.AuthdLines();
   EXPECT_NE(std::find(lines.begin(), lines.end(), "GLOBAL ha-nfcssl"), lines.end());
}

// The cases sit on the steps: version 3 adds the version and connection data messages, version 6
// adds the session parameters, and 9 must send the same as 6.
INSTANTIATE_TEST_SUITE_P(
   Versions, AuthdSessionByVersion,
   ::testing::Values(
      VersionCase{0, {"NFC_CLIENTRANDOM", "NFC_FILE_COPY", "NFC_SESSION_COMPLETE"}},
      VersionCase{3, {"NFC_CLIENTRANDOM", "NFC_FILE_COPY", "NFC_VERSION", "NFC_CONNECTION_DATA",
                      "NFC_SESSION_COMPLETE"}},
      VersionCase{6, {"NFC_CLIENTRANDOM", "NFC_FILE_COPY", "NFC_VERSION", "NFC_CONNECTION_DATA",
                      "NFC_SESSION_PARAMS", "NFC_SESSION_COMPLETE"}},
      VersionCase{9, {"NFC_CLIENTRANDOM", "NFC_FILE_COPY", "NFC_VERSION", "NFC_CONNECTION_DATA",
                      "NFC_SESSION_PARAMS", "NFC_SESSION_COMPLETE"}}));

TEST_F(AuthdSession, TicketAsksForTheProxyServiceOfTheAgent)
{
   NfcServerOptions options;
   options.authd = true;
   NfcServerSim server(options);
   // With no user name the secret is presented as a ticket. Agent type 0 leads to qela-nfcssl and
   // 1 to nfcssl.
   for (uint32_t agent : {0u, 1u}) {
      Opened o = Open(server, nullptr, "ticket-1", agent, true, nullptr);
      ASSERT_TRUE(o.ok) << o.errorText;
      Nfc_CloseSessionAndCnx(o.session, o.connection);
   }
   std::vector<std::string> lines = server.AuthdLines();
   EXPECT_NE(std::find(lines.begin(), lines.end(), "PROXY qela-nfcssl"), lines.end());
   EXPECT_NE(std::find(lines.begin(), lines.end(), "PROXY nfcssl"), lines.end());
}

TEST_F(AuthdSession, DaemonTakesTheScriptedTicketsAndCountsEveryConnection)
{
   NfcServerOptions options;
   options.authd = true;
   options.authdScriptJson = R"({"tickets": ["s-7"]})";
   NfcServerSim server(options);
   // Three attempts follow: a ticket not in the script, the right ticket with a wrong pin, and the
   // right ticket with the right pin. Each counts as a daemon connection, but only the last
   // reaches a handover.
   EXPECT_FALSE(Open(server, nullptr, "ticket-1", 1, true, nullptr).ok);
   EXPECT_FALSE(Open(server, nullptr, "s-7", 1, true, nullptr, "AA:BB:CC").ok);
   Opened o = Open(server, nullptr, "s-7", 1, true, nullptr);
   ASSERT_TRUE(o.ok) << o.errorText;
   Nfc_CloseSessionAndCnx(o.session, o.connection);
   EXPECT_EQ(server.DaemonConnections(), 3u);
   EXPECT_EQ(server.Handovers(), std::vector<std::string>{"nfcssl"});
}

TEST_F(AuthdSession, PlainSessionServesTheDiskDatabase)
{
   NfcServerOptions options;
   options.authd = true;
   NfcServerSim server(options);
   server.WriteFile("d.img", std::string(4096, '\0'));
   Opened o = Open(server, "alice", "secret", 0, false, nullptr);
   ASSERT_TRUE(o.ok) << o.errorText;
   EXPECT_FALSE(o.session->encrypted);
   NfcDiskGeometry geometry{};
   uint32_t subError = 0;
   ASSERT_EQ(NfcFssrvr_OpenDisk(o.session, "d.img", 7, &geometry, &subError), NFC_SUCCESS);
   ASSERT_EQ(NfcFssrvr_DDBSet(o.session, "ddb.geometry.heads", "255", &subError), NFC_SUCCESS);
   // The value comes back as a heap string that the caller releases with free, unlike the error
   // text in Open, which goes to Mem_Free.
   char *value = nullptr;
   ASSERT_EQ(NfcFssrvr_DDBGet(o.session, "ddb.geometry.heads", &value, &subError), NFC_SUCCESS);
   EXPECT_STREQ(value, "255");
   free(value);
   EXPECT_EQ(NfcFssrvr_Close(o.session, &subError), NFC_SUCCESS);
   Nfc_CloseSessionAndCnx(o.session, o.connection);
   std::vector<std::string> lines = server.AuthdLines();
   // Agent type 0 without TLS asks for qela-nfc, the name without the ssl ending.
   EXPECT_NE(std::find(lines.begin(), lines.end(), "CONNECT_QELA qela-nfc"), lines.end());
}

TEST_F(AuthdSession, FailuresLeaveNeitherSessionNorConnection)
{
   NfcServerOptions options;
   options.authd = true;
   NfcServerSim server(options);
   // The count is compared with its value before the attempts, not with zero, so entries from
   // elsewhere in the process do not matter.
   uint32_t listed = Nfc_ClientListCount();

   Opened refused = Open(server, "alice", "wrong", 1, true, nullptr);
   EXPECT_FALSE(refused.ok);
   EXPECT_FALSE(refused.errorText.empty());
   EXPECT_EQ(refused.session, nullptr);
   EXPECT_EQ(refused.connection, nullptr);

   /* A daemon that learnt a thumbprint wins over the caller's; the caller's pin must match
    * the daemon's for the daemon connection itself to be accepted. */
   Opened pinned = Open(server, "alice", "secret", 1, true, nullptr, "AA:BB:CC");
   EXPECT_FALSE(pinned.ok);
   EXPECT_EQ(pinned.session, nullptr);
   EXPECT_EQ(pinned.connection, nullptr);
   // One check after both attempts covers the refused password and the failed pin: neither may
   // leave an entry in the client list.
   EXPECT_EQ(Nfc_ClientListCount(), listed);
}

} // namespace

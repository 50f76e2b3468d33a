/*
 * The NBD client's NFC transports against the test daemon and NFC server of tools/hostsim over
 * TLS: the daemon's agent and host forms, synchronous sessions with an old server and AIO
 * sessions with a new one, I/O with each compression, the disk database, the thumbprint taken
 * from the store, and the host-switch callbacks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "connect/cnx.h"
#include "nbdclient/nbdClientInt.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcNames.h"
#include "nfclib/nfcSession.h"
#include "ssl/ssl.h"
#include "ssl/sslIdDb.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/test_environment.h"

namespace {

using GzaTest::NfcServerOptions;
using GzaTest::NfcServerSim;

// 256 KiB makes 512 sectors of 512 bytes, the figures the open tests compare with the reported
// capacity.
constexpr size_t kDiskBytes = 256 * 1024;

// Stands in for the wait between handshake steps, so that the tests don't spend time sleeping.
void
NoSleep(uint64_t)
{
}

// The low byte of i * 13 repeats every 256 bytes, so i >> 10 is added to shift each 1 KiB block by
// one, and data taken from a neighbouring block doesn't compare equal. With seed 5, byte 0 is 5,
// byte 1 is 18 and byte 1024 is 6.
std::string
Pattern(size_t n, uint8_t seed)
{
   std::string bytes(n, '\0');
   for (size_t i = 0; i < n; i++) {
      bytes[i] = static_cast<char>((i * 13 + seed + (i >> 10)) & 0xFF);
   }
   return bytes;
}

struct Calls {
   std::vector<uint32_t> codes;
   // The data pointer must be the Calls object itself, and it has to stay alive until the callback
   // has run.
   static bool Record(uint32_t code, void *data)
   {
      static_cast<Calls *>(data)->codes.push_back(code);
      return true;
   }
};

class NbdNfc : public ::testing::Test {
protected:
   void SetUp() override
   {
      // These settings belong to the whole process, so they are made once however many tests use
      // the fixture.
      static std::once_flag once;
      std::call_once(once, [] {
         GzaTest::UseTemporaryAppData();
         SSL_InitLibrary(nullptr, nullptr, nullptr);
         SSLSock_SetHandshakePacingForTest(nullptr, NoSleep);
      });
      // A proxy variable inherited from the environment must not influence the connections to the
      // local server.
      unsetenv(CNX_PROXY_ENV);
   }

   void TearDown() override
   {
      // Only a test that stopped early or never closed still has a context here, since Close()
      // clears mCtx. The server is a member of the fixture and outlives this call, so the close
      // still has its peer.
      if (mCtx != nullptr) {
         uint32_t err = 0;
         NBD_ClientClose(mCtx, &err);
      }
      // Ends a recording that a failed assertion left running.
      GzaTest::StopLogRecording();
   }

   // The new server replaces the one of an earlier call, which is then destroyed, so a test that
   // loops closes its context before it calls this again. Trust and Name read the current server
   // and come after it.
   void Start(int version, const std::string &script = "{}")
   {
      NfcServerOptions options;
      options.version = version;
      options.authd = true;
      options.scriptJson = script;
      mServer = std::make_unique<NfcServerSim>(options);
      mDisk = Pattern(kDiskBytes, 5);
      mServer->WriteFile("d.img", mDisk);
   }

   /* Puts the server's thumbprint into the in-memory store under the host name. */
   void Trust(const std::string &host = "127.0.0.1")
   {
      SSLId *id = SSLId_FromString(1, mServer->Sha1Thumbprint().c_str());
      // A failed ASSERT returns from this helper only. The calling test goes on and then fails at
      // its Open.
      ASSERT_NE(id, nullptr);
      ASSERT_TRUE(SSLIdDb_Add(SSLIdDb_GetMemoryDb(), host.c_str(), id));
      SSLId_Free(id);
   }

   std::string Name(const std::string &scheme, const std::string &credentials,
                    const std::string &host = "127.0.0.1") const
   {
      return scheme + "d.img@" + host + ":" + std::to_string(mServer->Port()) + credentials;
   }

   NBDErrorCode Open(const std::string &name)
   {
      uint32_t err = 0;
      return NBD_ClientOpen(name.c_str(), 0, 0, &mCtx, &mInfo, &err);
   }

   // Clears mCtx whatever the result, so that TearDown doesn't close the same context twice.
   NBDErrorCode Close()
   {
      uint32_t err = 0;
      NBDErrorCode code = NBD_ClientClose(mCtx, &err);
      mCtx = nullptr;
      return code;
   }

   /* Writes and reads back a pattern at sector 8 and compares with the file on the server. */
   void RoundTrip(uint8_t seed)
   {
      // 12288 bytes at sector 8 cover bytes 4096 to 16383 of the image. They are written from one
      // buffer and read back into two of 4096 and 8192 bytes, so the read also has to split the
      // data correctly.
      std::string bytes = Pattern(3 * 4096, seed);
      struct iovec out = {bytes.data(), bytes.size()};
      uint32_t err = 0;
      ASSERT_EQ(NBD_ClientWrite(mCtx, 8, 1, &out, &err), NBD_ERR_SUCCESS);
      std::string a(4096, '\0'), b(2 * 4096, '\0');
      struct iovec in[] = {{a.data(), a.size()}, {b.data(), b.size()}};
      Calls calls;
      // The data and the callback may come only during the wait below, so the buffers and calls
      // are not looked at before it.
      EXPECT_EQ(NBD_ClientReadAsync(mCtx, 8, 2, in, &err, Calls::Record, &calls), NBD_ERR_ASYNC);
      ASSERT_EQ(NBD_ClientWaitAll(mCtx, &err), NBD_ERR_SUCCESS);
      // The sync comes before the image is read directly from the server, because that comparison
      // bypasses the client.
      ASSERT_EQ(NBD_ClientSync(mCtx, &err, nullptr, nullptr), NBD_ERR_SUCCESS);
      // One request gives one callback, although its vector has two entries.
      EXPECT_EQ(calls.codes, std::vector<uint32_t>{0});
      EXPECT_EQ(a + b, bytes);
      EXPECT_EQ(mServer->ReadFile("d.img").substr(8 * 512, bytes.size()), bytes);
   }

   // Keeps the order in which the server recorded the payloads, which the caller compares as well.
   std::vector<std::string> Payloads() const
   {
      std::vector<std::string> texts;
      for (const auto &e : mServer->Events()) {
         if (e.event == "payload") {
            texts.push_back(GzaTest::JsonLineValue(e.line, "text"));
         }
      }
      return texts;
   }

   // Gives the value of the first session parameters message, or an empty string if the server saw
   // none.
   std::string SessionFlags() const
   {
      for (const auto &e : mServer->Events()) {
         if (e.type == "NFC_SESSION_PARAMS") {
            return GzaTest::JsonLineValue(e.line, "value");
         }
      }
      return "";
   }

   std::unique_ptr<NfcServerSim> mServer;
   std::string mDisk;
   // Owned by the fixture: set by Open, released by Close or, failing that, by TearDown.
   NBD_Context *mCtx = nullptr;
   NbdDiskInfo mInfo = {};
};

TEST_F(NbdNfc, AgentAndHostFormsOpenAnAioSession)
{
   struct Case {
      std::string scheme, credentials, service;
   };
   const Case cases[] = {
      {"qela-nfcssl://", "!ticket-1", "qela-nfcssl"},
      {"ha-nfcssl://", "?alice/secret", "ha-nfcssl"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.scheme);
      Start(9);
      Trust();
      ASSERT_EQ(Open(Name(c.scheme, c.credentials)), NBD_ERR_SUCCESS);
      EXPECT_TRUE(mCtx->isAio(mCtx));
      EXPECT_EQ(mInfo.capacity, kDiskBytes);
      EXPECT_EQ(mInfo.sectorSize, 512u);
      EXPECT_EQ(mInfo.capacitySectors, kDiskBytes / 512);
      // Each case has its own server, so the list holds the one handover of this open and nothing
      // from the case before.
      EXPECT_EQ(mServer->Handovers(), std::vector<std::string>{c.service});
      EXPECT_EQ(Payloads(), std::vector<std::string>({"grix", "nbdmode"}));
      EXPECT_EQ(SessionFlags(), "3");
      // The pool tag goes out once by default, while the socket options message is sent only after
      // an option has been set.
      EXPECT_EQ(mServer->Frames("NFC_AIO_MSG_RESOURCE_POOL").size(), 1u);
      EXPECT_TRUE(mServer->Frames("NFC_AIO_MSG_SOCKET_OPTIONS").empty());
      RoundTrip(1);
      EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
   }
}

TEST_F(NbdNfc, AnOldServerGivesASynchronousSession)
{
   Start(0);
   Trust();
   // Both lines checked below are logged during the open, so the recording needs to cover nothing
   // else.
   GzaTest::StartLogRecording();
   ASSERT_EQ(Open(Name("ha-nfcssl://", "?alice/secret")), NBD_ERR_SUCCESS);
   GzaTest::StopLogRecording();
   // at(0) throws if no line matched, which fails the test instead of reading past an empty
   // vector.
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("NFC Sync IO session").at(0),
             "NFC Sync IO session is established for 'd.img'.\n");
   EXPECT_EQ(
      GzaTest::LoggedLinesStartingWith("NbdNfcSetResourcePoolTag: ").at(0),
      "NbdNfcSetResourcePoolTag: Setting resource pool tag only supports AIO session.\n");
   EXPECT_FALSE(mCtx->isAio(mCtx));
   EXPECT_EQ(mInfo.capacity, kDiskBytes);
   uint32_t err = 0;
   Calls calls;
   // In a synchronous session the callback has already run when the call returns, so its code is
   // checked without a wait.
   EXPECT_EQ(NBD_ClientSync(mCtx, &err, Calls::Record, &calls), NBD_ERR_ASYNC);
   EXPECT_EQ(calls.codes, std::vector<uint32_t>{0});
   RoundTrip(2);
   EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
}

TEST_F(NbdNfc, EveryCompressionCarriesTheData)
{
   for (int version : {0, 9}) {
      for (const char *prefix : {"", "ZLIB-", "FASTLZ-", "SKIPZ-"}) {
         SCOPED_TRACE(std::string(prefix) + " version " + std::to_string(version));
         Start(version);
         Trust();
         ASSERT_EQ(Open(Name(std::string(prefix) + "qela-nfcssl://", "!ticket-1")),
                   NBD_ERR_SUCCESS);
         // The prefix lengths 0, 5, 7 and 6 added to version 0 or 9 give every combination its own
         // seed, for example 14 for ZLIB- with version 9.
         RoundTrip(static_cast<uint8_t>(version + strlen(prefix)));
         EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
      }
   }
}

TEST_F(NbdNfc, ThePoolTagComesFromVersionSevenAndTheSocketOptionWhenSet)
{
   Start(6);
   Trust();
   GzaTest::StartLogRecording();
   NbdClient_SetNfcSocketOption(NFC_AIO_NAGLE_OFF);
   // The result is kept and checked only after the option is back at 0. An assertion placed here
   // could leave the test early, and the option would carry over into later tests.
   NBDErrorCode opened = Open(Name("ha-nfcssl://", "?alice/secret"));
   NbdClient_SetNfcSocketOption(0);
   ASSERT_EQ(opened, NBD_ERR_SUCCESS);
   GzaTest::StopLogRecording();
   EXPECT_EQ(mServer->Frames("NFC_AIO_MSG_SOCKET_OPTIONS").size(), 1u);
   EXPECT_TRUE(mCtx->isAio(mCtx));
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("NbdNfcSetResourcePoolTag: ").at(0),
             "NbdNfcSetResourcePoolTag: The server version doesn't support setting resource "
             "pool tag.\n");
   EXPECT_TRUE(mServer->Frames("NFC_AIO_MSG_RESOURCE_POOL").empty());
   EXPECT_EQ(Close(), NBD_ERR_SUCCESS);

   // With version 9 the tag is sent, and the script makes the server refuse it. That refusal fails
   // the whole open and leaves no context behind, unlike the older version above, where the tag is
   // merely skipped.
   Start(9, R"({"aio_errors": {"NFC_AIO_MSG_RESOURCE_POOL": {"code": 20}}})");
   Trust();
   EXPECT_EQ(Open(Name("ha-nfcssl://", "?alice/secret")), NBD_ERR_GENERIC);
   EXPECT_EQ(mCtx, nullptr);
}

TEST_F(NbdNfc, TheDiskDatabaseOverBothSessions)
{
   for (int version : {0, 9}) {
      SCOPED_TRACE(version);
      Start(version);
      Trust();
      ASSERT_EQ(Open(Name("qela-nfcssl://", "!ticket-1")), NBD_ERR_SUCCESS);
      // A deliberately bad pointer, so that the null check below proves the failing call wrote to
      // keys.
      char **keys = reinterpret_cast<char **>(1);
      EXPECT_EQ(NBD_ClientDDBEnum(mCtx, &keys), NBD_ERR_RUVEDOD); /* no keys yet */
      EXPECT_EQ(keys, nullptr);
      EXPECT_EQ(NBD_ClientDDBSet(mCtx, "uuid", "60 00"), NBD_ERR_SUCCESS);
      Calls calls;
      // Called through the context's own function pointer in order to pass a callback.
      EXPECT_EQ(mCtx->ddbSet(mCtx, "cid", "fffe", Calls::Record, &calls), NBD_ERR_ASYNC);
      char *value = nullptr;
      ASSERT_EQ(NBD_ClientDDBGet(mCtx, "uuid", &value), NBD_ERR_SUCCESS);
      EXPECT_STREQ(value, "60 00");
      free(value);
      value = nullptr;
      EXPECT_EQ(mCtx->ddbGet(mCtx, "cid", &value, Calls::Record, &calls), NBD_ERR_ASYNC);
      // An AIO session fills value and runs the callbacks during the wait. In the synchronous
      // session of version 0 both have happened by the time ddbGet returns.
      if (version != 0) {
         ASSERT_EQ(NBD_ClientWaitAll(mCtx, nullptr), NBD_ERR_SUCCESS);
      }
      EXPECT_STREQ(value, "fffe");
      free(value);
      ASSERT_EQ(NBD_ClientDDBEnum(mCtx, &keys), NBD_ERR_SUCCESS);
      std::vector<std::string> names;
      // The array ends with a null pointer. Each key and then the array itself are released with
      // Mem_Free, whereas the values above are released with free.
      for (char **k = keys; *k != nullptr; k++) {
         names.emplace_back(*k);
         Mem_Free(*k);
      }
      Mem_Free(keys);
      // Sorted because the order in which the keys are listed is not part of the check.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, std::vector<std::string>({"cid", "uuid"}));
      EXPECT_EQ(calls.codes, std::vector<uint32_t>({0, 0}));
      EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
   }
}

TEST_F(NbdNfc, TheBracedFormVerifiesAgainstTheHostNamesThumbprintOnce)
{
   Start(9);
   // The thumbprint is stored under the host name and not under the address, so the open succeeds
   // only if the lookup uses the hostname part of the braces.
   Trust("hyx-a.example");
   std::string name = Name("qela-nfcssl://", "!ticket-1", "{nfcip:127.0.0.1,hostname:hyx-a.example}");
   ASSERT_EQ(Open(name), NBD_ERR_SUCCESS);
   EXPECT_EQ(std::string(mCtx->nfcAddress), "127.0.0.1");
   EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
   // Counts how often the server was given the ticket. The count stays at 1 after the second open,
   // which shows that the connection failed before the ticket was sent.
   auto tickets = [&] {
      std::vector<std::string> lines = mServer->AuthdLines();
      return std::count(lines.begin(), lines.end(), "SESSION ticket-1");
   };
   EXPECT_EQ(tickets(), 1);

   /* The store's entry was consumed: the self-signed chain alone is not trusted. */
   EXPECT_EQ(Open(name), NBD_ERR_NETWORK_CONNECT);
   EXPECT_EQ(mCtx, nullptr);
   EXPECT_EQ(tickets(), 1);
}

TEST(NbdNfcErrors, NfcResultsMapToNbdCodes)
{
   // Codes 1 and 39 both come out as the generic error, while the other nonzero codes here have a
   // result of their own.
   const std::pair<uint32_t, NBDErrorCode> cases[] = {
      {0, NBD_ERR_SUCCESS},   {3, NBD_ERR_NETWORK_CONNECT}, {5, NBD_ERR_INSUFFICIENT_RESOURCES},
      {10, NBD_ERR_RUVEDOD},  {23, NBD_ERR_ASYNC},          {35, NBD_ERR_SERVER_SHUTDOWN},
      {37, NBD_ERR_INVALID_INPUT}, {1, NBD_ERR_GENERIC},    {39, NBD_ERR_GENERIC},
   };
   for (const auto &[nfc, nbd] : cases) {
      EXPECT_EQ(NbdNfcErrToNbd(nfc), nbd) << nfc;
   }
}

/* The caller's side of a host switch. */
struct Switcher {
   uint32_t preCode = 0;
   // Pre hands out a pointer to this member, so the Switcher has to outlive the switch.
   NbdHostSwitchAnswer answer = {"hyx-b", "10.0.0.2", "QELA-NFCSSL", "unused", "ticket-B",
                                 "AB:CD", 902};
   int preCalls = 0;
   // Keeps the pointer itself, so a test can tell that the same answer came back and not a copy.
   std::vector<std::pair<uint32_t, const NbdHostSwitchAnswer *>> posts;

   static uint32_t Pre(void *data, const NbdHostSwitchAnswer **answer)
   {
      auto *s = static_cast<Switcher *>(data);
      s->preCalls++;
      *answer = &s->answer;
      // The answer is set even when preCode reports a failure, so the caller must go by the code.
      return s->preCode;
   }
   static bool Post(void *data, uint32_t code, const NbdHostSwitchAnswer *answer)
   {
      static_cast<Switcher *>(data)->posts.emplace_back(code, answer);
      return true;
   }
};

TEST_F(NbdNfc, HostSwitchCallbacksBuildAndFreeTheSwitchRecord)
{
   Start(9);
   Trust();
   ASSERT_EQ(Open(Name("ha-nfcssl://", "?alice/secret")), NBD_ERR_SUCCESS);
   Switcher switcher;
   NbdHostSwitchCallbacks record = {&switcher, Switcher::Pre, &switcher, Switcher::Post};
   // A second argument of 1 is refused, and the refusal must leave the session's callbacks unset.
   EXPECT_EQ(Nbd_ClientSetCallback(mCtx, 1, &record), NBD_ERR_INVALID_INPUT);
   EXPECT_EQ(mCtx->session->hostSwitchCallbacks.preSwitchCb, nullptr);
   ASSERT_EQ(Nbd_ClientSetCallback(mCtx, 0, &record), NBD_ERR_SUCCESS);
   const NfcHostSwitchCallbacks &given = mCtx->session->hostSwitchCallbacks;
   // The session gets the client's own functions, which call the Switcher's and translate codes
   // and records between the two libraries.
   ASSERT_EQ(given.preSwitchCb, NbdClientPreHostSwitchCb);
   ASSERT_EQ(given.postSwitchCb, NbdClientPostHostSwitchCb);

   /* Called as the NFC library calls them. */
   switcher.preCode = NBD_ERR_NETWORK_CONNECT;
   NfcSwitchTarget *target = nullptr;
   GzaTest::StartLogRecording();
   EXPECT_EQ(given.preSwitchCb(given.preSwitchArg, &target), NFC_CALLBACK_NO_TICKET);
   GzaTest::StopLogRecording();
   EXPECT_EQ(GzaTest::LoggedLinesStartingWith("NbdClientPreHostSwitchCb: pre").at(0),
             "NbdClientPreHostSwitchCb: pre-host-switch-callback fail on 'd.img'. error 9: "
             "(NBD_ERR_NETWORK_CONNECT).\n");

   // The expected agent type depends on the first eight characters without regard to case.
   // QELA-NFCSSL and qela-nfc match, while ha-nfcssl differs and qela ends too soon, so both of
   // those count as a host.
   for (const char *endpoint : {"QELA-NFCSSL", "qela-nfc", "ha-nfcssl", "qela"}) {
      SCOPED_TRACE(endpoint);
      switcher.preCode = 0;
      switcher.answer.serviceEndpoint = endpoint;
      switcher.posts.clear();
      target = nullptr;
      ASSERT_EQ(given.preSwitchCb(given.preSwitchArg, &target), NFC_SUCCESS);
      ASSERT_NE(target, nullptr);
      EXPECT_STREQ(target->hostName, "hyx-b");
      EXPECT_STREQ(target->serverIp, "10.0.0.2");
      EXPECT_STREQ(target->sessionId, "ticket-B");
      EXPECT_STREQ(target->sslThumbprint, "AB:CD");
      EXPECT_NE(target->sessionId, switcher.answer.sessionId); /* copies */
      EXPECT_EQ(target->port, 902u);
      bool agent = strncasecmp(endpoint, "qela-nfc", 8) == 0;
      EXPECT_EQ(target->agentType, agent ? NFC_QEL_AGENT : NFC_HOST_AGENT);
      // The target goes back through the post callback, and the test doesn't free it itself. The
      // NFC error reaches the Switcher as an NBD code, together with the very answer it gave
      // before.
      given.postSwitchCb(given.postSwitchArg, NFC_NETWORK_ERROR, target);
      ASSERT_EQ(switcher.posts.size(), 1u);
      EXPECT_EQ(switcher.posts[0].first, NBD_ERR_NETWORK_CONNECT);
      EXPECT_EQ(switcher.posts[0].second, &switcher.answer);
      EXPECT_EQ(mCtx->pendingAnswer, nullptr);
   }
   EXPECT_EQ(Close(), NBD_ERR_SUCCESS);
}

} // namespace

/*
 * NFC sessions on a disk's host through the test authentication daemon and NFC server
 * (tools/hostsim/nfcserver.py in daemon mode): the service handed over per agent kind, what
 * the session announces, the address dialled, refusals, and the scoped session's single close.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "controllers/datastoreDiskSpec.h"
#include "controllers/diskNfcTicket.h"
#include "controllers/nfcHostConnection.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "support/nfcHostTls.h"
#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/test_environment.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using YoxRuveDodCommon::DiskNfcTicket;

// Opens NFC sessions to one daemon shared by the suite and checks them from both ends: pointers,
// log lines and exceptions on the client side, the daemon's own event record on the other. The
// plain tests make a ticket with Ticket(), then connect and close by hand; the disk tests leave
// both to DiskNfcSession, which gets its ticket from DaemonDisk. The daemon's record grows from
// test to test, so tests read a count before they act and compare with it afterwards, or look at
// the end of a list.
constexpr char kOtherThumbprint[] = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";

// The defaults describe a ticket that connects, so a test sets only the fields it is about. An
// empty backupAddress leaves hostName as the address dialled, and an empty thumbprint is replaced
// in Ticket() by the daemon's own.
struct TicketFields {
   std::string hostName = "127.0.0.1";
   std::string backupAddress;
   uint32_t agentKind = YoxRuveDodCommon::kNfcAgentHost;
   std::string thumbprint;
};

class NfcHostConnectionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      ControllerTest::InitNfcTlsOnce();
      daemon = new GzaTest::NfcServerSim(GzaTest::NfcServerOptions{.authd = true});
   }
   static void TearDownTestSuite()
   {
      delete daemon;
      daemon = nullptr;
   }

   /* The scoped session keeps a connection it does not use itself. */
   static Pendrix::Ref<KltSdkClient::RpcConnection> Connection()
   {
      // Created on the first call and never deleted, so a run without the disk tests starts no
      // simulator. Each call logs in afresh on the same one.
      static ControllerTest::ControllerSim *server = new ControllerTest::ControllerSim();
      return server->Connect();
   }

   // Port 0 selects the shared daemon's port. The fields come by value, so filling in the
   // thumbprint leaves the caller's copy empty.
   static std::unique_ptr<DiskNfcTicket> Ticket(TicketFields fields, int port = 0,
                                                YoxRuveDodCommon::Controller::DiskSpec *disk =
                                                   nullptr,
                                                bool pushKey = false)
   {
      if (fields.thumbprint.empty()) {
         fields.thumbprint = daemon->Sha1Thumbprint();
      }
      return std::make_unique<DiskNfcTicket>(
         fields.hostName, fields.backupAddress,
         static_cast<uint32_t>(port != 0 ? port : daemon->Port()), fields.agentKind,
         "ha-nfcssl", fields.agentKind == 0 ? "qela-nfc" : "nfc", "1.0", "ticket-1",
         fields.thumbprint, pushKey, disk);
   }

   // Payload texts of all sessions in the suite so far, in log order; a test that wants its own
   // has to read from the end.
   static std::vector<std::string> Payloads()
   {
      std::vector<std::string> texts;
      for (const GzaTest::NfcServerEvent &e : daemon->Events()) {
         if (e.event == "payload") {
            texts.push_back(GzaTest::JsonLineValue(e.line, "text"));
         }
      }
      return texts;
   }

   // Gives the value from the first message of that type in the whole record, not the latest, and
   // "none" when there is no such message.
   static std::string MessageValue(const std::string &type)
   {
      for (const GzaTest::NfcServerEvent &e : daemon->Events()) {
         if (e.type == type) {
            return GzaTest::JsonLineValue(e.line, "value");
         }
      }
      return "none";
   }

   static size_t Completions()
   {
      std::vector<std::string> types = daemon->MessageTypes();
      return static_cast<size_t>(std::count(types.begin(), types.end(), "NFC_SESSION_COMPLETE"));
   }

   /* The completions logged once the one after `before` arrived (a few seconds at most). */
   static size_t CompletionsAfter(size_t before)
   {
      // At most 500 waits of 10 ms, about 5 s. After a timeout the result still equals before, so
      // a caller expecting before + 1 fails instead of hanging.
      for (int i = 0; i < 500 && Completions() == before; i++) {
         usleep(10000);
      }
      return Completions();
   }

   static GzaTest::NfcServerSim *daemon;
};

GzaTest::NfcServerSim *NfcHostConnectionTest::daemon = nullptr;

TEST_F(NfcHostConnectionTest, SessionPerAgentKindAnnouncesItselfAndCompletesAtClose)
{
   // The order of the cases counts: the last two payloads are compared below as grix, then hotadd.
   struct Case {
      uint32_t agentKind;
      const char *service;
   } cases[] = {{1, "nfcssl"}, {0, "qela-nfcssl"}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.service);
      size_t completed = Completions();
      TicketFields fields;
      fields.agentKind = c.agentKind;
      Pendrix::Service::ScopedLogCapture capture;
      NfcSession *session = nullptr;
      CnxConnection *authd = nullptr;
      YoxRuveDodCommon::NfcConnectToHost(*Ticket(fields), true, session, authd);
      ASSERT_NE(session, nullptr);
      ASSERT_NE(authd, nullptr);
      // The service handed over ends in ssl although the ticket's name does not, and the log line
      // keeps the ticket's name: for kind 0 that is qela-nfcssl here and qela-nfc in the log.
      EXPECT_EQ(daemon->Handovers().back(), c.service);
      EXPECT_THAT(capture->GetLines(),
                  Contains("Establishing NFC connection to host 127.0.0.1 on 127.0.0.1:" +
                           std::to_string(daemon->Port()) + ", service " +
                           (c.agentKind == 0 ? "qela-nfc" : "nfc")));
      YoxRuveDodCommon::NfcCloseConnection(session, authd);
      EXPECT_EQ(CompletionsAfter(completed), completed + 1);
   }
   std::vector<std::string> payloads = Payloads();
   ASSERT_GE(payloads.size(), 2u);
   EXPECT_THAT(std::vector<std::string>(payloads.end() - 2, payloads.end()),
               ElementsAre("grix", "hotadd"));
   EXPECT_EQ(MessageValue("NFC_SESSION_PARAMS"), "1");
}

TEST_F(NfcHostConnectionTest, BackupAddressIsDialledInsteadOfTheHostName)
{
   TicketFields fields;
   // Names under .invalid are reserved and do not resolve, so a session can only come about
   // through the backup address.
   fields.hostName = "hyx-unresolvable.invalid";
   fields.backupAddress = "127.0.0.1";
   Pendrix::Service::ScopedLogCapture capture;
   NfcSession *session = nullptr;
   CnxConnection *authd = nullptr;
   YoxRuveDodCommon::NfcConnectToHost(*Ticket(fields), true, session, authd);
   ASSERT_NE(session, nullptr);
   YoxRuveDodCommon::NfcCloseConnection(session, authd);
   EXPECT_THAT(capture->GetLines(),
               Contains("Establishing NFC connection to host hyx-unresolvable.invalid on "
                        "127.0.0.1:" +
                        std::to_string(daemon->Port()) + ", service nfc"));
}

/* Whatever the flag says, a failed TLS connection is the end: one daemon connection only. */
TEST_F(NfcHostConnectionTest, WrongThumbprintFailsWithoutAPlainRetry)
{
   for (bool sslOnly : {true, false}) {
      SCOPED_TRACE(sslOnly ? "ssl only" : "flag clear");
      size_t connections = daemon->DaemonConnections();
      TicketFields fields;
      fields.thumbprint = kOtherThumbprint;
      NfcSession *session = nullptr;
      CnxConnection *authd = nullptr;
      try {
         YoxRuveDodCommon::NfcConnectToHost(*Ticket(fields), sslOnly, session,
                                            authd);
         ADD_FAILURE() << "connected with a wrong thumbprint";
      } catch (const KltSdkClient::KltSdkException &e) {
         EXPECT_THAT(e.what(), ::testing::StartsWith("Could not connect to Hyx host 127.0.0.1: "));
         EXPECT_GT(strlen(e.what()), strlen("Could not connect to Hyx host 127.0.0.1: "));
      }
      // A failed connect leaves both pointers null, so the caller has nothing to close.
      EXPECT_EQ(session, nullptr);
      EXPECT_EQ(authd, nullptr);
      // A second attempt without TLS would show up here as connections + 2.
      EXPECT_EQ(daemon->DaemonConnections(), connections + 1);
   }
}

/* A datastore disk that says it is encrypted and hands out tickets to the test daemon. */
class DaemonDisk : public YoxRuveDodCommon::Controller::DatastoreDiskSpec {
public:
   // The thumbprint goes into each ticket unchanged: the daemon's own lets the session connect,
   // another one makes it fail after the ticket has been handed out.
   DaemonDisk(int port, std::string thumbprint)
      : DatastoreDiskSpec(nullptr, true, nullptr, "[ds1] a.tvdk"),
        mPort(port),
        mThumbprint(std::move(thumbprint))
   {
   }

   bool IsEncrypted() override { return true; }
   void PushCryptoKeyToHost(const std::string &host, const std::string &,
                            const std::string &tag) override
   {
      // Keeps the first five characters of the tag, so the tests compare the Grix- prefix and not
      // what follows it.
      calls.push_back("push " + host + " " + tag.substr(0, 5));
   }
   void RemoveCryptoKeyFromHost(const std::string &host, const std::string &,
                                const std::string &tag) override
   {
      calls.push_back("remove " + host + " " + tag.substr(0, 5));
   }
   void GetNfcTicket(std::unique_ptr<DiskNfcTicket> &out, bool useSsl, bool pushKey) override
   {
      calls.push_back(std::string("ticket") + (useSsl ? " ssl" : "") + (pushKey ? " push" : ""));
      out = std::make_unique<DiskNfcTicket>("127.0.0.1", "", static_cast<uint32_t>(mPort), 1,
                                            "ha-nfcssl", "nfc", "1.0", "ticket-1", mThumbprint,
                                            pushKey, this);
   }

   std::vector<std::string> calls;

private:
   int mPort;
   std::string mThumbprint;
};

TEST_F(NfcHostConnectionTest, DiskSessionClosesOnceAlsoWhenItsUserThrows)
{
   DaemonDisk disk(daemon->Port(), daemon->Sha1Thumbprint());
   Pendrix::Ref<KltSdkClient::RpcConnection> conn = Connection();
   for (bool userThrows : {false, true}) {
      SCOPED_TRACE(userThrows ? "throwing user" : "plain user");
      disk.calls.clear();
      size_t completed = Completions();
      try {
         // Scoped to the try block: the destructor runs at the end of the block or, when the user
         // throws, during unwinding before the handler. In both rounds the session is gone by the
         // time the checks below run.
         YoxRuveDodCommon::DiskNfcSession session(*conn, disk);
         EXPECT_NE(session.GetSession(), nullptr);
         EXPECT_TRUE(session.GetTicket().IsKeyPushed());
         if (userThrows) {
            throw std::runtime_error("user failed");
         }
      } catch (const std::runtime_error &) {
         EXPECT_TRUE(userThrows);
      }
      EXPECT_EQ(CompletionsAfter(completed), completed + 1);
      EXPECT_THAT(disk.calls, ElementsAre("ticket ssl push", "push 127.0.0.1 Grix-",
                                          "remove 127.0.0.1 Grix-"));
   }
}

TEST_F(NfcHostConnectionTest, DiskSessionThatCannotConnectRemovesThePushedKey)
{
   DaemonDisk disk(daemon->Port(), kOtherThumbprint);
   Pendrix::Ref<KltSdkClient::RpcConnection> conn = Connection();
   // The constructor throws, so the session's destructor never runs; the remove entry expected
   // below has to come from clean-up during the failed construction.
   EXPECT_THROW(YoxRuveDodCommon::DiskNfcSession(*conn, disk),
                KltSdkClient::KltSdkException);
   EXPECT_THAT(disk.calls,
               ElementsAre("ticket ssl push", "push 127.0.0.1 Grix-", "remove 127.0.0.1 Grix-"));
}

} // namespace

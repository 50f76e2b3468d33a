/*
 * Disk metadata over NFC against the test host's NFC daemon (tools/hostsim): the file
 * server keeps a disk's metadata beside it as "<file>.ddb" (JSON) and logs each request
 * with its open flags; its error script fails the n-th request of a type.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "controllers/nfcDiskDB.h"
#include "controllers/nfcHostConnection.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "support/nfcHostTls.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/nfc_server_sim.h"

namespace ControllerTest {
namespace {

using ::testing::Contains;
using YoxRuveDodCommon::DiskNfcTicket;
using YoxRuveDodCommon::Controller::DiskDB;

// Expected when the file itself cannot be opened, for reading or writing. Failures after a
// successful open give the other text.
constexpr char kOpenFailed[] = "Could not open disk for metadata retrieval.";
constexpr char kDiskDBFailed[] = "Failed to get disk database using NFC.";

/* A host with its own error script, two disk files and a connected session. */
class NfcHost {
public:
   // The script has to be known before the server is made, so a test with another script needs
   // another host. disk.tvdk gets two metadata keys, while bare.tvdk gets no ".ddb" file and so
   // has none.
   explicit NfcHost(const std::string &scriptJson = "{}")
   {
      InitNfcTlsOnce();
      GzaTest::NfcServerOptions options;
      options.authd = true;
      options.scriptJson = scriptJson;
      mHost = std::make_unique<GzaTest::NfcServerSim>(options);
      mHost->WriteFile("disk.tvdk", std::string(1024, 'd'));
      mHost->WriteFile("disk.tvdk.ddb", R"({"adapterType": "lsilogic", "uuid": "60 00 C2 9a"})");
      mHost->WriteFile("bare.tvdk", std::string(512, 'b'));
   }

   // Makes a new ticket on each call, with the port and thumbprint of this very server, so the
   // connection accepts its certificate.
   std::unique_ptr<DiskNfcTicket> Ticket() const
   {
      return std::make_unique<DiskNfcTicket>("127.0.0.1", "", static_cast<uint32_t>(Port()),
                                             YoxRuveDodCommon::kNfcAgentHost, "ha-nfcssl", "nfc",
                                             "1.0", "ticket-1", mHost->Sha1Thumbprint(), false,
                                             nullptr);
   }

   /* Runs the call on a fresh session, closed afterwards. */
   void WithSession(const std::function<void(NfcSession *)> &call) const
   {
      NfcSession *session = nullptr;
      CnxConnection *authd = nullptr;
      // Stands outside the try block: if connecting fails, the exception leaves directly and the
      // close below is not reached.
      YoxRuveDodCommon::NfcConnectToHost(*Ticket(), true, session, authd);
      try {
         call(session);
      } catch (...) {
         // The session is closed on the failing path too, and the exception is passed on so that
         // the test can compare its text.
         YoxRuveDodCommon::NfcCloseConnection(session, authd);
         throw;
      }
      YoxRuveDodCommon::NfcCloseConnection(session, authd);
   }

   int Port() const { return mHost->Port(); }
   /* The file-server requests received, with the open flags: "OPEN 7", "DDBGET", ... */
   std::vector<std::string> FileRequests() const
   {
      std::vector<std::string> requests;
      for (const GzaTest::NfcServerEvent &e : mHost->Events()) {
         // Keeps only the file-server requests; session messages would otherwise disturb the exact
         // sequences the tests compare.
         if (e.type.rfind("NFC_FSSRVR_", 0) != 0) {
            continue;
         }
         // Eleven is the length of "NFC_FSSRVR_", so "NFC_FSSRVR_DDBGET" becomes "DDBGET".
         std::string name = e.type.substr(11);
         if (name == "OPEN") {
            name += ' ';
            name += GzaTest::JsonLineValue(e.line, "flags");
         }
         requests.push_back(name);
      }
      return requests;
   }
   // Returns the stored JSON text itself, so a comparison also depends on how the server formats
   // it.
   std::string Ddb(const std::string &file) const { return mHost->ReadFile(file + ".ddb"); }
   size_t Completions() const
   {
      std::vector<std::string> types = mHost->MessageTypes();
      return static_cast<size_t>(std::count(types.begin(), types.end(), "NFC_SESSION_COMPLETE"));
   }
   bool WaitForCompletion() const { return mHost->WaitForMessage("NFC_SESSION_COMPLETE"); }

private:
   std::unique_ptr<GzaTest::NfcServerSim> mHost;
};

using Requests = std::vector<std::string>;

// Reads into maps that already hold entries: a key of the disk replaces the old value, other
// entries stay. The open flags differ between an ordinary disk (7) and a first-class one (5).
TEST(NfcDiskDB, ReadsEveryKeyOverTheMapWithTheOpenFlagsOfTheKind)
{
   NfcHost host;
   DiskDB metadata = {{"uuid", "old"}, {"kept", "x"}};
   host.WithSession([&](NfcSession *s) { YoxRuveDodCommon::NfcGetDiskDB("disk.tvdk", s, false, metadata); });
   EXPECT_EQ(metadata, (DiskDB{{"adapterType", "lsilogic"}, {"kept", "x"}, {"uuid", "60 00 C2 9a"}}));
   // The keys are listed once and then fetched one at a time, so two keys mean two DDBGET requests
   // between the listing and the close.
   EXPECT_EQ(host.FileRequests(), (Requests{"OPEN 7", "DDBENUM", "DDBGET", "DDBGET", "CLOSE"}));

   DiskDB firstClass;
   host.WithSession([&](NfcSession *s) { YoxRuveDodCommon::NfcGetDiskDB("disk.tvdk", s, true, firstClass); });
   EXPECT_EQ(firstClass.size(), 2u);
   // The first read made five requests, at positions 0 to 4, so position 5 is the open of the
   // second read.
   EXPECT_EQ(host.FileRequests().at(5), "OPEN 5");

   /* A file without keys leaves the map as it was and is closed. */
   DiskDB untouched = {{"kept", "x"}};
   host.WithSession([&](NfcSession *s) { YoxRuveDodCommon::NfcGetDiskDB("bare.tvdk", s, false, untouched); });
   EXPECT_EQ(untouched, (DiskDB{{"kept", "x"}}));
   Requests all = host.FileRequests();
   // Only the last three requests belong to this read. With no keys listed, no value is requested.
   EXPECT_EQ(Requests(all.end() - 3, all.end()), (Requests{"OPEN 7", "DDBENUM", "CLOSE"}));
}

// Each case has its own host, so its request log starts empty and its script counts from the first
// request.
TEST(NfcDiskDB, FailuresOfOpenListAndGet)
{
   {
      NfcHost host;
      DiskDB metadata;
      EXPECT_EQ(RefusalOf([&] {
                   host.WithSession([&](NfcSession *s) {
                      YoxRuveDodCommon::NfcGetDiskDB("missing.tvdk", s, false, metadata);
                   });
                }),
                kOpenFailed);
      // When the open fails there is no file to close, so no further request follows.
      EXPECT_EQ(host.FileRequests(), Requests{"OPEN 7"});
   }
   // Both steps after the open report the same failure text, so the scripted request type is what
   // tells the cases apart.
   for (const char *type : {"NFC_FSSRVR_DDBENUM", "NFC_FSSRVR_DDBGET"}) {
      SCOPED_TRACE(type);
      std::string script = R"({"errors": {")";
      script += type;
      script += R"(": {"class": 1, "code": 2, "text": "scripted", "count": 1}}})";
      NfcHost host(script);
      DiskDB metadata;
      EXPECT_EQ(RefusalOf([&] {
                   host.WithSession([&](NfcSession *s) {
                      YoxRuveDodCommon::NfcGetDiskDB("disk.tvdk", s, false, metadata);
                   });
                }),
                kDiskDBFailed);
      // Once the file is open it must be closed, also when listing or fetching fails.
      EXPECT_EQ(host.FileRequests().back(), "CLOSE");
      EXPECT_TRUE(metadata.empty());
   }
}

/* A listed key whose value the server does not send is skipped, never read. */
TEST(NfcDiskDB, KeyWithoutAValueIsSkipped)
{
   NfcHost host(R"({"ddb_get_announce": 0})");
   DiskDB metadata = {{"uuid", "kept"}};
   host.WithSession([&](NfcSession *s) { YoxRuveDodCommon::NfcGetDiskDB("disk.tvdk", s, false, metadata); });
   // The old value of "uuid" survives, and "adapterType", also listed without a value, is not
   // added as an empty entry.
   EXPECT_EQ(metadata, (DiskDB{{"uuid", "kept"}}));
}

TEST(NfcDiskDB, WriteStopsAtTheRefusedPair)
{
   // The count of 2 makes the second DDBSET fail: "a" is written, "b" is refused and "c" is never
   // sent.
   NfcHost host(R"({"errors": {"NFC_FSSRVR_DDBSET": {"class": 1, "code": 2, "text": "no", "count": 2}}})");
   DiskDB changes = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
   EXPECT_EQ(RefusalOf([&] {
                host.WithSession(
                   [&](NfcSession *s) { YoxRuveDodCommon::NfcSetDiskDB("bare.tvdk", s, changes); });
             }),
             kDiskDBFailed);
   EXPECT_EQ(host.FileRequests(), (Requests{"OPEN 3", "DDBSET", "DDBSET", "CLOSE"}));
   // Pairs written before the refusal stay on the disk; a failed write is not undone.
   EXPECT_EQ(host.Ddb("bare.tvdk"), R"({"a": "1"})");

   host.WithSession([&](NfcSession *s) { YoxRuveDodCommon::NfcSetDiskDB("bare.tvdk", s, {}); });
   Requests all = host.FileRequests();
   // The first four requests belong to the refused write. An empty map still opens and closes the
   // file but sets nothing.
   EXPECT_EQ(Requests(all.begin() + 4, all.end()), (Requests{"OPEN 3", "CLOSE"}));
   EXPECT_EQ(RefusalOf([&] {
                host.WithSession(
                   [&](NfcSession *s) { YoxRuveDodCommon::NfcSetDiskDB("missing.tvdk", s, changes); });
             }),
             kOpenFailed);
}

TEST(NfcDiskDB, ReadWithATicketClosesTheSessionAlsoOnFailure)
{
   // Created once and kept until the process ends. Here it only supplies the connection and its
   // logger; the disk files are on the NFC host.
   static ControllerSim *server = new ControllerSim();
   Pendrix::Ref<KltSdkClient::RpcConnection> conn = server->Connect();
   NfcHost host;
   LogLevelScope level(conn->GetLogger(), 5);
   Pendrix::Service::ScopedLogCapture capture;
   DiskDB metadata;
   // Unlike the calls above, this one is given a ticket instead of a session, so opening and
   // closing the session are its own job.
   YoxRuveDodCommon::NfcGetDiskDBWithTicket(*conn, *host.Ticket(), "disk.tvdk", true, metadata);
   EXPECT_EQ(metadata.size(), 2u);
   EXPECT_THAT(capture->GetLines("zylaccess"), Contains("Established NFC session for metadata read."));
   // The server notes the end of the session in its own time, so the test waits for it before
   // counting.
   ASSERT_TRUE(host.WaitForCompletion());
   EXPECT_EQ(host.Completions(), 1u);

   EXPECT_EQ(RefusalOf([&] {
                YoxRuveDodCommon::NfcGetDiskDBWithTicket(*conn, *host.Ticket(), "missing.tvdk",
                                                         true, metadata);
             }),
             kOpenFailed);
   // The count is already 1 from the first read, so the loop waits for the second completion. It
   // gives up after 500 rounds of 10 ms, about five seconds, and the check below then fails.
   for (int i = 0; i < 500 && host.Completions() < 2; i++) {
      usleep(10000);
   }
   EXPECT_EQ(host.Completions(), 2u);
}

} // namespace
} // namespace ControllerTest

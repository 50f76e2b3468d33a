/*
 * A first-class disk's metadata: over HTTP from the simulator's datastore file interface and
 * over NFC from the test host's NFC daemon, which the simulator's tickets name; the host in
 * the inventory carries the daemon's thumbprint, so an encrypted disk's key is pushed to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controllers/diskSpec.h"
#include "controllers/harbexObjectSpecController.h"
#include "pendrix/captureSink.h"
#include "ssl/sslIdDb.h"
#include "support/controllerSim.h"
#include "support/nfcHostTls.h"
#include "support/wyvInventory.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/server_process.h"

namespace ControllerTest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using YoxRuveDodCommon::Controller::DiskDB;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::HarbexObjectSpecController;

constexpr char kChild[] = "[my ds] fcd/child.tvdk";
constexpr char kParent[] = "[my ds] fcd/parent.tvdk";
constexpr char kBare[] = "[my ds] fcd/bare.tvdk";
// Present in the datastore but never put on the NFC host, so the HTTP road can read it while the
// NFC open fails.
constexpr char kMissing[] = "[my ds] fcd/missing.tvdk";

/* The host's name is the ticket's host, its thumbprint the daemon's. */
std::string Inventory(const std::string &thumbprint)
{
   // The thumbprint is spliced in between two raw strings; the first ends with the opening quote
   // of the JSON value and the second starts with the closing one.
   return R"({
  "server": {"apiType": "Morhallen"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "datacenter-1", "name": "DC",
    "datastoreFolder": {"children": [{"kind": "datastore", "id": "datastore-11", "name": "my ds"}]},
    "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "127.0.0.1",
      "ipAddress": "127.0.0.1", "cryptoState": "safe", "thumbprint": ")" +
          thumbprint + R"(", "datastores": ["datastore-11"]}]}}]},
  "firstClassDisks": [
    {"id": "fcd-chain", "name": "c", "datastore": "datastore-11",
     "fileName": "[my ds] fcd/child.tvdk", "parents": ["[my ds] fcd/parent.tvdk"]},
    {"id": "fcd-bare", "name": "b", "datastore": "datastore-11",
     "fileName": "[my ds] fcd/bare.tvdk"},
    {"id": "fcd-missing", "name": "m", "datastore": "datastore-11",
     "fileName": "[my ds] fcd/missing.tvdk", "keyId": "key-m"}]
})";
}

GzaTest::NfcServerSim *gHost = nullptr;

/* Files of the chain on the NFC host: the file and its metadata beside it. */
void PutHostFile(GzaTest::NfcServerSim &host, const std::string &path, const std::string &ddb)
{
   GzaTest::RunCommand({"mkdir", "-p", host.Root() + "/[my ds] fcd"});
   // The disk's content is filler. What the tests look at is the JSON written beside it under the
   // same name with ".ddb" added.
   host.WriteFile(path, std::string(512, 'd'));
   host.WriteFile(path + ".ddb", ddb);
}

/* The file-server opens the host saw: "<name> <flags>". */
std::vector<std::string> Opens(const GzaTest::NfcServerSim &host)
{
   std::vector<std::string> opens;
   for (const GzaTest::NfcServerEvent &e : host.Events()) {
      // Other events are skipped. The list covers the host's whole life, so a test compares it
      // from an index taken earlier or looks at its last entry.
      if (e.type == "NFC_FSSRVR_OPEN") {
         opens.push_back(GzaTest::JsonLineValue(e.line, "name") + " " +
                         GzaTest::JsonLineValue(e.line, "flags"));
      }
   }
   return opens;
}

class HarbexDiskDBTest : public WyvTest {
protected:
   static void SetUpTestSuite()
   {
      InitNfcTlsOnce();
      // The NFC host has to run before the simulator is built, because the inventory carries its
      // thumbprint.
      gHost = new GzaTest::NfcServerSim(GzaTest::NfcServerOptions{.authd = true});
      sim = new ControllerSim(Inventory(gHost->Sha1Thumbprint()));
   }
   static void TearDownTestSuite()
   {
      // The base class is torn down while the NFC host still exists; the host goes last, and its
      // pointer is cleared.
      WyvTest::TearDownTestSuite();
      delete gHost;
      gHost = nullptr;
   }

   void SetUp() override
   {
      // Names ControllerTest directly, so a SetUp in the class between would not run here.
      ControllerTest::SetUp();
      // Written anew for every test, since the update test changes the child's metadata on both
      // roads. The same chain is stored twice, as descriptor text with a "ddb." prefix for HTTP
      // and as plain JSON keys for NFC, so both roads can be held to one expected result.
      PutDatastoreFile("fcd/child.tvdk",
                       "# Disk DescriptorFile\nddb.uuid = \"A\"\nddb.k = \"c\"\n");
      PutDatastoreFile("fcd/parent.tvdk", "# Disk DescriptorFile\nddb.uuid = \"B\"\n"
                                          "ddb.k = \"p\"\nddb.only = \"x\"\n");
      PutDatastoreFile("fcd/bare.tvdk", "# Disk DescriptorFile\nddb.k = \"v\"\n");
      PutDatastoreFile("fcd/missing.tvdk", "# Disk DescriptorFile\nddb.uuid = \"M\"\n");
      PutHostFile(*gHost, kChild, R"({"uuid": "A", "k": "c"})");
      PutHostFile(*gHost, kParent, R"({"uuid": "B", "k": "p", "only": "x"})");
      PutHostFile(*gHost, kBare, R"({"k": "v"})");
      UseHost(*gHost);
      // Marked after the files are in place, so that preparing them does not count as traffic of
      // the test.
      sim->Mark();
   }

   static void UseHost(const GzaTest::NfcServerSim &host)
   {
      // Tickets issued from now on name this host's port and thumbprint, which sends the client to
      // the test daemon.
      sim->Sim().Configure(R"({"nfcTicket": {"host": "127.0.0.1", "service": "nfc", )"
                           R"("sessionId": "ticket-1", "port": )" +
                           std::to_string(host.Port()) + R"(, "sslThumbprint": ")" +
                           host.Sha1Thumbprint() + "\"}}");
   }

   /*
    * The NFC host and the simulator share the address 127.0.0.1 here, so a ticket files the
    * NFC host's thumbprint under the name the HTTP road checks the simulator by: file the
    * simulator's again before the HTTP road.
    */
   static void RefileServerThumbprint()
   {
      SSLId *id = SSLId_FromString(1, sim->Sim().Thumbprint().c_str());
      SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
      SSLId_Free(id);
   }

   static size_t Completions()
   {
      // Counts since the host was started, sessions of earlier tests included. A caller takes the
      // number beforehand and waits for one more.
      std::vector<std::string> types = gHost->MessageTypes();
      return static_cast<size_t>(std::count(types.begin(), types.end(), "NFC_SESSION_COMPLETE"));
   }

   /* The daemon logs a completion after the client has sent it: waits a bounded time. */
   static bool WaitForCompletions(size_t count)
   {
      // At most 500 rounds with a pause of 10 ms each, about five seconds of pauses plus the time
      // spent in WaitForMessage. The count is checked again each round because a particular number
      // of completions is needed, not just one.
      for (int i = 0; i < 500 && Completions() < count; i++) {
         gHost->WaitForMessage("NFC_SESSION_COMPLETE");
         usleep(10000);
      }
      return Completions() >= count;
   }

   std::unique_ptr<DiskSpec> Disk(const char *id)
   {
      YoxRuveDodSpec spec{};
      spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
      spec.u.harbexObject = {id, "datastore-11", nullptr};
      mController = std::make_unique<HarbexObjectSpecController>(spec, conn.get(), nullptr);
      std::unique_ptr<DiskSpec> disk;
      mController->CreateDiskSpec(disk, "", false, nullptr);
      // Does not stop the test, but names the disk id when no spec was created.
      EXPECT_TRUE(disk) << id;
      return disk;
   }

   std::unique_ptr<HarbexObjectSpecController> mController;
};

TEST_F(HarbexDiskDBTest, TheNearestFileWinsOnBothRoads)
{
   // Child and parent are merged key by key: "k" is in both and the child's "c" wins, "only" comes
   // from the parent, and the uuid is the child's "A", not the parent's "B".
   const DiskDB expected = {{"k", "c"}, {"only", "x"}, {"uuid", "A"}};
   std::unique_ptr<DiskSpec> overHttp = Disk("fcd-chain");
   // False takes the HTTP road, true the NFC road. HTTP needs one transfer per file of the chain,
   // so two here.
   EXPECT_EQ(overHttp->GetDiskDB(false), expected);
   EXPECT_EQ(Transfers().size(), 2u) << testing::PrintToString(Transfers());

   // Remembered so that the opens of earlier tests can be cut off below.
   size_t opensBefore = Opens(*gHost).size();
   std::unique_ptr<DiskSpec> overNfc = Disk("fcd-chain");
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogVerbose);
   const DiskDB &metadata = overNfc->GetDiskDB(true);
   EXPECT_EQ(metadata, expected);
   std::vector<std::string> opens = Opens(*gHost);
   // The child is opened before its parent, both with flags 5; an update opens with 3 instead.
   EXPECT_EQ(std::vector<std::string>(opens.begin() + static_cast<long>(opensBefore), opens.end()),
             (std::vector<std::string>{std::string(kChild) + " 5", std::string(kParent) + " 5"}));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("Established NFC session for metadata access."));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(std::string("The disk ") + kChild + " has uuid A"));

   /* Read once: no traffic on either road afterwards. */
   sim->Mark();
   opensBefore = Opens(*gHost).size();
   // Comparing addresses shows that the cached map itself is returned. The flag no longer matters
   // once the metadata has been read, whichever road it first came by.
   EXPECT_EQ(&overNfc->GetDiskDB(false), &metadata);
   EXPECT_EQ(&overHttp->GetDiskDB(true), &overHttp->GetDiskDB(false));
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
   EXPECT_EQ(Opens(*gHost).size(), opensBefore);
}

TEST_F(HarbexDiskDBTest, ADiskWithoutUuid)
{
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogVerbose);
   // Over NFC a missing uuid is no error: the other keys are kept and an empty uuid is added.
   EXPECT_EQ(Disk("fcd-bare")->GetDiskDB(true), (DiskDB{{"k", "v"}, {"uuid", ""}}));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(std::string("The disk ") + kBare + " has uuid "));

   /* A 6.7.1 server refuses after both encodings; a 7.0 server's fetch gives up quietly. */
   RefileServerThumbprint();
   // The same file without a uuid gives different results by server version, so the version is set
   // before each disk spec is created.
   sim->Sim().Configure(R"({"about": {"apiVersion": "6.7.1"}})");
   sim->Mark();
   EXPECT_EQ(RefusalOf([&] { Disk("fcd-bare")->GetDiskDB(false); }), "No uuid detected in ddb");

   // One GET for each encoding of the file's address, both without finding a uuid, before the read
   // is refused.
   EXPECT_EQ(Transfers().size(), 2u) << testing::PrintToString(Transfers());

   sim->Sim().Configure(R"({"about": {"apiVersion": "7.0"}})");
   // Cleared so that the message looked for below can come from the 7.0 read alone.
   capture->Clear();
   std::unique_ptr<DiskSpec> disk = Disk("fcd-bare");
   // "k" is missing although the file has it: after the failed fetch the result holds nothing but
   // the empty uuid.
   EXPECT_EQ(disk->GetDiskDB(false), (DiskDB{{"uuid", ""}}));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(HasSubstr("Fail to fetch ddb with double encoding")));
}

TEST_F(HarbexDiskDBTest, UpdatesWriteOnlyTheDisksOwnFile)
{
   std::unique_ptr<DiskSpec> disk = Disk("fcd-chain");
   // A change of one key on a disk with a parent. The file is read, altered and written back
   // whole, hence one GET and one PUT, and neither touches the parent.
   disk->UpdateDiskDB({{"k", "new"}}, false);
   std::vector<std::string> transfers = Transfers();
   // Asserted, not expected, because the lines below index both entries.
   ASSERT_EQ(transfers.size(), 2u) << testing::PrintToString(transfers);
   EXPECT_THAT(transfers[0], HasSubstr("GET /folder/fcd/child.tvdk?"));
   EXPECT_THAT(transfers[1], HasSubstr("PUT /folder/fcd/child.tvdk?"));
   EXPECT_THAT(ReadDatastoreFile("fcd/child.tvdk"), HasSubstr("ddb.k = \"new\""));
   EXPECT_THAT(ReadDatastoreFile("fcd/parent.tvdk"), HasSubstr("ddb.k = \"p\""));

   // The same rule over NFC: the new value is in the child's metadata and absent from the
   // parent's. The last open has flags 3, where reading uses 5.
   disk->UpdateDiskDB({{"k", "nfc"}}, true);
   EXPECT_THAT(gHost->ReadFile(std::string(kChild) + ".ddb"), HasSubstr("\"nfc\""));
   EXPECT_THAT(gHost->ReadFile(std::string(kParent) + ".ddb"), Not(HasSubstr("nfc")));
   EXPECT_EQ(Opens(*gHost).back(), std::string(kChild) + " 3");
}

TEST_F(HarbexDiskDBTest, AFailingNfcReadClosesTheSessionAndRemovesThePushedKey)
{
   /* The host has no such file: the open fails. */
   std::unique_ptr<DiskSpec> disk = Disk("fcd-missing");
   // Taken before the failing read, so that a session completed by an earlier test is not mistaken
   // for this one's.
   size_t completions = Completions();
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogVerbose);
   EXPECT_EQ(RefusalOf([&] { disk->GetDiskDB(true); }),
             "Could not open disk for metadata retrieval.");
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(std::string("YoxRuveDodCommon::Controller::HarbexObjectDiskSpec::"
                                    "GetDiskDB: cannot read DDB of disk ") +
                        kMissing + " with NFC session."));
   // The session was established before the open failed, so it has to be completed in spite of the
   // error.
   EXPECT_TRUE(WaitForCompletions(completions + 1));
   // This disk has a key, so taking the ticket pushes it to the host. One push and one removal,
   // and no key-m left in the state, show that the error path also cleans up the key.
   std::vector<std::string> pushes = sim->Arguments("PushKeysWithTag");
   ASSERT_EQ(pushes.size(), 1u);
   EXPECT_THAT(pushes[0], HasSubstr("tag=Grix-"));
   EXPECT_EQ(sim->Arguments("RemoveKeysWithTag").size(), 1u);
   EXPECT_THAT(sim->Sim().State(), Not(HasSubstr("key-m")));
   RefileServerThumbprint();
   // The same disk spec reads again over HTTP and gets the uuid "M" from the datastore. Had the
   // failure been cached, this would return an empty or partial map without asking the server.
   EXPECT_EQ(disk->GetDiskDB(false), (DiskDB{{"uuid", "M"}})) << "a failed read left no cache";
}

} // namespace
} // namespace ControllerTest

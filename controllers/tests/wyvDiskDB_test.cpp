/*
 * A virtual machine disk's metadata: over HTTP from the simulator's datastore file interface
 * (the chain's descriptors below its folder root) and over NFC from the test host's NFC
 * daemon. Inventory: support/wyvInventory.h.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controllers/specControllerRegistry.h"
#include "controllers/wyvDiskSpec.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "support/nfcHostTls.h"
#include "support/wyvInventory.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/nfc_server_sim.h"
#include "tools/testsupport/server_process.h"

namespace ControllerTest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using YoxRuveDodCommon::Controller::DiskDB;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::SpecController;

constexpr char kChild[] = "[my ds] web01/web01-000001.tvdk";
// Child and parent disagree on uuid and adapterType, and longContentID is in the parent alone. A
// merge in the wrong order, or one that skips the parent, therefore shows in the resulting map.
constexpr char kChildText[] =
   "# Disk DescriptorFile\nparentFileNameHint=\"web01.tvdk\"\n"
   "ddb.uuid = \"60 00 C2 9a 11 22 33 44 55 66 77 88 99 aa bb cc\"\nddb.adapterType = \"lsilogic\"\n";
constexpr char kParentText[] =
   "# Disk DescriptorFile\nRW 2097152 SPARSE \"web01-flat.tvdk\"\n"
   "ddb.uuid = \"60 00 C2 9b 00\"\nddb.longContentID = \"abc123\"\nddb.adapterType = \"ide\"\n";

// Both descriptors are written afresh for every test, since several tests overwrite or remove
// them. Disk gives a new spec each time, which matters because a spec keeps the map it has once
// read.
class WyvDiskDBTest : public WyvTest {
protected:
   void SetUp() override
   {
      ControllerTest::SetUp();
      controller = VmController("moref=vm-42");
      PutDatastoreFile("web01/web01-000001.tvdk", kChildText);
      PutDatastoreFile("web01/web01.tvdk", kParentText);
      // The mark comes last, so Transfers and Ops report what the test itself causes and nothing
      // of the set-up.
      sim->Mark();
   }

   std::unique_ptr<DiskSpec> Disk(const std::string &path = kChild)
   {
      std::unique_ptr<DiskSpec> disk;
      controller->CreateDiskSpec(disk, path, true, nullptr);
      EXPECT_TRUE(disk) << path;
      return disk;
   }

   // Picks the captured records that begin with the given text and puts the level in front, so one
   // comparison covers both: "4 Mismatched ..." is a record of level 4. With position 0, rfind can
   // match at the very start alone.
   static std::vector<std::string> Lines(const Pendrix::Service::ScopedLogCapture &capture,
                                         const std::string &start)
   {
      std::vector<std::string> lines;
      for (const auto &record : capture->GetRecords()) {
         if (record.text.rfind(start, 0) == 0) {
            lines.push_back(std::to_string(record.level) + " " + record.text);
         }
      }
      return lines;
   }

   std::unique_ptr<SpecController> controller;
};

TEST_F(WyvDiskDBTest, ChainIsMergedChildFirstAndCachedOnce)
{
   LogLevelScope level(conn->GetLogger(), 6);
   Pendrix::Service::ScopedLogCapture capture;
   std::unique_ptr<DiskSpec> disk = Disk();
   // Kept as a reference, not a copy, because its address is compared below.
   const DiskDB &metadata = disk->GetDiskDB(false);
   EXPECT_EQ(metadata, (DiskDB{{"adapterType", "lsilogic"},
                               {"longContentID", "abc123"},
                               {"uuid", "60 00 C2 9a 11 22 33 44 55 66 77 88 99 aa bb cc"}}));
   // The child is fetched before its parent. The query is encoded twice: the blank in "my ds"
   // becomes %20 and then %2520, and the slash in the datacenter path %2F and then %252F.
   EXPECT_EQ(Transfers(),
             (std::vector<std::string>{
                "GET /folder/web01/web01-000001.tvdk?dcPath=F%252FDC%25201&dsName=my%2520ds",
                "GET /folder/web01/web01.tvdk?dcPath=F%252FDC%25201&dsName=my%2520ds"}));
   EXPECT_TRUE(Lines(capture, "Mismatched").empty());
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(std::string("The disk ") + kChild +
                        " has uuid 60 00 C2 9a 11 22 33 44 55 66 77 88 99 aa bb cc"));

   // From a new mark on, the second call must cause no server operation at all. It returns the
   // very same map even though it asks for NFC this time, so the cache does not depend on the way
   // of reading.
   sim->Mark();
   EXPECT_EQ(&disk->GetDiskDB(true), &metadata);
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

TEST_F(WyvDiskDBTest, UuidsCompareByTheirDigitsAndCase)
{
   // The backing's UUID is written with blanks and one dash. Other separators do not matter, so
   // 6000C29a-11223344-... still matches, but c2 in place of C2 counts as a difference.
   struct Case {
      const char *descriptorUuid;
      bool mismatch;
   } cases[] = {
      {"60 00 C2 9a 11 22 33 44 55 66 77 88 99 aa bb cc", false},
      {"6000C29a-11223344-55667788-99aabbcc", false},
      {"60 00 c2 9a 11 22 33 44 55 66 77 88 99 aa bb cc", true},
   };
   for (const Case &c : cases) {
      PutDatastoreFile("web01/web01-000001.tvdk", std::string("ddb.uuid = \"") + c.descriptorUuid + "\"\n");
      // The capture is made anew in each round, so a warning of one case cannot be counted in the
      // next.
      Pendrix::Service::ScopedLogCapture capture;
      // A mismatch is a warning and no refusal: the map still holds the UUID as the descriptor
      // spells it.
      EXPECT_EQ(Disk()->GetDiskDB(false).at("uuid"), c.descriptorUuid);
      std::vector<std::string> expected;
      if (c.mismatch) {
         expected.push_back(std::string("4 Mismatched uuid (60 00 C2 9a 11 22 33 44-55 66 77 88 99 "
                                        "aa bb cc vs ") +
                            c.descriptorUuid + ") detected from tvdk downloaded");
      }
      EXPECT_EQ(Lines(capture, "Mismatched"), expected) << c.descriptorUuid;
   }
}

TEST_F(WyvDiskDBTest, EncodingFallbackOn671IsKeptForTheUpdate)
{
   // Set before the disk is made, so that its first read already meets a 6.7.1 server.
   sim->Sim().Configure(R"({"about": {"apiVersion": "6.7.1"}})");
   std::unique_ptr<DiskSpec> disk = Disk();
   EXPECT_EQ(disk->GetDiskDB(false).at("longContentID"), "abc123");
   disk->UpdateDiskDB({{"k", "v"}}, false);
   std::vector<std::string> transfers = Transfers();
   // The five are one failed GET with the double encoding, two GETs for child and parent with the
   // single one, then the update's GET and PUT. Had the update tried the double encoding again,
   // there would be more.
   ASSERT_EQ(transfers.size(), 5u) << testing::PrintToString(transfers);
   // Encoded once, unlike the default: %20 and %2F here against %2520 and %252F.
   EXPECT_EQ(transfers.back(),
             "PUT /folder/web01/web01-000001.tvdk?dcPath=F%2FDC%201&dsName=my%20ds");
   EXPECT_THAT(ReadDatastoreFile("web01/web01-000001.tvdk"), HasSubstr("ddb.k = \"v\"\n"));
}

TEST_F(WyvDiskDBTest, MissingFileOnALaterServerGivesAnEmptyMap)
{
   // The parent alone is removed. The child could still be read, yet the result is an empty map
   // and not the child's entries by themselves.
   GzaTest::RunCommand({"rm", sim->Sim().FolderRoot() + "/my ds/web01/web01.tvdk"});
   Pendrix::Service::ScopedLogCapture capture;
   std::unique_ptr<DiskSpec> disk = Disk();
   EXPECT_TRUE(disk->GetDiskDB(false).empty());
   EXPECT_EQ(Lines(capture, "Fail to fetch"),
             std::vector<std::string>{"4 Fail to fetch ddb with double encoding, error(Got bad "
                                      "HTTP response during feteching file (Not Found))"});
   /* Mode 0 stays: the update asks with the double encoding. */
   disk->UpdateDiskDB({{"k", "v"}}, false);
   // The update succeeds with the parent gone, because it touches nothing but the disk's own file.
   EXPECT_THAT(Transfers().back(), HasSubstr("dsName=my%2520ds"));

   /* Without a "uuid" on a 6.7.1 server both encodings fail and the error passes on. */
   sim->Sim().Configure(R"({"about": {"apiVersion": "6.7.1"}})");
   // Both files exist and can be fetched, so it is the missing uuid that makes the read fail here.
   // A new disk spec is asked, as the one above has already answered.
   PutDatastoreFile("web01/web01.tvdk", "ddb.x = 1\n");
   PutDatastoreFile("web01/web01-000001.tvdk", "ddb.y = 2\n");
   EXPECT_EQ(RefusalOf([&] { Disk()->GetDiskDB(false); }), "No uuid detected in ddb");
}

TEST_F(WyvDiskDBTest, UpdateRewritesOnlyTheDisksOwnFile)
{
   std::unique_ptr<DiskSpec> disk = Disk();
   disk->UpdateDiskDB({{"adapterType", "pvscsi"}, {"new", "1"}}, false);
   // The other lines keep their order and the entries follow sorted by key, with the uuid carried
   // over. The parent's longContentID does not appear: the update starts from the child's file and
   // not from the merged map.
   EXPECT_EQ(ReadDatastoreFile("web01/web01-000001.tvdk"),
             "# Disk DescriptorFile\nparentFileNameHint=\"web01.tvdk\"\nddb.adapterType = "
             "\"pvscsi\"\nddb.new = \"1\"\nddb.uuid = \"60 00 C2 9a 11 22 33 44 55 66 77 88 99 aa "
             "bb cc\"\n");
   EXPECT_EQ(ReadDatastoreFile("web01/web01.tvdk"), kParentText);
   // One GET and one PUT: an update without an earlier GetDiskDB call does not read the chain.
   EXPECT_EQ(Transfers().size(), 2u);

   // An empty descriptor is refused, otherwise the upload would leave a file made of ddb lines
   // alone.
   PutDatastoreFile("web01/web01-000001.tvdk", "");
   EXPECT_EQ(RefusalOf([&] { disk->UpdateDiskDB({{"k", "v"}}, false); }),
             "Could not retrieve tvdk file.");

   /* Two drops: the transfer's one resend is dropped too, and the file stays whole. */
   PutDatastoreFile("web01/web01-000001.tvdk", kChildText);
   sim->Sim().Configure(R"({"rules": [{"method": "PUT", "path": "/folder/web01/web01-000001.tvdk",)"
                        R"( "drop": true, "times": 2}]})");
   // Any standard exception will do, since the point is the file afterwards: a dropped upload must
   // not leave it cut short.
   EXPECT_THROW(disk->UpdateDiskDB({{"k", "v"}}, false), std::exception);
   EXPECT_EQ(ReadDatastoreFile("web01/web01-000001.tvdk"), kChildText);

   /* A change that would write other lines is refused before the upload. */
   sim->Mark();
   EXPECT_THROW(disk->UpdateDiskDB({{"k", "v\nddb.uuid = x"}}, false),
                KltSdkClient::KltSdkException);
   // The one transfer is the GET that fetches the current text; the refusal comes before the PUT.
   EXPECT_EQ(Transfers().size(), 1u);
   EXPECT_EQ(ReadDatastoreFile("web01/web01-000001.tvdk"), kChildText);
}

TEST_F(WyvDiskDBTest, UpdateOverNfcIsRefusedWithoutAWrite)
{
   LogLevelScope level(conn->GetLogger(), 6);
   Pendrix::Service::ScopedLogCapture capture;
   // The refusal does not depend on the change, which is a valid one. No GET is sent either, as
   // the empty list of transfers shows.
   EXPECT_EQ(RefusalOf([&] { Disk()->UpdateDiskDB({{"k", "v"}}, true); }),
             "Not supported operation.");
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(std::string("The disk ") + kChild + " DDB won't be updated with NFC"));
   EXPECT_TRUE(Transfers().empty());
}

TEST_F(WyvDiskDBTest, NfcReadsOnlyTheDisksOwnFile)
{
   // The order matters: TLS is set up first, then the daemon starts, because the ticket configured
   // below needs its port and thumbprint. All of it must stand before the disk is read.
   InitNfcTlsOnce();
   GzaTest::NfcServerSim host(GzaTest::NfcServerOptions{.authd = true});
   GzaTest::RunCommand({"mkdir", "-p", host.Root() + "/[my ds] web01"});
   // The 512 bytes are filler. The entries the test expects come from the JSON file of the same
   // name with .ddb added.
   host.WriteFile(kChild, std::string(512, 'c'));
   host.WriteFile(std::string(kChild) + ".ddb", R"({"uuid": "60 00 C2 9a", "cid": "7"})");
   // The parent is present and has an entry of its own, so the missing longContentID means that it
   // was not read, not that it could not be found.
   host.WriteFile("[my ds] web01/web01.tvdk", std::string(512, 'p'));
   host.WriteFile("[my ds] web01/web01.tvdk.ddb", R"({"longContentID": "parent"})");
   sim->Sim().Configure(R"({"nfcTicket": {"host": "127.0.0.1", "service": "nfc", "sessionId": )"
                        R"("ticket-1", "port": )" +
                        std::to_string(host.Port()) + R"(, "sslThumbprint": ")" +
                        host.Sha1Thumbprint() + "\"}}");
   LogLevelScope level(conn->GetLogger(), 6);
   Pendrix::Service::ScopedLogCapture capture;
   std::unique_ptr<DiskSpec> disk = Disk();
   EXPECT_EQ(disk->GetDiskDB(true), (DiskDB{{"cid", "7"}, {"uuid", "60 00 C2 9a"}}));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains(std::string("The disk ") + kChild + " has uuid 60 00 C2 9a"));
   // Collects name and flags of every open the daemon saw. Comparing the whole list shows that the
   // child was opened once and the parent not at all.
   std::vector<std::string> opens;
   for (const GzaTest::NfcServerEvent &e : host.Events()) {
      if (e.type == "NFC_FSSRVR_OPEN") {
         opens.push_back(GzaTest::JsonLineValue(e.line, "name") + " " +
                         GzaTest::JsonLineValue(e.line, "flags"));
      }
   }
   EXPECT_EQ(opens, std::vector<std::string>{std::string(kChild) + " 7"});

   // The reverse of the HTTP case: a map read over NFC also answers a later call without NFC, with
   // no request to the server.
   sim->Mark();
   disk->GetDiskDB(false);
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

} // namespace
} // namespace ControllerTest

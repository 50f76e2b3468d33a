/*
 * Backup information against the management-server simulator: the path members and file
 * lists, a snapshot's disks with a three-file chain, a missing snapshot, a machine that names
 * no directories or files, and the parent rule of the backing kinds.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/snapshotInfo.h"
#include "kltSdkClient/stubs.h"
#include "support/snapshotInventorySim.h"

namespace {

using namespace KltSdkClient::Snapshot;
using Pendrix::MakeRef;
using Pendrix::Ref;
using Zyl::Vm::Device::VirtualDisk;

/*
 * vm-1 names every directory and file list; its snapshot's disk is a sparse disk with two
 * deltas, its current disk a single flat file. vm-2 names none of them and has only a
 * CD-ROM drive.
 */
const char kInventory[] = R"({
  "users": [{"name": "backup", "password": "test-only"}],
  "rootFolder": {"children": [
    {"kind": "datacenter", "id": "dc-1", "name": "DC1",
     "datastoreFolder": {"children": [{"kind": "datastore", "id": "ds-1", "name": "ds1"}]},
     "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "h1",
                                  "datastores": ["ds-1"]}]},
     "vmFolder": {"children": [
       {"kind": "vm", "id": "vm-1", "name": "web", "host": "host-1",
        "files": {"vmPathName": "[ds1] web/web.wyv", "logDirectory": "[ds1] web/logs",
                  "snapshotDirectory": "[ds1] web/snaps", "suspendDirectory": "[ds1] web/susp"},
        "layout": {"configFile": ["[ds1] web/web.nvram", "[ds1] web/web.wyvsd"],
                   "logFile": ["[ds1] web/logs/a.log", "[ds1] web/logs/b.log"]},
        "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
        "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
                   "backing": {"fileName": "[ds1] web/web.tvdk"}}],
        "snapshots": [{"id": "snapshot-1", "name": "nightly",
          "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
            "backing": {"fileName": "[ds1] web/web-000002.tvdk", "kind": "SparseVer2",
              "parent": {"fileName": "[ds1] web/web-000001.tvdk", "kind": "SparseVer2",
                "parent": {"fileName": "[ds1] web/web.tvdk", "kind": "SparseVer2"}}}}]}]},
       {"kind": "vm", "id": "vm-2", "name": "bare", "host": "host-1",
        "files": {"vmPathName": "[ds1] bare/bare.wyv"},
        "devices": [{"_type": "Vm.Device.VirtualCdrom", "key": 3000, "unitNumber": 0}]}]}}]}
})";

// Runs the tests that need a server against one shared simulator. They only read from it, and each
// obtains a new BackupInfo from Create, so no result carries over from one test to another.
class BackupInfoTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      sEnv = std::make_unique<KltSdkClientTest::InventorySim>(kInventory);
   }
   static void TearDownTestSuite() { sEnv.reset(); }

   // Leaving out the snapshot id asks for the machine's current state; giving one asks for the
   // state held by that snapshot.
   static Ref<BackupInfo> Create(const std::string &vmId, const std::string &snapshotId = "")
   {
      const Ref<KltSdkClient::RpcConnection> &conn = sEnv->Conn();
      auto vm = KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(*conn, vmId);
      // Stays null when no id is given, and the null reference is what selects the current state.
      Ref<Ferun::MoRef> snapshot;
      if (!snapshotId.empty()) {
         // The reference is made from type, id and version text, not looked up in the inventory.
         // That lets a test name a snapshot that does not exist.
         snapshot = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Vm::Snapshot>(), snapshotId,
                                     conn->GetStubAdapter()->GetVersionText());
      }
      Ref<BackupInfo> info;
      CreateBackupInfo(conn, vm, snapshot, true, info);
      return info;
   }

   static std::unique_ptr<KltSdkClientTest::InventorySim> sEnv;
};

std::unique_ptr<KltSdkClientTest::InventorySim> BackupInfoTest::sEnv;

// Joins the datastore path and label of each file, so one comparison covers the file, its place in
// the chain and the order of the whole map.
std::vector<std::string> Paths(const DiskMap &map)
{
   std::vector<std::string> paths;
   for (const auto &[record, files] : map) {
      for (const DiskFileEntry &file : files) {
         paths.push_back(file.datastorePath + " " + file.label);
      }
   }
   return paths;
}

TEST_F(BackupInfoTest, CurrentStateGivesPathsFilesAndDisks)
{
   Ref<BackupInfo> info = Create("vm-1");
   EXPECT_EQ(info->configPath, "[ds1] web/web.wyv");
   EXPECT_EQ(info->logDirectory, "[ds1] web/logs");
   EXPECT_EQ(info->snapshotDirectory, "[ds1] web/snaps");
   EXPECT_EQ(info->suspendDirectory, "[ds1] web/susp");
   // The lists keep the order of the inventory's layout. The .wyv file is not among them, as it is
   // reported through configPath.
   EXPECT_EQ(info->configFiles,
             (std::vector<std::string>{"[ds1] web/web.nvram", "[ds1] web/web.wyvsd"}));
   EXPECT_EQ(info->logFiles,
             (std::vector<std::string>{"[ds1] web/logs/a.log", "[ds1] web/logs/b.log"}));
   // No snapshot was asked for, so the member stays null.
   EXPECT_FALSE(info->snapshot);
   EXPECT_EQ(info->vm->GetMoRef()->GetId(), "vm-1");
   // The current disk is a single flat file, while the disk of snapshot-1 has three. A lone P0
   // entry therefore shows that the machine's own configuration was read.
   EXPECT_EQ(Paths(info->disks),
             std::vector<std::string>{"[ds1] web/web.tvdk scsi0-0-0-P0-web.tvdk"});
}

TEST_F(BackupInfoTest, SnapshotListsItsChainNewestFirst)
{
   Ref<BackupInfo> info = Create("vm-1", "snapshot-1");
   ASSERT_TRUE(info->snapshot);
   // The chain starts at the disk's backing and follows its parents: web-000002 is P0, web-000001
   // is P1 and web is P2. All three labels end in the base name web.tvdk, so only the P number
   // tells the files apart.
   EXPECT_EQ(Paths(info->disks), (std::vector<std::string>{
                                    "[ds1] web/web-000002.tvdk scsi0-0-0-P0-web.tvdk",
                                    "[ds1] web/web-000001.tvdk scsi0-0-0-P1-web.tvdk",
                                    "[ds1] web/web.tvdk scsi0-0-0-P2-web.tvdk"}));
   // The snapshot entry in the inventory names no files, yet the machine's configuration path is
   // still reported.
   EXPECT_EQ(info->configPath, "[ds1] web/web.wyv");
}

// The machine exists and has a snapshot, just not this one, so the failure comes from the unknown
// id alone.
TEST_F(BackupInfoTest, MissingSnapshotFails)
{
   try {
      Create("vm-1", "snapshot-999");
      FAIL() << "no failure";
   } catch (const KltSdkClient::KltSdkException &e) {
      EXPECT_EQ(e.GetMessage(), "Specified snapshot does not exist.");
   }
}

// Only vmPathName is given, the one path a machine must have. Absent directories become empty
// texts and absent file lists empty vectors, without an exception. A CD-ROM drive is no disk, so
// the map is empty too.
TEST_F(BackupInfoTest, MachineWithoutDirectoriesOrFilesGivesEmptyMembers)
{
   Ref<BackupInfo> info = Create("vm-2");
   EXPECT_EQ(info->configPath, "[ds1] bare/bare.wyv");
   EXPECT_EQ(info->logDirectory, "");
   EXPECT_EQ(info->suspendDirectory, "");
   EXPECT_EQ(info->snapshotDirectory, "");
   EXPECT_TRUE(info->configFiles.empty());
   EXPECT_TRUE(info->logFiles.empty());
   EXPECT_TRUE(info->disks.empty());
}

// Needs no simulator, because FillFileLayout works on objects built in memory. The two null
// arguments are accepted, so the configuration path is the only required input.
TEST(BackupInfoLayout, NoConfigurationPathFails)
{
   BackupInfo info;
   auto files = MakeRef<Zyl::Vm::FileInfo>();
   EXPECT_THROW(FillFileLayout(files, nullptr, nullptr, info), KltSdkClient::KltSdkException);
   // The same objects are used again after the failure; setting the path is all it takes for the
   // second call to succeed.
   files->SetVmPathName("[ds1] a/a.wyv");
   FillFileLayout(files, nullptr, nullptr, info);
   EXPECT_EQ(info.configPath, "[ds1] a/a.wyv");
}

TEST(BackingChain, ParentRule)
{
   auto flat = MakeRef<VirtualDisk::FlatVer2BackingInfo>();
   flat->SetFileName("[ds1] a/a.tvdk");
   // Three cases give no parent: a flat backing whose parent is unset, a null backing, and a raw
   // disk backing. Accepting null lets a caller walk a chain without testing first.
   EXPECT_FALSE(GetParentBacking(flat));
   EXPECT_FALSE(GetParentBacking(nullptr));
   EXPECT_FALSE(GetParentBacking(MakeRef<VirtualDisk::RawDiskVer2BackingInfo>()));

   auto child = MakeRef<VirtualDisk::FlatVer2BackingInfo>();
   child->SetFileName("[ds1] a/a-000001.tvdk");
   child->SetParent(flat);
   // Compares the pointers, so the result must be the very object that was set as parent and not
   // an equal copy.
   EXPECT_EQ(GetParentBacking(child).get(), flat.get());
   std::vector<std::string> chain;
   // The list begins with the backing passed in and ends with the one that has no parent, here
   // child and then flat.
   GetBackingChain(child, chain);
   EXPECT_EQ(chain, (std::vector<std::string>{"[ds1] a/a-000001.tvdk", "[ds1] a/a.tvdk"}));
}

} // namespace

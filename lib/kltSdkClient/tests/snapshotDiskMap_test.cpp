/*
 * The disk inventory against the management-server simulator: labels of a delta chain, the
 * map order over the adapter kinds, independent disks with and without the mode check, raw
 * mappings with and without a mode, the object-store flag, and disks that are skipped.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/snapshotDiskMap.h"
#include "kltSdkClient/stubs.h"
#include "support/snapshotInventorySim.h"
#include "zyl/zylTypes.h"

namespace {

using namespace KltSdkClient::Snapshot;
using Pendrix::Ref;

/*
 * vm-1: one disk on each adapter kind, a delta over its base on scsi0:1, an independent
 * disk on scsi1:0, a disk on an object-store datastore, a disk whose controller is not in
 * the list, and a CD-ROM drive.
 * vm-2: a raw mapping with a mode. vm-3: a raw mapping without one.
 */
const char kInventory[] = R"({
  "users": [{"name": "backup", "password": "test-only"}],
  "rootFolder": {"children": [
    {"kind": "datacenter", "id": "dc-1", "name": "DC1",
     "datastoreFolder": {"children": [{"kind": "datastore", "id": "ds-1", "name": "ds1"},
                                      {"kind": "datastore", "id": "ds-2", "name": "obj",
                                       "type": "nebb"}]},
     "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "h1",
                                  "datastores": ["ds-1", "ds-2"]}]},
     "vmFolder": {"children": [
       {"kind": "vm", "id": "vm-1", "name": "vm", "host": "host-1",
        "controllers": [{"kind": "nvme", "key": 31000, "bus": 0},
                        {"kind": "scsi", "key": 1001, "bus": 1},
                        {"kind": "sata", "key": 15000, "bus": 0},
                        {"kind": "scsi", "key": 1000, "bus": 0},
                        {"kind": "ide", "key": 200, "bus": 0}],
        "devices": [{"_type": "Vm.Device.VirtualCdrom", "key": 3000, "controllerKey": 200,
                     "unitNumber": 1}],
        "disks": [
          {"key": 2000, "controllerKey": 31000, "unit": 0,
           "backing": {"fileName": "[ds1] vm/nv.tvdk"}},
          {"key": 2001, "controllerKey": 1000, "unit": 1,
           "backing": {"fileName": "[ds1] vm/vm-000001.tvdk", "kind": "SparseVer2",
                       "parent": {"fileName": "[ds1] vm/vm.tvdk", "kind": "SparseVer2"}}},
          {"key": 2002, "controllerKey": 1001, "unit": 0,
           "backing": {"fileName": "[ds1] vm/ind.tvdk",
                       "diskMode": "independent_persistent"}},
          {"key": 2003, "controllerKey": 15000, "unit": 0,
           "backing": {"fileName": "[ds1] vm/sa.tvdk", "thinProvisioned": true}},
          {"key": 2004, "controllerKey": 200, "unit": 0,
           "backing": {"fileName": "[obj] vm/ide.tvdk"}},
          {"key": 2005, "controllerKey": 1000, "unit": 0,
           "backing": {"fileName": "[ds1] vm/first.tvdk", "diskMode": "Persistent"}},
          {"key": 2006, "controllerKey": 9999, "unit": 0,
           "backing": {"fileName": "[ds1] vm/lost.tvdk"}}]},
       {"kind": "vm", "id": "vm-2", "name": "rdm", "host": "host-1",
        "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
        "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
                   "backing": {"fileName": "[ds1] rdm/rdm.tvdk", "kind": "RawDiskMappingVer1",
                               "diskMode": "persistent"}}]},
       {"kind": "vm", "id": "vm-3", "name": "rdm2", "host": "host-1",
        "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
        "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
                   "backing": {"fileName": "[ds1] rdm2/rdm2.tvdk",
                               "kind": "RawDiskMappingVer1"}}]}]}}]}
})";

// Shares one simulator among all tests of the suite. The tests only read the inventory and each
// call of List fills a map of its own, so they can run in any order.
class DiskMapTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      sEnv = std::make_unique<KltSdkClientTest::InventorySim>(kInventory);
   }
   // Resetting here destroys the simulator when the suite ends, not during static destruction at
   // process exit.
   static void TearDownTestSuite() { sEnv.reset(); }

   // Makes a stub for the machine id, reads its configuration through the connection and lists the
   // disks into an empty map. With check set, independent disks are left out and a raw mapping
   // without a mode makes the call throw; the exception passes through to the test.
   static DiskMap List(const std::string &vmId, bool check)
   {
      const Ref<KltSdkClient::RpcConnection> &conn = sEnv->Conn();
      auto vm = KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(*conn, vmId);
      DiskMap map;
      ListVirtualDevices(vm->GetConfig(), conn->GetLogger(), check, map, conn);
      return map;
   }

   /* Every label of the map, in map order. */
   static std::vector<std::string> Labels(const DiskMap &map)
   {
      std::vector<std::string> labels;
      // The outer loop follows the map's key order and the inner one the chain of a disk, newest
      // file first, so a single vector shows both orders.
      for (const auto &[record, files] : map) {
         for (const DiskFileEntry &file : files) {
            labels.push_back(file.label);
         }
      }
      return labels;
   }

   static std::unique_ptr<KltSdkClientTest::InventorySim> sEnv;
};

std::unique_ptr<KltSdkClientTest::InventorySim> DiskMapTest::sEnv;

TEST_F(DiskMapTest, OrdersByAdapterBusUnitAndSkipsIndependentDisksOnlyWhenChecking)
{
   // The map order is IDE, SCSI, SATA, NVMe, then bus, then unit; neither the controller list nor
   // the disk keys give it. On scsi0 the disk with key 2005 (unit 0) precedes key 2001 (unit 1),
   // although the inventory lists it later. The delta disk gives two labels: P0 is vm-000001.tvdk
   // and P1 its base, and both carry the base name vm.tvdk. Disk 2006 has no known controller and
   // so no label, like the CD-ROM drive.
   const std::vector<std::string> checked = {
      "ide0-0-0-P0-ide.tvdk",  "scsi0-0-0-P0-first.tvdk", "scsi0-1-0-P0-vm.tvdk",
      "scsi0-1-0-P1-vm.tvdk", "sata0-0-0-P0-sa.tvdk",    "nvme0-0-0-P0-nv.tvdk"};
   EXPECT_EQ(Labels(List("vm-1", true)), checked);

   std::vector<std::string> unchecked = checked;
   // Four labels come first, one for IDE and three for scsi0, so the disk on scsi1 belongs at
   // index 4, before SATA. Nothing else may change when the check is off.
   unchecked.insert(unchecked.begin() + 4, "scsi1-0-0-P0-ind.tvdk");
   EXPECT_EQ(Labels(List("vm-1", false)), unchecked);
}

TEST_F(DiskMapTest, RecordsAndChainOfADeltaDisk)
{
   DiskMap map = List("vm-1", true);
   // Only adapter, bus and unit are set. That the lookup still finds the entry shows that the
   // controller key and file name, which the stored record also holds, play no part in the map's
   // order.
   DiskRecord key;
   key.adapterType = kAdapterScsi;
   key.busNumber = 0;
   key.unitNumber = 1;
   auto it = map.find(key);
   // An assertion that ends the test is needed here, since the lines below dereference the
   // iterator.
   ASSERT_NE(it, map.end());
   EXPECT_EQ(it->first.controllerKey, 1000);
   EXPECT_EQ(it->first.fileName, "[ds1] vm/vm-000001.tvdk");
   EXPECT_FALSE(it->first.objectStore);
   // The size must be settled first: front() and back() are different files only when the chain
   // has two, and they are undefined on an empty one.
   ASSERT_EQ(it->second.size(), 2u);
   EXPECT_EQ(it->second.front().datastorePath, "[ds1] vm/vm-000001.tvdk");
   EXPECT_EQ(it->second.back().datastorePath, "[ds1] vm/vm.tvdk");
   // The entry also refers to the virtual disk device it came from, here the one with key 2001,
   // not just to its paths.
   EXPECT_EQ(it->second.front().disk->GetKey(), 2001);

   // The IDE disk lies on the object-store datastore; only the flat thin disk is thin.
   EXPECT_TRUE(map.begin()->first.objectStore);
   for (const auto &[record, files] : map) {
      // Disk 2003 is the only one marked thin and the only one on SATA, so comparing with the
      // adapter type demands true for it and false for the other disks.
      EXPECT_EQ(files.front().thinProvisioned, record.adapterType == kAdapterSata)
         << files.front().label;
   }
}

TEST_F(DiskMapTest, RawMappingNeedsAModeWhenChecking)
{
   // A raw mapping is not refused for its kind: with the mode "persistent" it passes the check.
   EXPECT_EQ(Labels(List("vm-2", true)), std::vector<std::string>{"scsi0-0-0-P0-rdm.tvdk"});
   // A try block is used because the message matters as well as the type. FAIL returns from the
   // test, so the unchecked listing below runs only after the expected exception.
   try {
      List("vm-3", true);
      FAIL() << "listed a raw mapping without a mode";
   } catch (const KltSdkClient::KltSdkException &e) {
      // The backing has no diskMode, and the message shows this as an empty pair of quotes.
      EXPECT_EQ(e.GetMessage(), "Disk [ds1] rdm2/rdm2.tvdk has disk mode \"\", which is "
                                "unknown to the backup framework.");
   }
   // The same machine lists normally without the check, so the missing mode alone caused the
   // failure above.
   EXPECT_EQ(Labels(List("vm-3", false)), std::vector<std::string>{"scsi0-0-0-P0-rdm2.tvdk"});
}

// Calls AddDiskEntries directly with a handmade record and a chain of one path, so that malformed
// names can be tried without an inventory that holds them. The disk needs no backing here.
TEST_F(DiskMapTest, ChainPathsThatAreNotDiskFilesFail)
{
   auto disk = Pendrix::MakeRef<Zyl::Vm::Device::VirtualDisk>();
   DiskRecord record;
   record.adapterType = kAdapterScsi;
   record.busNumber = 0;
   record.unitNumber = 0;
   // The first path never closes the bracket around the datastore name, so the message quotes it
   // whole. The second has a valid datastore part but ends in a slash, and its message quotes only
   // what follows that part, vm/.
   const std::pair<std::string, std::string> cases[] = {
      {"[ds1 vm/a.tvdk", "Invalid Kravo disk file name: [ds1 vm/a.tvdk"},
      {"[ds1] vm/", "Path vm/ is a directory name and not a disk file name."},
   };
   for (const auto &[path, message] : cases) {
      DiskMap map;
      try {
         AddDiskEntries(record, {path}, disk, map);
         // ADD_FAILURE records the failure and goes on, so the second path is still tried if the
         // first is accepted.
         ADD_FAILURE() << path;
      } catch (const KltSdkClient::KltSdkException &e) {
         EXPECT_EQ(e.GetMessage(), message);
      }
   }
}

} // namespace

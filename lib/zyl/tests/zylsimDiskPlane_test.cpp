/*
 * The type library reads what the simulator answers for disks: changed areas of machine disks
 * and of first-class disks, the first-class-disk manager of both kinds, hosts' crypto state and
 * crypto managers, datastore mounts and sizes. Every member the simulator sends lands in the
 * generated types, and what the library writes is what the simulator reads.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ferun/ferunFaults.h"
#include "lib/zyl/tests/support/zylsimSession.h"
#include "tools/testsupport/zylsim_process.h"
#include "zyl/zylTypes.h"

namespace {

using Ferun::MoRef;
using Pendrix::MakeRef;
using Pendrix::Ref;

std::string Inventory(const char *apiType)
{
   // The API type is spliced between the quotes without escaping, so it has to be plain text with
   // no quote or backslash.
   return std::string(R"({
  "server": {"apiType": ")") + apiType + R"("},
  "users": [{"name": "u", "password": "p"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "dc-1", "name": "dc",
    "datastoreFolder": {"children": [
      {"kind": "datastore", "id": "ds-1", "name": "ds1", "maxFileSize": 9223372036854775807},
      {"kind": "datastore", "id": "ds-2", "name": "ds2"}]},
    "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01",
      "cryptoState": "prepared", "cryptoSafeAfterReads": 1,
      "datastores": [{"id": "ds-1", "accessible": false}, {"id": "ds-2", "mountInfo": false}]}]},
    "vmFolder": {"children": [
      {"kind": "vm", "id": "vm-1", "name": "vm1", "host": "host-1",
       "disks": [{"key": 2000, "capacityInBytes": 4096,
                  "changedAreas": [{"start": 1024, "length": 2048}],
                  "backing": {"fileName": "[ds1] vm1/vm1.tvdk"}}],
       "snapshots": [{"id": "snapshot-1", "name": "s"}]},
      {"kind": "vApp", "id": "resgroup-v1", "name": "app", "children": [
        {"kind": "vm", "id": "vm-2", "name": "vm2", "host": "host-1"}]}]}}]},
  "firstClassDisks": [{"id": "fcd-1", "name": "d", "datastore": "ds-1",
    "fileName": "[ds1] fcd/d.tvdk", "capacityInMB": 2, "provisioningType": "thin",
    "keyId": {"keyId": "key-1", "providerId": "kms-1"}, "parents": ["[ds1] fcd/base.tvdk"],
    "snapshots": [{"id": "snap-1", "fileName": "[ds1] fcd/base.tvdk", "changeId": "c/1"},
                  {"id": "snap-2"}],
    "attachedVms": [{"vm": "vm-1", "diskKey": 2001}],
    "changedAreas": [{"start": 0, "length": 512}]},
   {"id": "fcd-2", "name": "r", "datastore": "ds-2", "fileName": "[ds2] r.tvdk",
    "rawMapping": {"lunUuid": "02aa", "compatibilityMode": "physicalMode"}}]
})";
}

// Every test runs once for each API type. Unlike a suite-wide simulator, a new process is started
// for each test, so settings made through Configure need no undoing.
class ZylsimDiskPlane : public ::testing::TestWithParam<const char *>,
                        public ZylTest::ZylsimSession {
protected:
   void SetUp() override
   {
      GzaTest::ZylsimOptions options;
      options.inventoryJson = Inventory(GetParam());
      sim = std::make_unique<GzaTest::ZylsimProcess>(options);
      Open(*sim, "u", "p");
   }

   // Compares as std::string because the parameter is a char pointer, for which == would compare
   // addresses.
   bool OnHost() const { return std::string(GetParam()) == "HostAgent"; }

   static Ref<Zyl::Jurm::ID> JurmId(const std::string &text)
   {
      auto id = MakeRef<Zyl::Jurm::ID>();
      id->SetId(text);
      return id;
   }

   std::unique_ptr<GzaTest::ZylsimProcess> sim;
};

TEST_P(ZylsimDiskPlane, MachineDisksDatastoresAndVirtualApplications)
{
   auto vm = Stub<Zyl::VirtualMachine>("vm-1");
   // The changed area covers bytes 1024 to 3072 and the query starts at 2048, so the area is cut
   // to start 2048, length 1024. The length of the answer itself is what remains of the disk: 4096
   // - 2048 = 2048.
   Ref<Zyl::VirtualMachine::DiskChangeInfo> now =
      vm->QueryChangedDiskAreas(nullptr, 2000, 2048, "*");
   EXPECT_EQ(now->GetStartOffset(), 2048);
   EXPECT_EQ(now->GetLength(), 2048);
   ASSERT_TRUE(now->GetChangedArea());
   ASSERT_EQ(now->GetChangedArea()->size(), 1u);
   EXPECT_EQ((*now->GetChangedArea())[0]->GetStart(), 2048);
   EXPECT_EQ((*now->GetChangedArea())[0]->GetLength(), 1024);
   auto snap = Id("snapshot-1", Zyl::Vm::Snapshot::StaticType());
   // From offset 0 the answer spans the whole capacity of 4096 bytes, here asked through a
   // snapshot.
   EXPECT_EQ(vm->QueryChangedDiskAreas(snap, 2000, 0, "x")->GetLength(), 4096);
   // vm-1 has only the disk key 2000, so 2001 is an invalid argument. The refused call is logged
   // all the same, and the null snapshot is left out of its arguments.
   EXPECT_THROW(vm->QueryChangedDiskAreas(nullptr, 2001, 0, "*"),
                Ferun::Fault::InvalidArgument::Exception);
   EXPECT_EQ(sim->Requests().back().arguments, "deviceKey=2001; startOffset=0; changeId=*");

   /* The configuration is held: the device lives only as long as it does. */
   auto config = vm->GetConfig();
   // The cast works on a raw pointer and takes no share in ownership; it gives null if the first
   // device is not a disk.
   auto *disk = Ferun::DynamicCast<Zyl::Vm::Device::VirtualDisk>(
      (*config->GetHardware()->GetDevice())[0].get());
   ASSERT_NE(disk, nullptr);
   // 4096 bytes are 4 KB.
   EXPECT_EQ(disk->GetCapacityInKB(), 4);

   // The largest 64-bit value must arrive exactly; a detour through a double would round it up to
   // 2^63.
   EXPECT_EQ(Stub<Zyl::Datastore>("ds-1")->GetInfo()->GetMaxFileSize(), INT64_MAX);
   auto inApp = Stub<Zyl::VirtualMachine>("vm-2");
   // A machine inside a virtual application has no folder as parent; its container is found only
   // through the separate parentVApp property.
   EXPECT_FALSE(inApp->GetParent());
   ASSERT_TRUE(inApp->GetParentVApp());
   EXPECT_EQ(inApp->GetParentVApp()->GetId(), "resgroup-v1");
   EXPECT_EQ(Ferun::CreateStub<Zyl::VirtualApp>(inApp->GetParentVApp(), adapter)->GetName(), "app");
}

TEST_P(ZylsimDiskPlane, FirstClassDiskManager)
{
   ASSERT_TRUE(content->GetHarbexObjectManager());
   // The stub uses the base type, which holds the operations common to both kinds of manager, so
   // most of the test runs unchanged for a server and a host. The reference itself still tells the
   // actual kind, as checked next.
   auto manager = Ferun::CreateStub<Zyl::Jurm::HarbexObjectManagerBase>(
      content->GetHarbexObjectManager(), adapter);
   EXPECT_EQ(manager->GetManagedType().IsA(Zyl::Jurm::Host::HarbexObjectManager::StaticType()),
             OnHost());
   auto ds1 = Id("ds-1", Zyl::Datastore::StaticType());

   Ref<Zyl::Jurm::HarbexObject> object = manager->RetrieveHarbexObject(JurmId("fcd-1"), ds1);
   ASSERT_TRUE(object && object->GetConfig());
   const auto &config = object->GetConfig();
   EXPECT_EQ(config->GetCapacityInMB(), 2);
   ASSERT_TRUE(config->GetConsumerId());
   EXPECT_EQ(config->GetConsumerId()->size(), 1u);
   // The backing is declared as a base type, and its concrete type depends on the disk: fcd-1 is
   // file-backed, while the rawMapping of fcd-2 below makes it a raw device mapping. A cast to the
   // wrong kind gives null.
   auto *backing = Ferun::DynamicCast<Zyl::Jurm::BaseConfigInfo::DiskFileBackingInfo>(
      config->GetBacking().get());
   ASSERT_NE(backing, nullptr);
   EXPECT_EQ(backing->GetFilePath(), "[ds1] fcd/d.tvdk");
   EXPECT_EQ(backing->GetProvisioningType(), "thin");
   EXPECT_EQ(backing->GetKeyId()->GetKeyId(), "key-1");
   ASSERT_TRUE(backing->GetParent());
   EXPECT_EQ(backing->GetParent()->GetFilePath(), "[ds1] fcd/base.tvdk");
   // The inventory lists a single parent, so the chain ends at base.tvdk.
   EXPECT_FALSE(backing->GetParent()->GetParent());
   // An unknown disk id gives a null object, whereas an unknown snapshot id further down raises
   // NotFound.
   EXPECT_FALSE(manager->RetrieveHarbexObject(JurmId("fcd-9"), ds1));

   auto raw =
      manager->RetrieveHarbexObject(JurmId("fcd-2"), Id("ds-2", Zyl::Datastore::StaticType()));
   auto *rawBacking = Ferun::DynamicCast<Zyl::Jurm::BaseConfigInfo::RawDiskMappingBackingInfo>(
      raw->GetConfig()->GetBacking().get());
   ASSERT_NE(rawBacking, nullptr);
   EXPECT_EQ(rawBacking->GetLunUuid(), "02aa");

   auto info = manager->RetrieveSnapshotInfo(JurmId("fcd-1"), ds1);
   ASSERT_TRUE(info && info->GetSnapshots());
   ASSERT_EQ(info->GetSnapshots()->size(), 2u);
   EXPECT_EQ((*info->GetSnapshots())[1]->GetId()->GetId(), "snap-2");
   auto details = manager->RetrieveSnapshotDetails(JurmId("fcd-1"), ds1, JurmId("snap-1"));
   EXPECT_EQ(details->GetPath(), "[ds1] fcd/base.tvdk");
   EXPECT_EQ(details->GetChangeId(), "c/1");
   details = manager->RetrieveSnapshotDetails(JurmId("fcd-1"), ds1, JurmId("snap-2"));
   // snap-2 has nothing but an id in the inventory, so its details come back without a path
   // instead of with an empty one.
   EXPECT_FALSE(details->GetPath().has_value());
   // Snapshot ids are case-sensitive: "snap-2" exists, "SNAP-2" does not.
   EXPECT_THROW(manager->RetrieveSnapshotDetails(JurmId("fcd-1"), ds1, JurmId("SNAP-2")),
                Zyl::Fault::NotFound::Exception);
   /* Without a snapshot: the disk as it is now. */
   details = manager->RetrieveSnapshotDetails(JurmId("fcd-1"), ds1, nullptr);
   EXPECT_EQ(details->GetPath(), "[ds1] fcd/d.tvdk");
   EXPECT_FALSE(details->GetChangeId().has_value());
   auto areas = manager->QueryChangedDiskAreas(JurmId("fcd-1"), ds1, nullptr, 0, "*");
   // The capacity is given as 2 MB and the answer counts bytes: 2 << 20 is 2097152.
   EXPECT_EQ(areas->GetLength(), 2 << 20);
   EXPECT_EQ(areas->GetChangedArea()->size(), 1u);

   auto flags = MakeRef<Ferun::DataArray<std::string>>(
      std::vector<std::string>{Zyl::Jurm::HARBEXOBJECTCONTROLFLAG_DISABLERELOCATION});
   manager->SetHarbexObjectControlFlags(JurmId("fcd-1"), ds1, flags);
   // Has to be read before the clear call, because back() is the latest request. A nested object
   // is logged in braces and a reference as type and id.
   EXPECT_EQ(sim->Requests().back().arguments,
             "id={id=fcd-1}; datastore=Datastore:ds-1; controlFlags=disableRelocation");
   manager->ClearHarbexObjectControlFlags(JurmId("fcd-1"), ds1, flags);

   // The association query belongs to the manager type used for servers, so it is left out when
   // the simulator acts as a host.
   if (!OnHost()) {
      auto kaltor = Ferun::CreateStub<Zyl::Jurm::Kaltor::HarbexObjectManager>(
         content->GetHarbexObjectManager(), adapter);
      auto spec = MakeRef<Zyl::Jurm::Kaltor::RetrieveHarbexObjSpec>();
      spec->SetId(JurmId("fcd-1"));
      spec->SetDatastore(ds1);
      auto found = kaltor->RetrieveHarbexObjectAssociations(
         MakeRef<Ferun::DataArray<Zyl::Jurm::Kaltor::RetrieveHarbexObjSpec>>(
            std::vector<Ref<Zyl::Jurm::Kaltor::RetrieveHarbexObjSpec>>{spec}));
      ASSERT_TRUE(found);
      ASSERT_EQ(found->size(), 1u);
      const auto &pairs = (*found)[0]->GetVmDiskAssociations();
      ASSERT_TRUE(pairs);
      ASSERT_EQ(pairs->size(), 1u);
      // The association carries the machine's id as a plain string, not as a managed object
      // reference.
      EXPECT_EQ((*pairs)[0]->GetVmId(), "vm-1");
      EXPECT_EQ((*pairs)[0]->GetDiskKey(), 2001);
   }

   sim->Configure(R"({"harbexObjectManager": false})");
   // The content is fetched again because the member filled at login still holds the manager's
   // reference from before the change.
   EXPECT_FALSE(Stub<Zyl::ServiceInstance>("ServiceInstance")
                   ->RetrieveServiceContent()
                   ->GetHarbexObjectManager());
}

TEST_P(ZylsimDiskPlane, HostCryptoAndMounts)
{
   auto host = Stub<Zyl::HostSystem>("host-1");
   EXPECT_EQ(host->GetRuntime()->GetCryptoState(), "prepared");
   // The inventory sets cryptoSafeAfterReads to 1: after this call one read still answers
   // "prepared" and the next one "safe". Each GetRuntime is a read of its own, so caching the
   // result or adding a read in between would shift the sequence.
   host->ConfigureCryptoKey(nullptr);
   EXPECT_EQ(host->GetRuntime()->GetCryptoState(), "prepared");
   EXPECT_EQ(host->GetRuntime()->GetCryptoState(), Zyl::HostSystem::CRYPTOSTATE_SAFE);

   Ref<MoRef> cm = host->GetConfigManager()->GetCryptoManager();
   ASSERT_TRUE(cm);
   auto kms = Ferun::CreateStub<Zyl::Encryption::CryptoManagerHostKMS>(cm, adapter);
   auto key = MakeRef<Zyl::Encryption::CryptoKeyId>();
   key->SetKeyId("key-1");
   auto keys = MakeRef<Ferun::DataArray<Zyl::Encryption::CryptoKeyId>>(
      std::vector<Ref<Zyl::Encryption::CryptoKeyId>>{key});
   // The answer holds one result for each key. With no results configured, the simulator reports
   // success.
   auto pushed = kms->PushKeysWithTag(keys, "Grix-1");
   ASSERT_TRUE(pushed);
   ASSERT_EQ(pushed->size(), 1u);
   EXPECT_TRUE((*pushed)[0]->GetSuccess());
   EXPECT_EQ((*pushed)[0]->GetKeyId()->GetKeyId(), "key-1");
   EXPECT_EQ(sim->Requests().back().arguments, "keys={keyId=key-1}; tag=Grix-1");
   // A key that cannot be removed is reported in its result, with a reason; the call itself does
   // not raise.
   sim->Configure(R"({"cryptoKeyResults": {"remove": {"success": false, "reason": "busy"}}})");
   auto removed = kms->RemoveKeysWithTag(keys, "Grix-1");
   EXPECT_FALSE((*removed)[0]->GetSuccess());
   EXPECT_EQ((*removed)[0]->GetReason(), "busy");
   sim->Configure(R"({"cryptoKeyResults": {"push": []}})");
   auto none = kms->PushKeysWithTag(keys, "Grix-2");
   // Either form is accepted for an empty result list: a null array or an array of size zero.
   EXPECT_TRUE(!none || none->empty());

   auto mounts = Stub<Zyl::Datastore>("ds-1")->GetHost();
   ASSERT_TRUE(mounts);
   ASSERT_EQ(mounts->size(), 1u);
   const auto &mount = (*mounts)[0]->GetMountInfo();
   ASSERT_TRUE(mount);
   // The inventory sets only accessible to false for this mount; mounted is not given and is
   // reported as true.
   EXPECT_EQ(mount->GetMounted(), true);
   EXPECT_EQ(mount->GetAccessible(), false);
   // With mountInfo set to false the host is still listed for ds-2, but its entry carries no mount
   // information.
   EXPECT_FALSE((*Stub<Zyl::Datastore>("ds-2")->GetHost())[0]->GetMountInfo());
}

// OnHost compares with the text "HostAgent", so the two must stay equal; a different value is
// treated as a server.
INSTANTIATE_TEST_SUITE_P(ServerAndHost, ZylsimDiskPlane,
                         ::testing::Values("Morhallen", "HostAgent"));

} // namespace

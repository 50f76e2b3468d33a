/*
 * The hot-add device change of a first-class disk, encoded by the binding runtime and read
 * back by the simulator's data-object converter (support/dataObjectConverter.h), one
 * converter run for the whole table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "controllers/diskSpec.h"
#include "controllers/harbexObjHotAddSpec.h"
#include "controllers/harbexObjectSpecController.h"
#include "controllers/hotAddDiskSpec.h"
#include "support/controllerSim.h"
#include "support/dataObjectConverter.h"

namespace ControllerTest {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::HarbexObjectSpecController;
using YoxRuveDodCommon::Controller::HotAddDiskSpec;

// Disks that differ in what decides the backing: the provisioning type, a raw mapping, an
// encryption key, or a backing type that is neither flat nor raw. fcd-thin states its capacity,
// 2048 MB, so the size conversion can be checked exactly; the others are checked by substrings
// that leave the capacity out.
constexpr char kDisks[] = R"({
  "server": {"apiType": "Morhallen"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "datacenter-1", "name": "DC",
    "datastoreFolder": {"children": [{"kind": "datastore", "id": "datastore-1", "name": "ds1"}]},
    "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01.zyl.local",
                                 "datastores": ["datastore-1"]}]}}]},
  "firstClassDisks": [
    {"id": "fcd-thin", "name": "t", "datastore": "datastore-1", "fileName": "[ds1] fcd/t.tvdk",
     "capacityInMB": 2048, "provisioningType": "thin"},
    {"id": "fcd-eager", "name": "e", "datastore": "datastore-1", "fileName": "[ds1] fcd/e.tvdk",
     "provisioningType": "eagerZeroedThick"},
    {"id": "fcd-lazy", "name": "l", "datastore": "datastore-1", "fileName": "[ds1] fcd/l.tvdk",
     "provisioningType": "lazyZeroedThick"},
    {"id": "fcd-raw", "name": "r", "datastore": "datastore-1", "fileName": "[ds1] fcd/r.tvdk",
     "rawMapping": {"lunUuid": "lun-0123", "compatibilityMode": "physicalMode"}},
    {"id": "fcd-enc", "name": "k", "datastore": "datastore-1", "fileName": "[ds1] fcd/k.tvdk",
     "keyId": {"keyId": "key-a1", "providerId": "kms-1"}},
    {"id": "fcd-plain", "name": "p", "datastore": "datastore-1", "fileName": "[ds1] fcd/p.tvdk",
     "backingType": "Jurm.BaseConfigInfo.FileBackingInfo"}]
})";

// HotAdd builds a spec from a disk id and Appended turns it into the encoded device change. A test
// that needs JSON then passes the encodings to Convert; the setter test reads the XML directly.
class HarbexHotAddTest : public ControllerTest {
protected:
   static void SetUpTestSuite() { sim = new ControllerSim(kDisks); }

   /* The disk's hot-add spec; the controllers are kept for the disk specs' sake. */
   std::unique_ptr<HotAddDiskSpec> HotAdd(const char *id, bool readOnly, int32_t operation = 0,
                                          Pendrix::Ref<Zyl::Vm::Device::VirtualDevice> device =
                                             nullptr)
   {
      // Value initialisation zeroes the fields not set here, so the controller never reads an
      // indeterminate one.
      YoxRuveDodSpec spec{};
      spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
      spec.u.harbexObject = {id, "datastore-1", nullptr};
      mControllers.push_back(
         std::make_unique<HarbexObjectSpecController>(spec, conn.get(), nullptr));
      mControllers.back()->CreateDiskSpec(mDisk, "", readOnly, nullptr);
      std::unique_ptr<HotAddDiskSpec> hotAdd;
      // The fixed 1000 and 3 come back in the encoded change as controllerKey and unitNumber. The
      // operation is a number here and a word there: 0 reads back as add, 1 as remove and 2 as
      // edit.
      mDisk->CreateHotAddDiskSpec(hotAdd, device, 1000, 3, operation);
      return hotAdd;
   }

   /* The device change the spec hands over. */
   std::string Appended(HotAddDiskSpec &hotAdd)
   {
      Ferun::DataArray<Zyl::Vm::Device::VirtualDeviceSpec> changes;
      EXPECT_TRUE(hotAdd.AppendToConfigSpec(changes));
      // A spec hands its change over once: the second call must return false and add nothing,
      // which the size check below confirms. Any other count yields an empty string, so the
      // caller's comparison fails as well.
      EXPECT_FALSE(hotAdd.AppendToConfigSpec(changes));
      return changes.size() == 1 ? Encoded(changes[0]) : "";
   }

   // Declared before mDisk because members are destroyed in reverse order: the last disk spec goes
   // while its controller still exists. The vector grows with each HotAdd call, so an earlier
   // controller is not destroyed by a later call.
   std::vector<std::unique_ptr<HarbexObjectSpecController>> mControllers;
   std::unique_ptr<DiskSpec> mDisk;
};

// The opening of the flat backing up to the comma after the file name, so the expected text can go
// on with the disk mode.
constexpr char kThin[] =
   R"({"_type":"Vm.Device.VirtualDisk.FlatVer2BackingInfo","fileName":"[ds1] fcd/t.tvdk",)";

TEST_F(HarbexHotAddTest, DeviceChangesReadBackByTheConverter)
{
   // Key 2001 and 64 KB match nothing that fcd-thin would produce by itself, so finding them in
   // the output proves that the values came from the template.
   auto templateDisk = Pendrix::MakeRef<Zyl::Vm::Device::VirtualDisk>();
   templateDisk->SetKey(2001);
   templateDisk->SetCapacityInKB(64);
   std::map<std::string, std::string> xml;
   // The spec returned by HotAdd is a temporary that lives until the end of the statement, long
   // enough for Appended to take its change as text.
   xml["thinWritable"] = Appended(*HotAdd("fcd-thin", false));
   xml["thinReadOnly"] = Appended(*HotAdd("fcd-thin", true));
   xml["eager"] = Appended(*HotAdd("fcd-eager", false));
   xml["lazy"] = Appended(*HotAdd("fcd-lazy", false));
   xml["raw"] = Appended(*HotAdd("fcd-raw", true));
   xml["encrypted"] = Appended(*HotAdd("fcd-enc", false));
   xml["removeWithoutTemplate"] = Appended(*HotAdd("fcd-thin", false, 1));
   xml["editWithTemplate"] = Appended(*HotAdd("fcd-thin", false, 2, templateDisk));
   // Convert takes the whole map at once and its result is looked up by the same names, so a new
   // case needs one entry above and one check below.
   std::map<std::string, std::string> json = Convert(xml);

   // The one add compared in full, so an extra, missing or reordered member fails here. Without a
   // template the device gets key -1, and the 2048 MB of the inventory become 2048 * 1024 =
   // 2097152 KB.
   EXPECT_EQ(json["thinWritable"],
             std::string(R"({"_type":"Vm.Device.VirtualDeviceSpec","operation":"add",)") +
                R"("device":{"_type":"Vm.Device.VirtualDisk","key":-1,"backing":)" + kThin +
                R"("diskMode":"independent_persistent","thinProvisioned":true,)"
                R"("eagerlyScrub":false},"controllerKey":1000,"unitNumber":3,)"
                R"("capacityInKB":2097152}})");
   // Read-only access changes the disk mode from independent_persistent to
   // independent_nonpersistent and leaves the provisioning flags alone.
   EXPECT_THAT(json["thinReadOnly"], HasSubstr(R"("diskMode":"independent_nonpersistent",)"
                                               R"("thinProvisioned":true,"eagerlyScrub":false)"));
   // Two flags carry three provisioning types: thin is true/false, eager zeroed is false/true and
   // lazy zeroed is false/false.
   EXPECT_THAT(json["eager"], HasSubstr(R"("thinProvisioned":false,"eagerlyScrub":true)"));
   EXPECT_THAT(json["lazy"], HasSubstr(R"("thinProvisioned":false,"eagerlyScrub":false)"));
   // A raw mapping gets its own backing type with the LUN and compatibility mode. The closing
   // brace right after diskMode shows that the flat backing's provisioning flags are not sent.
   EXPECT_THAT(json["raw"],
               HasSubstr(R"({"_type":"Vm.Device.VirtualDisk.RawDiskMappingVer1BackingInfo",)"
                         R"("fileName":"[ds1] fcd/r.tvdk","lunUuid":"lun-0123",)"
                         R"("compatibilityMode":"physicalMode",)"
                         R"("diskMode":"independent_nonpersistent"})"));
   // The key travels in a backing spec of the device change, not in the disk's own backing. The
   // provider is nested as an object with an id, although the inventory gives it as a plain
   // string.
   EXPECT_THAT(json["encrypted"],
               HasSubstr(R"("backing":{"_type":"Vm.Device.VirtualDeviceSpec.BackingSpec",)"
                         R"("crypto":{"_type":"Encryption.CryptoSpecRegister","cryptoKeyId":)"
                         R"({"_type":"Encryption.CryptoKeyId","keyId":"key-a1","providerId":)"
                         R"({"_type":"Encryption.KeyProviderId","id":"kms-1"}}}})"));
   // A disk without a key must not get an empty backing spec; the streamed name tells which case
   // failed.
   for (const char *name : {"thinWritable", "thinReadOnly", "eager", "lazy", "raw"}) {
      EXPECT_THAT(json[name], Not(HasSubstr("BackingSpec"))) << name;
   }
   // A removal without a template carries no device at all, although the disk's file and capacity
   // are known.
   EXPECT_EQ(json["removeWithoutTemplate"],
             R"({"_type":"Vm.Device.VirtualDeviceSpec","operation":"remove"})");
   // With a template the edit sends the template's key and capacity of 64 KB, not the disk's
   // 2097152 KB, and adds no backing, controller key or unit number.
   EXPECT_EQ(json["editWithTemplate"],
             R"({"_type":"Vm.Device.VirtualDeviceSpec","operation":"edit","device":)"
             R"({"_type":"Vm.Device.VirtualDisk","key":2001,"capacityInKB":64}})");
}

TEST_F(HarbexHotAddTest, SettersChangeOnlyTheHeldDevice)
{
   auto templateDisk = Pendrix::MakeRef<Zyl::Vm::Device::VirtualDisk>();
   templateDisk->SetKey(2001);
   std::unique_ptr<HotAddDiskSpec> edit = HotAdd("fcd-thin", false, 2, templateDisk);
   edit->SetDeviceKey(7);
   edit->SetControllerKey(200);
   edit->SetUnitNumber(9);
   // Checked before the change is encoded: if the setters wrote through the shared reference, the
   // caller's disk would already have key 7.
   EXPECT_EQ(templateDisk->GetKey(), 2001) << "the spec works on its own copy";
   std::string encoded = Appended(*edit);
   EXPECT_THAT(encoded, AllOf(HasSubstr("<key>7</key>"), HasSubstr("<controllerKey>200<"),
                              HasSubstr("<unitNumber>9<")));
   // A setter must stay harmless after the change has been handed over, and the operation and disk
   // path must still be readable.
   edit->SetDeviceKey(8);
   EXPECT_EQ(edit->GetOperation(), 2);
   EXPECT_EQ(edit->GetDiskPath(), "[ds1] fcd/t.tvdk");

   // This spec holds no device because it is a removal without a template. The setters then have
   // nothing to change, and the exact encoding below shows that they do not create a device
   // either.
   std::unique_ptr<HotAddDiskSpec> remove = HotAdd("fcd-thin", false, 1);
   remove->SetDeviceKey(7);
   remove->SetControllerKey(200);
   remove->SetUnitNumber(9);
   EXPECT_EQ(Appended(*remove),
             R"(<deviceChange xsi:type="Vm.Device.VirtualDeviceSpec"><operation>remove</operation>)"
             "</deviceChange>");
}

TEST_F(HarbexHotAddTest, ABackingOfNeitherKindIsRefused)
{
   // The backing is examined while the hot-add spec is being created, so an unsupported kind is
   // refused before any change can be appended.
   EXPECT_EQ(RefusalOf([&] { HotAdd("fcd-plain", false); }),
             "Cannot hot-add a first-class disk backed by Jurm.BaseConfigInfo.FileBackingInfo");
   // A removal sends no backing, so the same disk passes; RefusalOf reports a call that did not
   // throw as "no exception".
   EXPECT_EQ(RefusalOf([&] { HotAdd("fcd-plain", false, 1); }), "no exception");
}

} // namespace
} // namespace ControllerTest

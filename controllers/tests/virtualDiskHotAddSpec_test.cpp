/*
 * The hot-add device change of a virtual machine's disk: each change is encoded by the
 * binding runtime as it would be sent and read back by the simulator's data-object
 * converter (tools/zylsim/dataobject.py, a decoder of its own), one converter run for the
 * whole table. Inventory: support/wyvInventory.h.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "controllers/hotAddDiskSpec.h"
#include "controllers/specControllerRegistry.h"
#include "controllers/virtualDiskHotAddSpec.h"
#include "controllers/wyvDiskSpec.h"
#include "ferun/codec.h"
#include "ferun/xmlWriter.h"
#include "kltSdkClient/snapshotDiskMap.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "support/dataObjectConverter.h"
#include "support/wyvInventory.h"
#include "tools/testsupport/server_process.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::HotAddDiskSpec;
using YoxRuveDodCommon::Controller::SpecController;
using YoxRuveDodCommon::Controller::VirtualDiskHotAddSpec;
using YoxRuveDodCommon::Controller::WyvDiskSpec;
using Zyl::Vm::Device::VirtualDeviceSpec;
using Zyl::Vm::Device::VirtualDisk;

// Matched as one run of text, so the order of the fields counts as well as their values. Adds and
// edits alike must carry it.
constexpr char kConnectInfo[] =
   R"("connectable":{"_type":"Vm.Device.VirtualDevice.ConnectInfo","startConnected":true,)"
   R"("allowGuestControl":false,"connected":true})";

// Change is the usual path through this fixture: Disk gets the spec from the vm-42 controller,
// CreateHotAddDiskSpec builds the hot-add from it, and Take pulls out the finished device change.
// Tests that need the disk or a template of their own call the steps singly.
class HotAddSpecTest : public WyvTest {
protected:
   void SetUp() override
   {
      ControllerTest::SetUp();
      controller = VmController("moref=vm-42");
   }

   // A missing disk is recorded as a failure and the null pointer is still returned, because the
   // fatal ASSERT macros cannot be used in a function that returns a value.
   std::unique_ptr<DiskSpec> Disk(const std::string &path, bool readOnly)
   {
      std::unique_ptr<DiskSpec> disk;
      controller->CreateDiskSpec(disk, path, readOnly, nullptr);
      EXPECT_TRUE(disk) << path;
      return disk;
   }

   /* The one device change of a hot-add spec. */
   static Ref<VirtualDeviceSpec> Take(HotAddDiskSpec &hotAdd)
   {
      Ferun::DataArray<VirtualDeviceSpec> changes;
      // A hot-add spec hands its change on once. The second call must return false and append
      // nothing, which the size of 1 confirms; the empty check below keeps a failed first call
      // from indexing an empty array.
      EXPECT_TRUE(hotAdd.AppendToConfigSpec(changes));
      EXPECT_FALSE(hotAdd.AppendToConfigSpec(changes));
      EXPECT_EQ(changes.size(), 1u);
      return changes.empty() ? nullptr : changes[0];
   }

   // Operation 0 is an add and 2 an edit, as the converted text shows. The defaults put the disk
   // on SCSI controller 1000 at unit 3. No template is passed, so the change is built from the
   // disk's own device.
   Ref<VirtualDeviceSpec> Change(const std::string &path, bool readOnly, int32_t operation,
                                 int32_t controllerKey = 1000, int32_t unit = 3)
   {
      std::unique_ptr<HotAddDiskSpec> hotAdd;
      Disk(path, readOnly)->CreateHotAddDiskSpec(hotAdd, nullptr, controllerKey, unit, operation);
      EXPECT_EQ(hotAdd->GetOperation(), operation);
      EXPECT_EQ(hotAdd->GetDiskPath(), path);
      return Take(*hotAdd);
   }

   std::unique_ptr<SpecController> controller;
};

TEST_F(HotAddSpecTest, DeviceChangesAsTheServerWouldReadThem)
{
   // The names tie each change to its converted text. The cases vary the backing kind, read-only
   // against writable, add against edit, and the controller, since these decide the disk mode, the
   // device key and the crypto part.
   std::map<std::string, std::string> xml = {
      {"flatReadOnlyAdd", Encoded(Change("[my ds] web01/big.tvdk", true, 0))},
      {"seSparseReadOnlyAdd", Encoded(Change("[my ds] web01/se.tvdk", true, 0))},
      {"sparseWritableAdd", Encoded(Change("[my ds] web01/web01-000001.tvdk", false, 0, 15000, 1))},
      {"editKeepsKeyAndMode", Encoded(Change("[my ds] web01/web01-000001.tvdk", true, 2))},
      {"encryptedAdd", Encoded(Change("[my ds] web01/secret.tvdk", false, 0))},
      {"encryptedEdit", Encoded(Change("[my ds] web01/secret.tvdk", true, 2))},
   };
   std::map<std::string, std::string> json = Convert(xml);
   // This has to be fatal: the lookups by name below would insert an empty text for a missing
   // entry, and a check that something is absent would then pass on nothing.
   ASSERT_EQ(json.size(), xml.size());
   for (const auto &[name, text] : json) {
      SCOPED_TRACE(name + ": " + text);
      EXPECT_THAT(text, HasSubstr(kConnectInfo));
      for (const char *gone : {"deviceInfo", "shares", "storageIOAllocation"}) {
         EXPECT_THAT(text, Not(HasSubstr(gone)));
      }
      /* The disk's own UUID goes; a parent's stays, it names another file. */
      EXPECT_THAT(text.substr(0, text.find("\"parent\"")), Not(HasSubstr("\"uuid\"")));
   }
   // A new disk gets a negative temporary key that fits -(controller key + 100 + unit): 1000 + 100
   // + 3 gives -1103 here, and 15000 + 100 + 1 gives the -15101 of the SATA case.
   EXPECT_THAT(json["flatReadOnlyAdd"],
               HasSubstr(R"({"_type":"Vm.Device.VirtualDeviceSpec","operation":"add",)"
                         R"("device":{"_type":"Vm.Device.VirtualDisk","key":-1103,)"));
   // The read-only flat disk is mounted so that writes are dropped. The mode depends on the
   // backing kind as well: the read-only SeSparse disk below stays persistent.
   EXPECT_THAT(json["flatReadOnlyAdd"], HasSubstr(R"("diskMode":"independent_nonpersistent")"));
   EXPECT_THAT(json["flatReadOnlyAdd"], HasSubstr(R"("controllerKey":1000,"unitNumber":3)"));
   EXPECT_THAT(json["seSparseReadOnlyAdd"],
               HasSubstr(R"("_type":"Vm.Device.VirtualDisk.SeSparseBackingInfo")"));
   EXPECT_THAT(json["seSparseReadOnlyAdd"], HasSubstr(R"("diskMode":"persistent")"));
   EXPECT_THAT(json["sparseWritableAdd"], HasSubstr(R"("key":-15101,)"));
   EXPECT_THAT(json["sparseWritableAdd"], HasSubstr(R"("diskMode":"persistent")"));
   // An edit addresses a device the machine already has, so it keeps the real key 2000 instead of
   // a temporary one, and its mode stays persistent although the disk was opened read-only.
   EXPECT_THAT(json["editKeepsKeyAndMode"], HasSubstr(R"("operation":"edit",)"));
   EXPECT_THAT(json["editKeepsKeyAndMode"], HasSubstr(R"("key":2000,)"));
   EXPECT_THAT(json["editKeepsKeyAndMode"], HasSubstr(R"("diskMode":"persistent")"));
   EXPECT_THAT(json["encryptedAdd"],
               HasSubstr(R"("backing":{"_type":"Vm.Device.VirtualDeviceSpec.BackingSpec",)"
                         R"("crypto":{"_type":"Encryption.CryptoSpecRegister","cryptoKeyId":)"
                         R"({"_type":"Encryption.CryptoKeyId","keyId":1234,)"));
   EXPECT_THAT(json["encryptedEdit"], Not(HasSubstr("CryptoSpecRegister")));
   /* The disk keeps its own key id; only the add registers it. */
   EXPECT_THAT(json["encryptedEdit"], HasSubstr(R"("keyId":{"_type":"Encryption.CryptoKeyId")"));
}

TEST_F(HotAddSpecTest, ChangeNeverEditsTheKeptBackingsOrTheTemplate)
{
   const std::string path = "[my ds] web01/web01-000001.tvdk";
   std::unique_ptr<DiskSpec> disk = Disk(path, true);
   // The cast to a reference throws std::bad_cast if the controller made another kind of spec, so
   // the test stops here rather than working on a null pointer.
   auto &wyv = dynamic_cast<WyvDiskSpec &>(*disk);
   // The template gets a copied backing of its own, so the loop below can tell an edit of the
   // template's backing from an edit of the disk's.
   Ref<Zyl::Vm::Device::VirtualDevice> templ = wyv.GetDevice()->Clone();
   templ->SetBacking(Ferun::DynamicCast<Zyl::Vm::Device::VirtualDevice::BackingInfo>(
      wyv.GetBacking()->CloneObject()));

   std::unique_ptr<HotAddDiskSpec> own;
   // Two sources are tried: with a null template the change comes from the disk's own device, with
   // the second call from the template. Both specs are built before anything is compared.
   disk->CreateHotAddDiskSpec(own, nullptr, 1000, 3, 0);
   std::unique_ptr<HotAddDiskSpec> fromTemplate;
   disk->CreateHotAddDiskSpec(fromTemplate, templ, 1000, 4, 0);
   // Shows that the change really was edited, with a new mode and no UUID. Without this the
   // untouched originals below would prove nothing.
   auto changed =
      Ferun::DynamicCast<VirtualDisk::SparseVer2BackingInfo>(Take(*own)->GetDevice()->GetBacking());
   ASSERT_TRUE(changed);
   EXPECT_EQ(changed->GetDiskMode(), "independent_nonpersistent");
   EXPECT_FALSE(changed->GetUuid());

   // A second spec for the same path would show an edit that reached a backing the controller
   // keeps and hands out again.
   std::unique_ptr<DiskSpec> again = Disk(path, true);
   for (const Ref<Zyl::Vm::Device::VirtualDevice::BackingInfo> &kept :
        {Ref<Zyl::Vm::Device::VirtualDevice::BackingInfo>(wyv.GetBacking()),
         Ref<Zyl::Vm::Device::VirtualDevice::BackingInfo>(
            dynamic_cast<WyvDiskSpec &>(*again).GetBacking()),
         templ->GetBacking()}) {
      auto backing = Ferun::DynamicCast<VirtualDisk::SparseVer2BackingInfo>(kept);
      ASSERT_TRUE(backing);
      EXPECT_EQ(backing->GetDiskMode(), "persistent");
      EXPECT_EQ(backing->GetUuid().value_or(""), "60 00 C2 9a 11 22 33 44-55 66 77 88 99 aa bb cc");
   }
   // The template keeps the real key, not a temporary negative one, and still has the same connect
   // info as the disk's device, so the change set its own elsewhere.
   EXPECT_EQ(templ->GetKey(), 2000);
   EXPECT_TRUE(templ->GetConnectable() == wyv.GetDevice()->GetConnectable());
}

TEST_F(HotAddSpecTest, LogLinesSettersAndAHandedOnChange)
{
   // The level and the capture must be in place before the hot-add spec is built, since its
   // constructor writes the lines checked here.
   LogLevelScope level(conn->GetLogger(), 6);
   Pendrix::Service::ScopedLogCapture capture;
   std::unique_ptr<DiskSpec> disk = Disk("[my ds] web01/secret.tvdk", true);
   auto &wyv = dynamic_cast<WyvDiskSpec &>(*disk);
   // The constructor is called directly further down, so the device is prepared by hand: a clone
   // with a copied backing leaves the disk's own objects alone.
   Ref<Zyl::Vm::Device::VirtualDevice> device = wyv.GetDevice()->Clone();
   device->SetBacking(Ferun::DynamicCast<Zyl::Vm::Device::VirtualDevice::BackingInfo>(
      wyv.GetBacking()->CloneObject()));
   VirtualDiskHotAddSpec hotAdd(conn.get(), device, "", 1000, 3, 0, true);
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("Building device spec for disk <empty>, controllerKey = 1000, target = 3 "
                        "(op = 0)"));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("YoxRuveDodCommon::Controller::VirtualDiskHotAddSpec::"
                        "VirtualDiskHotAddSpec: the mounting disk is encrypted."));
   EXPECT_EQ(hotAdd.GetDiskPath(), "");

   // Three different numbers, so that a setter writing to the wrong field shows. They take effect
   // because the change has not been handed on yet.
   hotAdd.SetControllerKey(7);
   hotAdd.SetUnitNumber(8);
   hotAdd.SetDeviceKey(9);
   Ref<VirtualDeviceSpec> change = Take(hotAdd);
   ASSERT_TRUE(change);
   EXPECT_EQ(change->GetDevice()->GetControllerKey(), 7);
   EXPECT_EQ(change->GetDevice()->GetUnitNumber(), 8);
   EXPECT_EQ(change->GetDevice()->GetKey(), 9);
   /* Once handed on, the setters have nothing to change. */
   hotAdd.SetControllerKey(1);
   hotAdd.SetUnitNumber(1);
   hotAdd.SetDeviceKey(1);
   // The test still holds the change by reference. A hot-add spec that kept its own reference
   // after handing it on would have turned this 9 into 1.
   EXPECT_EQ(change->GetDevice()->GetKey(), 9);
}

} // namespace
} // namespace ControllerTest

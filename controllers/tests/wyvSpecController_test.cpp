/*
 * The virtual-machine spec controller against the simulator (inventory: support/wyvInventory.h).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controllers/specControllerRegistry.h"
#include "controllers/wyvDiskSpec.h"
#include "controllers/wyvSpecController.h"
#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "support/wyvInventory.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;
using ::testing::Contains;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::SpecController;
using YoxRuveDodCommon::Controller::WyvDiskSpec;
using YoxRuveDodCommon::Controller::WyvSpecController;

class WyvControllerTest : public WyvTest {
protected:
   // The cast is to a reference, so a disk of another type throws std::bad_cast and fails the
   // test. It dereferences the pointer, so callers assert that the disk is set first.
   static WyvDiskSpec &Wyv(const std::unique_ptr<DiskSpec> &disk)
   {
      return dynamic_cast<WyvDiskSpec &>(*disk);
   }
};

TEST_F(WyvControllerTest, FindsTheMachineAndAnswersItsIdentity)
{
   // Log level and capture are in place before the controller is built, because the "Found vm"
   // line checked below is logged during that construction.
   LogLevelScope level(conn->GetLogger(), 7);
   Pendrix::Service::ScopedLogCapture capture;
   std::string text = "moref=vm-42";
   std::unique_ptr<SpecController> controller = VmController(text.c_str());
   // Overwrites the buffer the controller was built from. GetSpec must still answer "moref=vm-42"
   // further down, so the controller has to keep its own copy of the text.
   text = "changed";
   ASSERT_TRUE(controller);
   EXPECT_THAT(capture->GetLines("zylaccess"), Contains("Found vm moref=vm-42"));
   EXPECT_EQ(controller->GetObjectId(), "42104c3a-6b9e-1d5f-8a2c-0e7b3d9f6a11");
   // The unique key is the object id, a dash and the machine's MoRef id, here "vm-42".
   EXPECT_EQ(controller->GetUniqueKey(), "42104c3a-6b9e-1d5f-8a2c-0e7b3d9f6a11-vm-42");
   EXPECT_EQ(controller->GetSnapshotId(), "");
   EXPECT_FALSE(controller->CanUseAdvancedTransports());
   EXPECT_EQ(controller->GetSpecType(), YOXRUVEDOD_SPEC_VM);
   EXPECT_STREQ(controller->GetSpec()->u.vm.vmSpec, "moref=vm-42");
   EXPECT_EQ(controller->GetSpec()->specType, YOXRUVEDOD_SPEC_VM);
   EXPECT_EQ(controller->GetVmUuids(),
             std::vector<std::string>{"50127e3b-9c2d-4a8f-b1e6-7d3c0a5f2b94"});
}

TEST_F(WyvControllerTest, SpecifiersThatFindNoMachine)
{
   // Each message shows how far the specifier got. Where it is split, the first "=" is printed as
   // ":", so "a=b=c" reads "a:b=c" and "moref=vm-404" reads "moref:vm-404". Text without any "="
   // is refused whole as a bad MoRef, even "moref:vm-42".
   struct Case {
      const char *specifier;
      const char *message;
   } cases[] = {
      {"a=b=c", "Invalid search specifier: a:b=c"},
      {"vm-42", "Invalid VM MoRef: vm-42"},
      {"moref:vm-42", "Invalid VM MoRef: moref:vm-42"},
      {"moref=vm-404", "Could not find virtual machine specified by moref:vm-404"},
      {nullptr, "Invalid spec"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(RefusalOf([&] { VmController(c.specifier); }), c.message)
         << (c.specifier ? c.specifier : "(null)");
   }
}

TEST_F(WyvControllerTest, SnapshotsAtConstructionAndPerDisk)
{
   // Naming a snapshot the machine has is what turns the advanced transports on; the same machine
   // without one answers false in the identity test.
   std::unique_ptr<SpecController> at = VmController("moref=vm-42", "snapshot-101");
   EXPECT_TRUE(at->CanUseAdvancedTransports());
   EXPECT_EQ(at->GetSnapshotId(), "snapshot-101");
   /* At the snapshot the disk is its flat file alone. */
   EXPECT_TRUE(at->ContainsDisk("[my ds] web01/web01.tvdk"));
   EXPECT_FALSE(at->ContainsDisk("[my ds] web01/web01-000001.tvdk"));

   // Starts after the first controller is built, so that the warnings counted below come from the
   // second one alone.
   Pendrix::Service::ScopedLogCapture capture;
   // An unknown snapshot is not refused here: the controller is built as if none had been named,
   // with an empty snapshot id, no advanced transports and one warning.
   std::unique_ptr<SpecController> unknown = VmController("moref=vm-42", "snapshot-999");
   EXPECT_FALSE(unknown->CanUseAdvancedTransports());
   EXPECT_EQ(unknown->GetSnapshotId(), "");
   std::vector<std::string> warnings;
   for (const auto &record : capture->GetRecords()) {
      // Keeps records of level 4 and below. The exact comparison that follows then fails on an
      // extra record of those levels as well as on a missing one.
      if (record.level <= 4) {
         warnings.push_back(record.text);
      }
   }
   EXPECT_EQ(warnings, std::vector<std::string>{"Can't find the snapshot snapshot-999"});
   // With the snapshot dropped, the search is back on the machine's present disk chain, so the
   // file that was absent at snapshot-101 is found again.
   EXPECT_TRUE(unknown->ContainsDisk("[my ds] web01/web01-000001.tvdk"));

   std::unique_ptr<DiskSpec> disk;
   // Unlike at construction, a snapshot that is not the machine's own is an error when it is given
   // for a single disk, and the output pointer stays empty.
   EXPECT_EQ(RefusalOf([&] {
                unknown->CreateDiskSpec(disk, "[my ds] web01/web01.tvdk", true,
                                        SnapshotRef("snapshot-201"));
             }),
             "Snapshot with MoRef \"snapshot-201\" does not belong to Virtual Machine with "
             "MoRef \"vm-42\".");
   EXPECT_FALSE(disk);
   // A snapshot given per disk works on a controller that has none itself, and the earlier refusal
   // leaves the controller usable.
   unknown->CreateDiskSpec(disk, "[my ds] web01/web01.tvdk", true, SnapshotRef("snapshot-101"));
   ASSERT_TRUE(disk);
   EXPECT_EQ(Wyv(disk).GetSnapshot()->GetId(), "snapshot-101");
   EXPECT_EQ(disk->GetChangeId(), "cid-flat/1");
}

TEST_F(WyvControllerTest, DiskSearchWalksTheChainExactly)
{
   std::unique_ptr<SpecController> controller = VmController("moref=vm-42");
   std::unique_ptr<DiskSpec> disk;
   controller->CreateDiskSpec(disk, "[my ds] web01/web01-000001.tvdk", false, nullptr);
   ASSERT_TRUE(disk);
   EXPECT_EQ(Wyv(disk).GetBacking()->GetFileName(), "[my ds] web01/web01-000001.tvdk");
   EXPECT_EQ(Wyv(disk).GetDiskRecord().controllerKey, 1000);

   /* The shared parent: disk 2008 (SATA) is listed first, disk 2000 (SCSI) sorts first. */
   controller->CreateDiskSpec(disk, "[my ds] web01/web01.tvdk", false, nullptr);
   ASSERT_TRUE(disk);
   EXPECT_EQ(Wyv(disk).GetBacking()->GetFileName(), "[my ds] web01/web01.tvdk");
   // Both disks share this file, so the file name cannot tell which of them was picked; the
   // adapter type can.
   EXPECT_EQ(Wyv(disk).GetDiskRecord().adapterType, 2);
   EXPECT_EQ(disk->GetChangeId(), "cid-flat/1");
   EXPECT_EQ(disk->GetFileName(), "[my ds] web01/web01.tvdk");

   // Paths are compared byte for byte: another case, a trailing space, a missing space after the
   // datastore and an empty path all miss. A miss is no error; the pointer stays null and
   // ContainsDisk agrees.
   for (const char *path : {"[my ds] web01/WEB01.tvdk", "[my ds] web01/web01.tvdk ",
                            "[my ds]web01/web01.tvdk", ""}) {
      std::unique_ptr<DiskSpec> none;
      controller->CreateDiskSpec(none, path, false, nullptr);
      EXPECT_FALSE(none) << path;
      EXPECT_FALSE(controller->ContainsDisk(path)) << path;
   }
}

TEST_F(WyvControllerTest, AllowZindleDisablesTheMachinesRelocation)
{
   std::unique_ptr<SpecController> controller = VmController("moref=vm-42");
   sim->Mark();
   // The flag says whether relocation is allowed, so false must reach the server as DisableMethods
   // and true as EnableMethods, each as one call naming the controller's own machine.
   controller->AllowZindle("backup", false);
   std::vector<std::string> disabled = sim->Arguments("DisableMethods");
   ASSERT_EQ(disabled.size(), 1u);
   EXPECT_THAT(disabled[0], testing::HasSubstr("entity=VirtualMachine:vm-42"));
   controller->AllowZindle("backup", true);
   std::vector<std::string> enabled = sim->Arguments("EnableMethods");
   ASSERT_EQ(enabled.size(), 1u);
   EXPECT_THAT(enabled[0], testing::HasSubstr("entity=VirtualMachine:vm-42"));
}

} // namespace
} // namespace ControllerTest

/*
 * The disk spec of a virtual machine's disk against the simulator (inventory:
 * support/wyvInventory.h): identity of the backing kinds, changed areas, the SAN and hot-add
 * rules, the datacenter search and the NFC ticket request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "controllers/specControllerRegistry.h"
#include "controllers/wyvDiskSpec.h"
#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "support/controllerSim.h"
#include "support/wyvInventory.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;
using ::testing::HasSubstr;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::SpecController;
using YoxRuveDodCommon::Controller::WyvDiskSpec;
using Zyl::Vm::Device::VirtualDisk;

// Refusal texts start with the name of the method that refuses. The tests add this prefix to their
// expected reasons, so a case without it stands out.
constexpr char kHotAdd[] = "YoxRuveDodCommon::Controller::WyvDiskSpec::SupportHotAddTransport: ";
constexpr char kSan[] = "YoxRuveDodCommon::Controller::WyvDiskSpec::SupportSanTransport: ";

class WyvDiskSpecTest : public WyvTest {
protected:
   void SetUp() override
   {
      ControllerTest::SetUp();
      controller = VmController("moref=vm-42");
   }

   // The optional controller lets a test look at the same machine in a snapshot or at another
   // machine. Null means vm-42 as it is now.
   std::unique_ptr<DiskSpec> Disk(const std::string &path, bool readOnly = true,
                                  SpecController *from = nullptr)
   {
      std::unique_ptr<DiskSpec> disk;
      (from ? from : controller.get())->CreateDiskSpec(disk, path, readOnly, nullptr);
      EXPECT_TRUE(disk) << path;
      return disk;
   }

   // Makes a stub from the id alone; the hot-add tests use it to name the machine that is to mount
   // the disk.
   Ref<Zyl::VirtualMachine> Vm(const char *id)
   {
      return KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(*conn, std::string(id));
   }

   std::unique_ptr<SpecController> controller;
};

TEST_F(WyvDiskSpecTest, ChangeIdAndUuidOfTheBackingKinds)
{
   // The rows cover different backing kinds. A disk without a change id gives an empty string and
   // no error, so a caller must test for empty before using it.
   struct Case {
      const char *path;
      const char *changeId;
      bool seSparse;
   } cases[] = {
      {"[my ds] web01/web01-000001.tvdk", "cid-sparse/2", false},
      {"[my ds] web01/web01.tvdk", "cid-flat/1", false},
      {"[my ds] web01/se.tvdk", "cid-se/3", true},
      {"[my ds] web01/rdm.tvdk", "cid-rdm/4", false},
      {"[my ds] web01/big.tvdk", "", false},
      {"[my ds] web01/v1.tvdk", "", false},
      {"[my ds] web01/s1.tvdk", "", false},
   };
   for (const Case &c : cases) {
      std::unique_ptr<DiskSpec> disk = Disk(c.path);
      ASSERT_TRUE(disk);
      EXPECT_EQ(disk->GetChangeId(), c.changeId) << c.path;
      EXPECT_EQ(disk->IsSeSparse(), c.seSparse) << c.path;
   }

   /* A raw disk (a device backing, never a chain element) carries both too. */
   auto raw = Pendrix::MakeRef<VirtualDisk::RawDiskVer2BackingInfo>();
   raw->SetChangeId("cid-raw/5");
   raw->SetUuid("60 00 00 05");
   EXPECT_EQ(YoxRuveDodCommon::Controller::BackingChangeId(raw), "cid-raw/5");
   EXPECT_EQ(YoxRuveDodCommon::Controller::BackingDiskUuid(raw), "60 00 00 05");
   // A backing kind that has no UUID and a null backing both give an empty string, so callers need
   // no check of their own before asking.
   auto v1 = Pendrix::MakeRef<VirtualDisk::SparseVer1BackingInfo>();
   EXPECT_EQ(YoxRuveDodCommon::Controller::BackingDiskUuid(v1), "");
   EXPECT_EQ(YoxRuveDodCommon::Controller::BackingChangeId(nullptr), "");
}

TEST_F(WyvDiskSpecTest, ChangedAreasNowAndAtTheSnapshot)
{
   // Fetched before the mark; what follows it is the two queries under test.
   std::unique_ptr<SpecController> atSnapshot = VmController("moref=vm-42", "snapshot-101");
   sim->Mark();
   Ref<Zyl::VirtualMachine::DiskChangeInfo> now;
   Disk("[my ds] web01/web01-000001.tvdk")->QueryChangedDiskAreas(now, 0, "*");
   Ref<Zyl::VirtualMachine::DiskChangeInfo> then;
   // At snapshot-101 the flat file is the whole of disk 2000, so this path leads to device 2000
   // there. In the machine's present state the same file is merely the parent under its disks.
   Disk("[my ds] web01/web01.tvdk", true, atSnapshot.get())->QueryChangedDiskAreas(then, 512, "cid-flat/1");
   // The snapshot argument is left out altogether for the present state, and the offset and change
   // id are passed on as given.
   EXPECT_EQ(sim->Arguments("QueryChangedDiskAreas"),
             (std::vector<std::string>{
                "deviceKey=2000; startOffset=0; changeId=*",
                "snapshot=Vm.Snapshot:snapshot-101; deviceKey=2000; startOffset=512; "
                "changeId=cid-flat/1"}));
   // Fatal, because the result and its list of areas may both be missing and are dereferenced
   // below.
   ASSERT_TRUE(now && now->GetChangedArea() && then && then->GetChangedArea());
   ASSERT_EQ(now->GetChangedArea()->size(), 1u);
   EXPECT_EQ((*now->GetChangedArea())[0]->GetLength(), 65536);
   ASSERT_EQ(then->GetChangedArea()->size(), 1u);
   EXPECT_EQ((*then->GetChangedArea())[0]->GetStart(), 4096);
}

TEST_F(WyvDiskSpecTest, SanRefusesObjectStoresAndEncryptedDisksEvenForReads)
{
   // The refused rows are read-only on purpose: an object store or an encrypted disk rules SAN out
   // even when nothing is to be written. A plain disk is allowed either way.
   struct Case {
      const char *path;
      bool readOnly;
      bool allowed;
      std::string reason;
   } cases[] = {
      {"[obj] web01/obj.tvdk", true, false,
       std::string(kSan) +
          "A disk is on a datastore that is incompatible with SAN mode: [obj] web01/obj.tvdk"},
      {"[my ds] web01/secret.tvdk", true, false,
       std::string(kSan) + "disk '[my ds] web01/secret.tvdk' is encrypted."},
      {"[my ds] web01/big.tvdk", true, true, "kept"},
      {"[my ds] web01/big.tvdk", false, true, "kept"},
   };
   for (const Case &c : cases) {
      std::unique_ptr<DiskSpec> disk = Disk(c.path, c.readOnly);
      // The marker shows that an allowed disk leaves the caller's text alone, while a refusal
      // replaces it.
      std::string reason = "kept";
      EXPECT_EQ(disk->SupportSanTransport(reason), c.allowed) << c.path;
      EXPECT_EQ(reason, c.reason) << c.path;
      EXPECT_EQ(disk->IsEncrypted(), std::string(c.path).find("secret") != std::string::npos);
   }
}

TEST_F(WyvDiskSpecTest, HotAddRules)
{
   // The first row sits exactly on the limit, since 99 percent of 100 GiB is 99 GiB, and is
   // allowed; 1 KiB more is refused. The last row turns on the mounting machine instead: vm-46 has
   // its configuration on "far", which host-21 does not see, and that reason carries no method
   // prefix.
   struct Case {
      const char *path;
      const char *mounter;
      std::string reason; /* empty: allowed */
   } cases[] = {
      /* 99 GiB on a datastore of 100 GiB maximum file size, then 1 KiB more. */
      {"[my ds] web01/web01-000001.tvdk", "vm-44", ""},
      {"[my ds] web01/big.tvdk", "vm-44",
       std::string(kHotAdd) + "Disk [my ds] web01/big.tvdk is bigger than the maximum file "
                              "size supported on datastore my ds"},
      {"[my ds] web01/ide.tvdk", "vm-44",
       std::string(kHotAdd) + "Cannot use hotadd transport to mount Virtual Machines with disks "
                              "that are not SCSI, SATA or NVME (adapter type: ide)"},
      {"[my ds] web01/se.tvdk", "vm-44",
       std::string(kHotAdd) +
          "Cannot access datastore for one of the disks of TVDK ([my ds] web01/se.tvdk)"},
      {"[my ds] web01/nods-000001.tvdk", "vm-44",
       std::string(kHotAdd) + "Missing datastore MoRef for disk [my ds] web01/nods-000001.tvdk"},
      {"[my ds] web01/web01.tvdk", "vm-46",
       "Cannot find datastore object for: [far] faraway/faraway.wyv"},
   };
   for (const Case &c : cases) {
      std::string reason = "kept";
      // A new disk spec for each row; the result must be true exactly where no reason is expected.
      EXPECT_EQ(Disk(c.path)->SupportHotAddTransport(Vm(c.mounter), reason), c.reason.empty())
         << c.path;
      EXPECT_EQ(reason, c.reason.empty() ? "kept" : c.reason) << c.path;
   }

   /* The listing skips disks on no known controller: type 0 comes only from a record. */
   std::unique_ptr<DiskSpec> listed = Disk("[my ds] web01/big.tvdk");
   auto &wyv = dynamic_cast<WyvDiskSpec &>(*listed);
   // A copy of a real record with just the adapter type changed. This disk is too big as well, as
   // the table shows, so getting the adapter reason means that the adapter type is checked before
   // the size.
   KltSdkClient::Snapshot::DiskRecord record = wyv.GetDiskRecord();
   record.adapterType = 0;
   Ref<Ferun::MoRef> vmRef = Vm("vm-42")->GetMoRef();
   WyvDiskSpec unknown(conn.get(), true, vmRef, nullptr, "[my ds] web01/big.tvdk",
                       wyv.GetBacking(), record, wyv.GetDevice());
   std::string reason;
   EXPECT_FALSE(unknown.SupportHotAddTransport(Vm("vm-44"), reason));
   EXPECT_EQ(reason, std::string(kHotAdd) +
                        "Cannot use hotadd transport to mount Virtual Machines with disks that "
                        "are not SCSI, SATA or NVME (adapter type: unknown)");
}

TEST_F(WyvDiskSpecTest, UsableSizeAndAdapterNames)
{
   using YoxRuveDodCommon::Controller::UsableFileSize;
   // The usable size is 99 percent, cut toward zero: 199 gives 197.01 and so 197, -101 gives
   // -99.99 and so -99. Dividing by 100 first would lose the remainder and give 99 for 199, while
   // multiplying the largest value by 99 first would overflow. The rows at both ends of the range
   // guard against the latter.
   const int64_t max = std::numeric_limits<int64_t>::max();
   const int64_t min = std::numeric_limits<int64_t>::min();
   struct Case {
      int64_t maxFileSize;
      int64_t usable;
   } cases[] = {
      {107374182400, 106300440576}, {0, 0}, {199, 197}, {-101, -99},
      {max, 9131138316486228048}, {min, -9131138316486228049},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(UsableFileSize(c.maxFileSize), c.usable) << c.maxFileSize;
   }
   using YoxRuveDodCommon::Controller::AdapterTypeName;
   EXPECT_STREQ(AdapterTypeName(0), "unknown");
   EXPECT_STREQ(AdapterTypeName(1), "ide");
   EXPECT_STREQ(AdapterTypeName(2), "scsi");
   EXPECT_STREQ(AdapterTypeName(3), "sata");
   EXPECT_STREQ(AdapterTypeName(4), "nvme");
   // Types outside 0 to 4 give an empty string, unlike type 0 with its "unknown". EXPECT_STREQ
   // tells null from empty, so a null pointer would fail here.
   for (int32_t type : {5, 6, -1, INT32_MAX}) {
      EXPECT_STREQ(AdapterTypeName(type), "") << type;
   }
}

TEST_F(WyvDiskSpecTest, DatastoreDatacenterAndPaths)
{
   EXPECT_EQ(Disk("[my ds] web01/web01.tvdk")->GetDatastore()->GetName(), "my ds");
   try {
      // A spec can be made for this parent file although no datastore stands behind it; the lack
      // is reported when the datastore is asked for. ADD_FAILURE catches the case that nothing is
      // thrown.
      Disk("[nowhere] base.tvdk")->GetDatastore();
      ADD_FAILURE() << "a datastore without a reference";
   } catch (const KltSdkClient::KltSdkException &e) {
      EXPECT_STREQ(e.what(), "Missing datastore MoRef for disk [nowhere] base.tvdk");
   }
   EXPECT_EQ(Disk("[my ds] web01/web01.tvdk")->GetDatacenter()->GetMoRef()->GetId(),
             "datacenter-2");

   /* A machine of a virtual application has a parent application and no parent. */
   std::unique_ptr<SpecController> inApp = VmController("moref=vm-45");
   // The search has to pass through the application to arrive at the same datacenter as for vm-42.
   EXPECT_EQ(Disk("[my ds] app01/app01.tvdk", true, inApp.get())->GetDatacenter()->GetMoRef()->GetId(),
             "datacenter-2");

   // Joins its arguments into one text, so a single comparison shows both their values and their
   // order.
   struct Builder : YoxRuveDodCommon::Controller::DatastorePathBuilder {
      std::string Build(const std::string &baseName, int32_t bus, int32_t unit,
                        int32_t key) override
      {
         return baseName + "/" + std::to_string(bus) + "/" + std::to_string(unit) + "/" +
                std::to_string(key);
      }
   } builder;
   // The base name comes without datastore and folder, followed by bus 0, unit 1 and key 0.
   EXPECT_EQ(Disk("[my ds] web01/big.tvdk")->GetDatastorePath(builder), "big.tvdk/0/1/0");
   // Built by hand with null references, as the missing bracket must be reported from the path
   // alone.
   WyvDiskSpec malformed(conn.get(), true, nullptr, nullptr, "[my ds web01/x.tvdk", nullptr, {},
                         nullptr);
   try {
      malformed.GetDatastorePath(builder);
      ADD_FAILURE() << "a malformed path";
   } catch (const KltSdkClient::KltSdkException &e) {
      EXPECT_STREQ(e.what(), "Malformed datastore path: [my ds web01/x.tvdk");
   }
}

TEST_F(WyvDiskSpecTest, TicketRequestAndDiskInfo)
{
   sim->Mark();
   // A unique_ptr cannot be cast down to the derived type while it owns the object, so the pointer
   // is released, cast and at once given to a new owner.
   auto *readOnly = dynamic_cast<WyvDiskSpec *>(Disk("[my ds] web01/big.tvdk", true).release());
   std::unique_ptr<WyvDiskSpec> owned(readOnly);
   EXPECT_TRUE(owned->GetNfcTicketForDisk());
   std::unique_ptr<DiskSpec> writable = Disk("[my ds] web01/big.tvdk", false);
   EXPECT_TRUE(dynamic_cast<WyvDiskSpec &>(*writable).GetNfcTicketForDisk());
   // The way the disk was opened picks the request. Read-only asks for the whole machine and names
   // no disk, while the writable one names its device key, 2001.
   EXPECT_EQ(sim->Arguments("RandomAccessOpenReadonly"),
             std::vector<std::string>{"vm=VirtualMachine:vm-42"});
   EXPECT_EQ(sim->Arguments("RandomAccessOpen"),
             std::vector<std::string>{"vm=VirtualMachine:vm-42; diskDeviceKey=2001"});

   // Stands in for the real query and notes what it was asked. The other method fails the test,
   // since a virtual machine's disk must go through QueryVmDisk.
   struct Provider : YoxRuveDodCommon::Controller::DiskInfoProvider {
      YoxRuveDodCommon::Controller::DiskInfo QueryVmDisk(const Ref<Ferun::MoRef> &snapshot,
                                                         const std::string &path,
                                                         bool readOnly) override
      {
         seen = path + (readOnly ? " ro" : " rw") + (snapshot ? " snap" : "");
         return {30, "info"};
      }
      void QueryHarbexObjectDisk(const Ref<Ferun::MoRef> &, const std::string &, bool,
                                 YoxRuveDodCommon::Controller::DiskInfo &) override
      {
         ADD_FAILURE() << "a first-class disk query";
      }
      std::string seen;
   } provider;
   YoxRuveDodCommon::Controller::DiskInfo info;
   uint32_t value = 0;
   owned->QueryDiskInfo(info, provider, &value);
   // The provider's 30 comes back as 29000, which fits (30 - 1) * 1000.
   EXPECT_EQ(value, 29000u);
   EXPECT_EQ(info.text, "info");
   // The read-only flag is passed on, and without a snapshot the reference is null, so " snap" is
   // missing.
   EXPECT_EQ(provider.seen, "[my ds] web01/big.tvdk ro");
   // The last argument is optional: with null the query must simply return.
   owned->QueryDiskInfo(info, provider, nullptr);
}

} // namespace
} // namespace ControllerTest

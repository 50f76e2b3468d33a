/*
 * The datastore spec controller and its disk specs against the simulator's demo inventory
 * (datastore-11 "ds1" in datacenter-2, below the folder group-s5).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controllers/datastoreDiskSpec.h"
#include "controllers/datastoreSpecController.h"
#include "controllers/diskNfcTicket.h"
#include "controllers/hotAddDiskSpec.h"
#include "controllers/specControllerRegistry.h"
#include "kltSdkClient/kltSdkException.h"
#include "support/controllerSim.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;
using YoxRuveDodCommon::Controller::DatastoreSpecController;
using YoxRuveDodCommon::Controller::DiskSpec;
using YoxRuveDodCommon::Controller::SpecController;

// The returned spec holds the caller's pointer, not a copy of the text, so `id` must stay valid
// until the spec has been used. A null `id` passes through unchanged, which the refusal test
// relies on.
YoxRuveDodSpec DatastoreSpec(const char *id)
{
   // Value initialization zeroes the members that are not set below, so nothing indeterminate
   // reaches the registry.
   YoxRuveDodSpec spec{};
   spec.specType = YOXRUVEDOD_SPEC_DATASTORE;
   spec.u.datastore.datastoreId = id;
   return spec;
}

class DatastoreControllerTest : public ControllerTest {
protected:
   // Goes through the registry with the type taken from the spec, so every test here also
   // exercises the lookup of the datastore kind.
   std::unique_ptr<SpecController> Make(const char *id = "datastore-11")
   {
      // This spec is gone when Make returns, so whatever a test later reads through GetSpec() has
      // to come from the controller's own storage.
      YoxRuveDodSpec spec = DatastoreSpec(id);
      return YoxRuveDodCommon::Controller::CreateSpecController(
         YoxRuveDodCommon::Controller::GetSpecControllerRegistry(), spec.specType, spec,
         conn.get(), nullptr);
   }
};

TEST_F(DatastoreControllerTest, IdentityAndKindWithoutServerCalls)
{
   std::string text = "datastore-11";
   std::unique_ptr<SpecController> first = Make(text.c_str());
   std::unique_ptr<SpecController> second = Make(text.c_str());
   // Overwritten before any check: a controller that still pointed into the caller's text would no
   // longer report "datastore-11" below.
   text = "changed";
   ASSERT_TRUE(first && second);

   EXPECT_EQ(first->GetSpecType(), YOXRUVEDOD_SPEC_DATASTORE);
   EXPECT_FALSE(first->CanUseAdvancedTransports());
   EXPECT_EQ(first->GetSnapshotId(), "");
   EXPECT_STREQ(first->GetSpec()->u.datastore.datastoreId, "datastore-11");
   EXPECT_EQ(first->GetSpec()->specType, YOXRUVEDOD_SPEC_DATASTORE);

   // Two controllers for one datastore must differ, while a single controller must give the same
   // id on every call.
   EXPECT_NE(first->GetObjectId(), second->GetObjectId());
   EXPECT_EQ(first->GetObjectId(), first->GetObjectId());
   EXPECT_EQ(first->GetObjectId().size(), 47u) << first->GetObjectId();
   for (const auto *controller : {first.get(), second.get()}) {
      // The loop variable is a pointer to const, but the getters are called on a non-const
      // controller. The cast is well defined because the controllers themselves are not const
      // objects.
      auto *c = const_cast<SpecController *>(controller);
      // The key is the datastore id with the object id appended directly, without a separator.
      // Since the object ids differ, two controllers for one datastore also have different keys.
      EXPECT_EQ(c->GetUniqueKey(), "datastore-11" + c->GetObjectId());
   }
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

TEST_F(DatastoreControllerTest, SpecifierWithoutAUsableText)
{
   // The two inputs fail with different texts: a null id makes the whole spec invalid, while an
   // empty one is quoted in a message about the reference. Neither gets as far as a server call.
   EXPECT_EQ(RefusalOf([&] { Make(nullptr); }), "Invalid spec");
   EXPECT_EQ(RefusalOf([&] { Make(""); }), "cannot get datastore MoRef. \"\" is invalid.");
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

// The match is a case-sensitive search for "[ds1]" including the brackets. "x/[ds1] y.tvdk"
// matches although the name is not in front, "[DS1] a.tvdk" and "ds1 a.tvdk" do not, and a bare
// "[ds1]" without a file is enough.
TEST_F(DatastoreControllerTest, ContainsDiskLooksForTheBracketedNameAnywhere)
{
   std::unique_ptr<SpecController> controller = Make();
   struct Case {
      const char *path;
      bool contained;
   } cases[] = {
      {"[ds1] a/b.tvdk", true},   {"x/[ds1] y.tvdk", true}, {"[ds2] a.tvdk", false},
      {"[DS1] a.tvdk", false},    {"ds1 a.tvdk", false},    {"[ds1]", true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(controller->ContainsDisk(c.path), c.contained) << c.path;
   }
   /* One property read of the name per question. */
   EXPECT_EQ(Count("RetrievePropertiesEx"), std::size(cases)) << testing::PrintToString(Ops());
}

TEST_F(DatastoreControllerTest, UnsupportedSlotsRefuseBeforeAnyServerCall)
{
   std::unique_ptr<SpecController> controller = Make();
   std::unique_ptr<DiskSpec> disk;
   // The path names another datastore than the controller's; creation does not compare the two and
   // keeps the path exactly as given.
   controller->CreateDiskSpec(disk, "[nebb-ds] other/disk.tvdk", false, nullptr);
   ASSERT_TRUE(disk);
   EXPECT_EQ(disk->GetFileName(), "[nebb-ds] other/disk.tvdk");
   EXPECT_FALSE(disk->IsReadOnly());
   EXPECT_FALSE(disk->IsEncrypted());
   // A preset text shows that both transport answers are a plain false and leave the caller's
   // reason alone.
   std::string reason = "kept";
   EXPECT_FALSE(disk->SupportSanTransport(reason));
   EXPECT_FALSE(disk->SupportHotAddTransport(nullptr, reason));
   EXPECT_EQ(reason, "kept");

   // QueryDiskInfo needs a provider by reference, so this one reports a test failure when it is
   // consulted. The refusal has to come first.
   struct NoProvider : YoxRuveDodCommon::Controller::DiskInfoProvider {
      YoxRuveDodCommon::Controller::DiskInfo QueryVmDisk(const Ref<Ferun::MoRef> &,
                                                         const std::string &, bool) override
      {
         ADD_FAILURE() << "provider called";
         return {};
      }
      void QueryHarbexObjectDisk(const Ref<Ferun::MoRef> &, const std::string &, bool,
                                 YoxRuveDodCommon::Controller::DiskInfo &) override
      {
         ADD_FAILURE() << "provider called";
      }
   } provider;
   // Does the same for GetDatastorePath: the builder must not be asked for a path before the
   // refusal.
   struct NoBuilder : YoxRuveDodCommon::Controller::DatastorePathBuilder {
      std::string Build(const std::string &, int32_t, int32_t, int32_t) override
      {
         ADD_FAILURE() << "builder called";
         return {};
      }
   } builder;
   // Wrapped as callables so that one loop can demand the same refusal text from each. AllowZindle
   // appears twice because both values of its flag must be refused.
   std::vector<std::function<void()>> calls = {
      [&] { controller->GetVmUuids(); },
      [&] { controller->AllowZindle("backup", false); },
      [&] { controller->AllowZindle("backup", true); },
      [&] {
         std::unique_ptr<YoxRuveDodCommon::Controller::HotAddDiskSpec> hotAdd;
         disk->CreateHotAddDiskSpec(hotAdd, nullptr, 1000, 0, 0);
      },
      [&] { disk->GetDatastorePath(builder); },
      [&] { disk->GetDiskDB(true); },
      [&] { disk->UpdateDiskDB({{"a", "b"}}, false); },
      [&] { disk->IsSeSparse(); },
      [&] {
         YoxRuveDodCommon::Controller::DiskInfo info;
         uint32_t value = 0;
         disk->QueryDiskInfo(info, provider, &value);
      },
      [&] {
         Ref<Zyl::VirtualMachine::DiskChangeInfo> areas;
         disk->QueryChangedDiskAreas(areas, 0, "*");
      },
      [&] { disk->GetChangeId(); },
   };
   // The index printed on failure counts from 0 in the order of the list, so "call 8" is
   // QueryDiskInfo.
   for (size_t i = 0; i < calls.size(); i++) {
      EXPECT_EQ(RefusalOf(calls[i]), "Not supported operation.") << "call " << i;
   }
   /* The key slots are the base's empty bodies. */
   disk->PushCryptoKeyToHost("h", "t", "tag");
   disk->RemoveCryptoKeyFromHost("h", "t", "tag");
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

TEST_F(DatastoreControllerTest, DatacenterIsFoundOnceThroughTheFolders)
{
   std::unique_ptr<SpecController> controller = Make();
   std::unique_ptr<DiskSpec> disk;
   controller->CreateDiskSpec(disk, "[ds1] a/b.tvdk", true, nullptr);
   // The first question walks upwards from the datastore: its parent is the folder group-s5, whose
   // parent is datacenter-2. That makes two property reads.
   Ref<Zyl::Datacenter> datacenter = disk->GetDatacenter();
   ASSERT_TRUE(datacenter);
   EXPECT_EQ(datacenter->GetMoRef()->GetId(), "datacenter-2");
   std::vector<std::string> once = Ops();
   /* The datastore's parent, then the folder's. */
   EXPECT_EQ(Count("RetrievePropertiesEx"), 2u) << testing::PrintToString(once);
   // The second question must return the very same object, not an equal one, and the operation
   // list must not grow. Both together show that the disk spec keeps the datacenter.
   EXPECT_EQ(disk->GetDatacenter().get(), datacenter.get());
   EXPECT_EQ(Ops(), once);
   EXPECT_EQ(disk->GetDatastore()->GetMoRef()->GetId(), "datastore-11");
}

TEST_F(DatastoreControllerTest, DatastoreOutsideEveryDatacenterHasNone)
{
   // Creating the controller and the disk spec must succeed for this id, as neither step looks the
   // reference up. The error comes only with GetDatacenter, which throws instead of returning a
   // null reference.
   std::unique_ptr<SpecController> controller = Make("datastore-404");
   std::unique_ptr<DiskSpec> disk;
   controller->CreateDiskSpec(disk, "[x] a.tvdk", true, nullptr);
   EXPECT_THROW(disk->GetDatacenter(), Pendrix::Exception);
}

TEST_F(DatastoreControllerTest, KeptTicketNamesTheKeyHostWhenItCarriesAThumbprint)
{
   std::unique_ptr<SpecController> controller = Make();
   std::unique_ptr<DiskSpec> disk;
   controller->CreateDiskSpec(disk, "[ds1] a.tvdk", true, nullptr);
   // Only host and thumbprint vary. The tickets ask for a key push, but a datastore disk reports
   // itself as not encrypted, so none takes place. Each ticket gets a raw pointer to the disk it
   // is then handed to.
   auto ticket = [&](const char *host, const char *thumbprint) {
      return std::make_unique<YoxRuveDodCommon::DiskNfcTicket>(
         host, "", 902, 0, "qela-nfc", "qela-nfc", "1.0", "session", thumbprint, true,
         disk.get());
   };
   // Without a thumbprint the ticket does not set the key host, so the name stays empty.
   disk->SetDiskSpecRecord(ticket("hyx01", ""));
   EXPECT_EQ(disk->GetKeyHost().hostName, "");
   disk->SetDiskSpecRecord(ticket("hyx02", "aa:bb"));
   EXPECT_EQ(disk->GetKeyHost().hostName, "hyx02");
   EXPECT_EQ(disk->GetKeyHost().sslThumbprint, "aa:bb");
   // A later ticket without a thumbprint does not clear the key host either: hyx02 from the ticket
   // before stays, not hyx03.
   disk->SetDiskSpecRecord(ticket("hyx03", ""));
   EXPECT_EQ(disk->GetKeyHost().hostName, "hyx02");
   // Destroyed explicitly so that the check after it also covers the release of the disk and the
   // tickets handed to it.
   disk.reset();
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

} // namespace
} // namespace ControllerTest

/*
 * The first-class-disk spec controller against the simulator's first-class-disk manager, on
 * a management server (the server's manager kind) and on a single host (the host's kind).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controllers/harbexObjectSpecController.h"
#include "controllers/specControllerRegistry.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "zyl/zylTypes.h"

namespace ControllerTest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using YoxRuveDodCommon::Controller::AttachedVm;
using YoxRuveDodCommon::Controller::HarbexObjectSpecController;

/*
 * vm-2 has no instance UUID, so a search by instance UUID does not find it; "i-gone" is a
 * consumer id that names no machine (only a host's manager reports it).
 */
constexpr char kDisks[] = R"({
  "server": {"apiType": "%TYPE%"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "datacenter-1", "name": "DC",
    "datastoreFolder": {"children": [{"kind": "datastore", "id": "datastore-1", "name": "ds1"}]},
    "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01.zyl.local",
                                 "datastores": ["datastore-1"]}]},
    "vmFolder": {"children": [
      {"kind": "vm", "id": "vm-1", "name": "a", "host": "host-1", "instanceUuid": "i-vm-1"},
      {"kind": "vm", "id": "vm-2", "name": "b", "host": "host-1", "instanceUuid": null,
       "uuid": "bios-vm-2"}]}}]},
  "firstClassDisks": [
    {"id": "fcd-1", "name": "one", "datastore": "datastore-1", "fileName": "[ds1] fcd/one.tvdk",
     "parents": ["[ds1] fcd/one-base.tvdk"],
     "snapshots": [{"id": "Snap-A", "fileName": "[ds1] fcd/one-base.tvdk"}],
     "attachedVms": [{"vm": "vm-1", "diskKey": 2001}, {"vm": "vm-2", "diskKey": 2002},
                     {"instanceUuid": "i-gone"}]},
    {"id": "fcd-2", "name": "two", "datastore": "datastore-1", "fileName": "[ds1] fcd/two.tvdk",
     "snapshots": []},
    {"id": "fcd-3", "name": "three", "datastore": "datastore-1",
     "fileName": "[ds1] fcd/three.tvdk", "snapshotInfo": false}]
})";

// Gives the inventory for one kind of server, so that the management server and the single host
// are tested with the same disks and machines.
std::string Inventory(const std::string &type)
{
   std::string text = kDisks;
   // Six is the length of "%TYPE%", and only its first occurrence is replaced. If the placeholder
   // were removed from the text, find would give npos and replace would throw std::out_of_range.
   text.replace(text.find("%TYPE%"), 6, type);
   return text;
}

// Make constructs the controller directly, without the registry. A spec that is refused shows up
// as an exception from the constructor, which the tests turn into text with RefusalOf.
class HarbexControllerTest : public ControllerTest {
protected:
   static void SetUpTestSuite() { sim = new ControllerSim(Inventory("Morhallen")); }

   std::unique_ptr<HarbexObjectSpecController> Make(const char *id, const char *datastore,
                                                    const char *snapshot = nullptr)
   {
      YoxRuveDodSpec spec{};
      spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
      // Null pointers are passed on unchanged, because null and empty differ: a null snapshot
      // means that none is asked for, while an empty one is an id that matches no snapshot and is
      // refused.
      spec.u.harbexObject = {id, datastore, snapshot};
      return std::make_unique<HarbexObjectSpecController>(spec, conn.get(), nullptr);
   }
};

// Reuses Make and the inventory but starts a simulator that presents itself as a single host. Its
// static set-up hides the inherited one, and GoogleTest calls it once for this suite.
class HarbexHostControllerTest : public HarbexControllerTest {
protected:
   static void SetUpTestSuite() { sim = new ControllerSim(Inventory("HostAgent")); }
};

TEST_F(HarbexControllerTest, FactoryMakesTheControllerOfTheServersManager)
{
   // The ids are held in local strings so that the test can overwrite them once the controller
   // exists.
   std::string id = "fcd-1", datastore = "datastore-1", snapshot = "Snap-A";
   YoxRuveDodSpec spec{};
   spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
   spec.u.harbexObject = {id.c_str(), datastore.c_str(), snapshot.c_str()};
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogTrivia);
   std::unique_ptr<YoxRuveDodCommon::Controller::SpecController> controller =
      YoxRuveDodCommon::Controller::CreateSpecController(
         YoxRuveDodCommon::Controller::GetSpecControllerRegistry(), spec.specType, spec,
         conn.get(), nullptr);
   // Changes the text the spec was built from. The ids read back below can only be right if the
   // controller took its own copies.
   id = datastore = snapshot = "changed";
   ASSERT_TRUE(controller);
   // One attempt is enough on a management server; a single host logs two more lines before it has
   // a manager.
   EXPECT_THAT(capture->GetLines("zylaccess"),
               ElementsAre("trying to get HarbexObjectManager as typeof class "
                           "Zyl::Jurm::Kaltor::HarbexObjectManager"));
   // The order matters as well as the set: the service content leads to the manager, the manager
   // to the disk, and the snapshot information comes last because the requested snapshot is
   // checked against it.
   EXPECT_THAT(Ops(), ElementsAre("RetrieveServiceContent", "RetrieveHarbexObject",
                                  "RetrieveSnapshotInfo"));

   EXPECT_EQ(controller->GetObjectId(), "fcd-1");
   // The snapshot id of this kind of controller is the disk's id, like its object id and unique
   // key. The requested "Snap-A" is found only in the spec.
   EXPECT_EQ(controller->GetSnapshotId(), "fcd-1");
   EXPECT_EQ(controller->GetUniqueKey(), "fcd-1");
   EXPECT_TRUE(controller->CanUseAdvancedTransports());
   EXPECT_EQ(controller->GetSpecType(), YOXRUVEDOD_SPEC_HARBEX_OBJECT);
   const YoxRuveDodSpec *copy = controller->GetSpec();
   EXPECT_STREQ(copy->u.harbexObject.objectId, "fcd-1");
   EXPECT_STREQ(copy->u.harbexObject.datastoreId, "datastore-1");
   EXPECT_STREQ(copy->u.harbexObject.snapshotId, "Snap-A");
   // An absent snapshot stays null in the copy and does not become an empty string.
   EXPECT_EQ(Make("fcd-1", "datastore-1")->GetSpec()->u.harbexObject.snapshotId, nullptr);

   // The parent file belongs to the disk as much as the current one. Names are compared exactly,
   // so another letter case or a trailing space is enough to miss.
   EXPECT_TRUE(controller->ContainsDisk("[ds1] fcd/one.tvdk"));
   EXPECT_TRUE(controller->ContainsDisk("[ds1] fcd/one-base.tvdk"));
   EXPECT_FALSE(controller->ContainsDisk("[ds1] fcd/ONE.tvdk"));
   EXPECT_FALSE(controller->ContainsDisk("[ds1] fcd/one.tvdk "));
}

TEST_F(HarbexControllerTest, AttachedMachinesThroughTheAssociations)
{
   std::unique_ptr<HarbexObjectSpecController> controller = Make("fcd-1", "datastore-1");
   sim->Mark();
   auto unknown = Pendrix::MakeRef<Zyl::Jurm::ID>();
   // No disk in the inventory has this id. The answer is an empty list and not an exception.
   unknown->SetId("fcd-9");
   EXPECT_TRUE(controller->GetAdapter()
                  .GetAttachedVms(unknown, Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(),
                                                            "datastore-1", "8.0.0.1"))
                  .empty())
      << "an unknown disk has no associations";
   // vm-1 is named by its instance UUID. vm-2 has none, so its "uuid" value takes that place. The
   // consumer "i-gone" does not appear, since the associations do not report it.
   EXPECT_THAT(controller->GetVmUuids(), ElementsAre("i-vm-1", "bios-vm-2"));
   // Contains is needed because the request for the unknown disk was recorded after the same mark.
   EXPECT_THAT(sim->Arguments("RetrieveHarbexObjectAssociations"),
               Contains("ids={id={id=fcd-1}, datastore=Datastore:datastore-1}"));
}

// Many rows hold more than one fault, and the refusal shows which check comes first. A null id or
// datastore is refused before the manager is looked for, the manager before an empty datastore id,
// then the disk and last the snapshot. For example, the row with datastore "no-such", snapshot "x"
// and no manager complains only about the manager.
TEST_F(HarbexControllerTest, ConstructionFailuresInTheirOrder)
{
   // The withManager field says whether the simulator offers a first-class-disk manager for that
   // row. The snapshot rows separate an id in the wrong letter case, an empty id, a disk with an
   // empty snapshot list (fcd-2) and a disk without snapshot information (fcd-3).
   struct Case {
      const char *id;
      const char *datastore;
      const char *snapshot;
      bool withManager;
      std::string refusal;
   } cases[] = {
      {"fcd-1", nullptr, nullptr, true, "Invalid spec"},
      {nullptr, "datastore-1", nullptr, true, "Invalid spec"},
      {"fcd-1", nullptr, nullptr, false, "Invalid spec"},
      {"fcd-1", "", nullptr, true, "cannot get datastore MoRef. \"\" is invalid."},
      {"fcd-1", "", nullptr, false,
       "HarbexObjectManager is not supported: API Version of Server must be greater than 6.5!"},
      {"fcd-1", "datastore-1", nullptr, false,
       "HarbexObjectManager is not supported: API Version of Server must be greater than 6.5!"},
      {"fcd-1", "no-such", "x", false,
       "HarbexObjectManager is not supported: API Version of Server must be greater than 6.5!"},
      {"fcd-9", "datastore-1", nullptr, true,
       "cannot get the HarbexObject from the spec (id=fcd-9, datastorMoRef=datastore-1)"},
      {"fcd-1", "datastore-1", "snap-a", true,
       "snapshot id snap-a is not valid for spec (fcd-1, datastorMoRef=datastore-1)"},
      {"fcd-1", "datastore-1", "", true,
       "snapshot id  is not valid for spec (fcd-1, datastorMoRef=datastore-1)"},
      {"fcd-2", "datastore-1", "Snap-A", true, "HarbexObject snapshot info has no snapshot"},
      {"fcd-3", "datastore-1", "Snap-A", true,
       "cannot get the HarbexObject snapshot info from the spec (id=fcd-3, "
       "datastorMoRef=datastore-1)"},
   };
   for (const Case &c : cases) {
      // Null gives the simulator its manager back and false takes it away. It is set for each row
      // because the setting outlasts the call.
      sim->Sim().Configure(c.withManager ? R"({"harbexObjectManager": null})"
                                         : R"({"harbexObjectManager": false})");
      EXPECT_EQ(RefusalOf([&] { Make(c.id, c.datastore, c.snapshot); }), c.refusal)
         << (c.id ? c.id : "null") << " " << (c.datastore ? c.datastore : "null");
   }
   // Leaves the shared simulator with a manager for the tests that follow, and then shows that a
   // correct spec passes every check above.
   sim->Sim().Configure(R"({"harbexObjectManager": null})");
   EXPECT_EQ(RefusalOf([&] { Make("fcd-1", "datastore-1", "Snap-A"); }), "no exception");
}

// With no machine attached there is nothing whose methods could be disabled, so the protection is
// a control flag on the disk itself.
TEST_F(HarbexControllerTest, RelocationFlagOfADiskAttachedToNoMachine)
{
   std::unique_ptr<HarbexObjectSpecController> controller = Make("fcd-2", "datastore-1");
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogTrivia);
   sim->Mark();
   // False forbids relocation and sets the flag; true clears it again. The simulator's state is
   // read after each call to see the effect and not just the request.
   controller->AllowZindle("backup", false);
   EXPECT_THAT(sim->Sim().State(), HasSubstr("disableRelocation"));
   controller->AllowZindle("backup", true);
   EXPECT_THAT(sim->Sim().State(), Not(HasSubstr("disableRelocation")));
   EXPECT_THAT(sim->Arguments("SetHarbexObjectControlFlags"),
               ElementsAre("id={id=fcd-2}; datastore=Datastore:datastore-1; "
                           "controlFlags=disableRelocation"));
   EXPECT_EQ(Count("ClearHarbexObjectControlFlags"), 1u);
   // None of the calls made for attached machines may happen here, not even the search by UUID.
   for (const char *op : {"FindByUuid", "DisableMethods", "EnableMethods"}) {
      EXPECT_EQ(Count(op), 0u) << op;
   }
   std::string line = "YoxRuveDodCommon::Controller::HarbexObjectSpecController::AllowZindle: "
                      "The HarbexObject is not attached to VM.";
   // The same line appears twice, once for forbidding and once for allowing.
   EXPECT_THAT(capture->GetLines("zylaccess"), ElementsAre(line, line));
}

// One missing machine does not stop the work: vm-2 has no instance UUID and is not found, which is
// logged, while vm-1 still has its methods disabled.
TEST_F(HarbexControllerTest, MachinesNotFoundByUuidAreLoggedAndTheOthersGuarded)
{
   std::unique_ptr<HarbexObjectSpecController> controller = Make("fcd-1", "datastore-1");
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogNotice);
   sim->Mark();
   controller->AllowZindle("backup", false);
   EXPECT_THAT(sim->Arguments("DisableMethods"),
               ElementsAre(HasSubstr("entity=VirtualMachine:vm-1; ")));
   std::vector<std::string> lines = capture->GetLines("zylaccess");
   // Must stop the test on failure, because the next check reads the first element.
   ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
   EXPECT_THAT(lines[0], HasSubstr("HarbexObjectSpecController::AllowZindle: Cannot get VM "
                                   "(UUID: bios-vm-2) moref at "));
   // The disk's own flag is only for disks attached to no machine, so it stays untouched even
   // though one of the attached machines could not be found.
   EXPECT_EQ(Count("SetHarbexObjectControlFlags"), 0u);
}

TEST_F(HarbexHostControllerTest, AHostTakesItsOwnManagerKind)
{
   Pendrix::Service::ScopedLogCapture capture;
   LogLevelScope level(conn->GetLogger(), Pendrix::Service::kLogVerbose);
   std::unique_ptr<HarbexObjectSpecController> controller = Make("fcd-1", "datastore-1");
   std::vector<std::string> lines = capture->GetLines("zylaccess");
   // The server's manager kind is tried first. Its failure is logged with the type name, and then
   // the host's kind is tried, so a host costs three lines where a management server logs one.
   ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
   EXPECT_EQ(lines[0], "trying to get HarbexObjectManager as typeof class "
                       "Zyl::Jurm::Kaltor::HarbexObjectManager");
   EXPECT_THAT(lines[1], HasSubstr("Jurm.Host.HarbexObjectManager"));
   EXPECT_EQ(lines[2], "trying to get HarbexObjectManager as typeof class "
                       "Zyl::Jurm::Host::HarbexObjectManager");

   // The adapter is asked directly, with an id object built in place and the version taken from
   // the connection, because the disk keys are not visible in the controller's UUID list.
   std::vector<AttachedVm> vms = controller->GetAdapter().GetAttachedVms(
      [] {
         auto id = Pendrix::MakeRef<Zyl::Jurm::ID>();
         id->SetId("fcd-1");
         return id;
      }(),
      Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Datastore>(), "datastore-1",
                       conn->GetStubAdapter()->GetVersionText()));
   // The host's manager reports consumer ids. vm-2 is missing because it has no instance UUID,
   // whereas "i-gone" is listed although no machine has it. The disk key is -1 even for vm-1,
   // whose entry in the inventory says 2001.
   ASSERT_EQ(vms.size(), 2u);
   EXPECT_EQ(vms[0].uuid, "i-vm-1");
   EXPECT_EQ(vms[0].diskKey, -1);
   EXPECT_EQ(vms[1].uuid, "i-gone");
   EXPECT_EQ(vms[1].diskKey, -1);
   // The associations query used on a management server must not be sent to a host.
   EXPECT_EQ(Count("RetrieveHarbexObjectAssociations"), 0u);
}

} // namespace
} // namespace ControllerTest

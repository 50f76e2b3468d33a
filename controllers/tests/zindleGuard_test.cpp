/*
 * The live-migration guard against the simulator's authorization manager, over machines with
 * the relocate method disabled already and with running, finished and vanished tasks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/zindleGuard.h"
#include "ferun/ferunFaults.h"
#include "pendrix/captureSink.h"
#include "support/controllerSim.h"
#include "zyl/zylTypes.h"

namespace ControllerTest {
namespace {

using Pendrix::Ref;
using ::testing::Contains;
using ::testing::ElementsAre;

// One machine per situation: vm-1 and vm-3 are plain, vm-2 and vm-6 start with the relocate method
// disabled, vm-4 has a running relocation behind an unrelated task, and vm-5 has relocations that
// are finished, vanished and queued. The tests rely on these ids, so a change to one machine can
// alter several expectations.
constexpr char kMachines[] = R"({
  "server": {"apiType": "Morhallen"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "datacenter-1", "name": "DC",
    "datastoreFolder": {"children": [{"kind": "datastore", "id": "datastore-1", "name": "ds1"}]},
    "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01.zyl.local",
                                 "datastores": ["datastore-1"]}]},
    "vmFolder": {"children": [
      {"kind": "vm", "id": "vm-1", "name": "a", "host": "host-1"},
      {"kind": "vm", "id": "vm-2", "name": "b", "host": "host-1",
       "disabledMethods": ["RelocateVM_Task"]},
      {"kind": "vm", "id": "vm-3", "name": "c", "host": "host-1"},
      {"kind": "vm", "id": "vm-4", "name": "d", "host": "host-1",
       "recentTasks": [{"id": "task-40", "name": "PowerOnVM_Task"},
                       {"id": "task-41", "name": "RelocateVM_Task", "state": "running"}]},
      {"kind": "vm", "id": "vm-5", "name": "e", "host": "host-1",
       "recentTasks": [{"id": "task-50", "name": "RelocateVM_Task", "state": "success"},
                       {"id": "task-51", "name": "RelocateVM_Task", "vanished": true},
                       {"id": "task-52", "name": "RelocateVM_Task", "state": "queued"}]},
      {"kind": "vm", "id": "vm-6", "name": "f", "host": "host-1",
       "disabledMethods": ["RelocateVM_Task"]}]}}]}
})";

// The part of a disable request that is the same for every machine. It is compared as whole text,
// so a changed reason, source id or session scope fails the tests.
constexpr char kDisableRequest[] =
   "method={method=RelocateVM_Task, reasonId=Prevent Zindle during backup}; sourceId=backup; "
   "sessionScope=false";

class ZindleGuardTest : public ControllerTest {
protected:
   // Static, so it runs once before the first test of the suite and gives these tests their own
   // inventory.
   static void SetUpTestSuite() { sim = new ControllerSim(kMachines); }
   void SetUp() override
   {
      ControllerTest::SetUp();
      // Follows the base SetUp because the scope takes its logger from the connection.
      mLevel = std::make_unique<LogLevelScope>(conn->GetLogger(), Pendrix::Service::kLogInfo);
   }
   void TearDown() override
   {
      // Released before the base TearDown, so that the scope ends while the connection and its
      // logger are still there.
      mLevel.reset();
      ControllerTest::TearDown();
   }

   // Builds the machine references with the version text of the connection's own stub adapter. No
   // ids give an empty array, not a null one.
   Ref<Ferun::DataArray<Ferun::MoRef>> Vms(const std::vector<std::string> &ids)
   {
      auto vms = Pendrix::MakeRef<Ferun::DataArray<Ferun::MoRef>>();
      for (const std::string &id : ids) {
         vms->Append(Ferun::MakeMoRef(Ferun::GetMoType<Zyl::VirtualMachine>(), id,
                                      conn->GetStubAdapter()->GetVersionText()));
      }
      return vms;
   }

   void Disable(const std::vector<std::string> &ids)
   {
      YoxRuveDodCommon::AllowZindleForVMs(conn, Vms(ids), "backup", false);
   }

   std::vector<std::string> DisableCalls() const { return sim->Arguments("DisableMethods"); }

   // DisableOf("vm-1") gives "entity=VirtualMachine:vm-1; " followed by the common request text.
   static std::string DisableOf(const std::string &vm)
   {
      return "entity=VirtualMachine:" + vm + "; " + kDisableRequest;
   }

   std::unique_ptr<LogLevelScope> mLevel;
};

TEST_F(ZindleGuardTest, EmptyListOnlyRetrievesTheContent)
{
   Disable({});
   // The comparison covers the complete list of calls, so it also proves that no task was read and
   // no method disabled.
   EXPECT_EQ(sim->Ops(), std::vector<std::string>{"RetrieveServiceContent"});
}

TEST_F(ZindleGuardTest, OneMachineOfThreeDisabledAlreadyIsTolerated)
{
   // Disabling is one call per machine, in list order. The fault for vm-2 in the middle must not
   // keep vm-3 from being disabled, and it is swallowed because other machines succeeded.
   Disable({"vm-1", "vm-2", "vm-3"});
   EXPECT_THAT(DisableCalls(),
               ElementsAre(DisableOf("vm-1"), DisableOf("vm-2"), DisableOf("vm-3")));
}

TEST_F(ZindleGuardTest, EveryMachineDisabledAlreadyIsTheFault)
{
   // The fault comes out only when it struck every machine of the list, and only after all were
   // tried: vm-6 is still called after vm-2 has failed. A list of one follows the same rule.
   EXPECT_THROW(Disable({"vm-2", "vm-6"}), Zyl::Fault::MethodAlreadyDisabledFault::Exception);
   EXPECT_THAT(DisableCalls(), ElementsAre(DisableOf("vm-2"), DisableOf("vm-6")));
   EXPECT_THROW(Disable({"vm-6"}), Zyl::Fault::MethodAlreadyDisabledFault::Exception);
}

TEST_F(ZindleGuardTest, RunningRelocateTaskRefusesTheWholeList)
{
   Pendrix::Service::ScopedLogCapture capture;
   try {
      // The busy machine is second on purpose. That vm-1 is not disabled either shows that the
      // tasks of the whole list are checked before the first DisableMethods call.
      Disable({"vm-1", "vm-4"});
      ADD_FAILURE() << "disabled despite a running relocation";
   } catch (const Zyl::Fault::TaskInProgress::Exception &e) {
      ASSERT_TRUE(e.GetFault()->GetTask());
      // The fault carries the task that blocks. Task-40 comes earlier in the list but is a
      // power-on, so it must be passed over.
      EXPECT_EQ(e.GetFault()->GetTask()->GetId(), "task-41");
   }
   EXPECT_TRUE(DisableCalls().empty());
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("YoxRuveDodCommon::AllowZindleForVMs: A RelocateVM_Task on vm-4 is "
                        "runnning."));
}

TEST_F(ZindleGuardTest, FinishedAndVanishedTasksDoNotBlock)
{
   Pendrix::Service::ScopedLogCapture capture;
   // None of the three relocations is in the running state, and the queued one does not block
   // either. The vanished task is logged and skipped instead of failing the call.
   Disable({"vm-5"});
   EXPECT_THAT(DisableCalls(), ElementsAre(DisableOf("vm-5")));
   EXPECT_THAT(capture->GetLines("zylaccess"),
               Contains("YoxRuveDodCommon::AllowZindleForVMs: Cannot find the task task-51 at "
                        "278."));
}

TEST_F(ZindleGuardTest, EnablingIsOneCallForTheWholeList)
{
   // Enabling goes through although vm-4 has a running relocation that would refuse a disable.
   YoxRuveDodCommon::AllowZindleForVMs(conn, Vms({"vm-1", "vm-2", "vm-4"}), "backup", true);
   EXPECT_THAT(sim->Arguments("EnableMethods"),
               ElementsAre("entity=[VirtualMachine:vm-1, VirtualMachine:vm-2, "
                           "VirtualMachine:vm-4]; method=RelocateVM_Task; sourceId=backup"));
   EXPECT_TRUE(DisableCalls().empty());
   /* No task is read to enable. */
   EXPECT_EQ(sim->Ops(), (std::vector<std::string>{"RetrieveServiceContent", "EnableMethods"}));
   /* vm-2 may now be disabled like the others. */
   Disable({"vm-2"});
}

TEST(OptionalTextEquals, SetAndEqualByteForByte)
{
   using YoxRuveDodCommon::OptionalTextEquals;
   EXPECT_TRUE(OptionalTextEquals(std::string("RelocateVM_Task"), "RelocateVM_Task"));
   EXPECT_FALSE(OptionalTextEquals(std::nullopt, "RelocateVM_Task"));
   // An unset text equals nothing, not even the empty text, while a text that is set but empty
   // does equal it.
   EXPECT_FALSE(OptionalTextEquals(std::nullopt, ""));
   EXPECT_TRUE(OptionalTextEquals(std::string(), ""));
   EXPECT_FALSE(OptionalTextEquals(std::string("relocatevm_task"), "RelocateVM_Task"));
   EXPECT_FALSE(OptionalTextEquals(std::string("RelocateVM_Task "), "RelocateVM_Task"));
   // The explicit length of 3 keeps the bytes after the embedded null. Built from the bare
   // literals, both sides of the next check would be just "a" and compare equal.
   EXPECT_TRUE(OptionalTextEquals(std::string("a\0b", 3), std::string("a\0b", 3)));
   EXPECT_FALSE(OptionalTextEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

} // namespace
} // namespace ControllerTest

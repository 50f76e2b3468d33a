/*
 * The type library reads what the simulator answers for the NFC service, datastores, hosts'
 * virtual NIC managers, tasks and the authorization manager: every member the simulator sends
 * lands in the generated types, and its faults become the exceptions of their types.
 */
#include <gtest/gtest.h>

#include "ferun/ferunFaults.h"
#include "lib/zyl/tests/support/zylsimSession.h"
#include "tools/testsupport/zylsim_process.h"
#include "zyl/zylTypes.h"

namespace {

using Ferun::MoRef;
using Pendrix::MakeRef;
using Pendrix::Ref;

// The tests depend on links inside this text: vm-1 runs on host-1, whose name and thumbprint come
// back in its NFC tickets; selectedVnic names a candidate by its key; and task-2 is listed by the
// machine but cannot be read. Changing an id or key here means changing the expectations too.
const char kInventory[] = R"({
  "users": [{"name": "u", "password": "p"}],
  "rootFolder": {"children": [{"kind": "datacenter", "id": "dc-1", "name": "dc",
    "datastoreFolder": {"children": [{"kind": "datastore", "id": "ds-1", "name": "ds1",
      "clusteredTvdkSupported": true, "clusteredTvdkEnabled": true}]},
    "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01",
      "datastores": ["ds-1"], "thumbprint": "AA:BB",
      "netConfig": {"telvarBackupNFC": {"selectedVnic": ["vmk1"], "candidateVnic": [
        {"key": "vmk1", "ip": {"ipAddress": "", "ipV6": {"dhcpV6Enabled": true, "addresses": [
          {"ipAddress": "2001:db8::1", "origin": "dhcp", "state": "preferred"}]}}}]}}}]},
    "vmFolder": {"children": [{"kind": "vm", "id": "vm-1", "name": "vm1", "host": "host-1",
      "disks": [{"key": 2000, "backing": {"fileName": "[ds1] vm1/vm1.tvdk"}}],
      "recentTasks": [{"id": "task-1", "name": "RelocateVM_Task"},
                      {"id": "task-2", "vanished": true}]}]}}]}
})";

// One simulator process serves the whole suite, while each test gets its own session with it.
// Tests change the simulator's state through Configure and the authorization manager, so they rely
// on the reset in SetUp and not on the order in which they run.
class ZylsimControlPlane : public ::testing::Test, public ZylTest::ZylsimSession {
protected:
   static void SetUpTestSuite()
   {
      GzaTest::ZylsimOptions options;
      options.inventoryJson = kInventory;
      sim = new GzaTest::ZylsimProcess(options);
   }

   static void TearDownTestSuite()
   {
      delete sim;
   }

   void SetUp() override
   {
      // The reset comes before the login, so the session is opened on the simulator in its
      // starting state.
      sim->Reset();
      Open(*sim, "u", "p");
      instance = Stub<Zyl::ServiceInstance>("ServiceInstance");
   }

   static Ref<Ferun::DataArray<MoRef>> Vms(std::initializer_list<Ref<MoRef>> vms)
   {
      return MakeRef<Ferun::DataArray<MoRef>>(std::vector<Ref<MoRef>>(vms));
   }

   // Static because the suite hooks that create and delete it are static; it is valid from
   // SetUpTestSuite to TearDownTestSuite.
   static GzaTest::ZylsimProcess *sim;
   Ref<Zyl::ServiceInstance> instance;
};

GzaTest::ZylsimProcess *ZylsimControlPlane::sim = nullptr;

TEST_F(ZylsimControlPlane, TicketsFromTheTemplateAndFaultMessages)
{
   Ref<Zyl::InternalServiceInstanceContent> internal = instance->RetrieveInternalContent();
   // ASSERT and not EXPECT: the stub below is built from this reference.
   ASSERT_TRUE(internal && internal->GetNfcService());
   auto nfc = Ferun::CreateStub<Zyl::NfcService>(internal->GetNfcService(), adapter);
   Ref<MoRef> vm = Id("vm-1", Zyl::VirtualMachine::StaticType());

   // No ticket template is configured yet, so the values come from the inventory: host-1, where
   // vm-1 runs, supplies "hyx01" and "AA:BB".
   Ref<Zyl::NfcService::Ticket> t = nfc->RandomAccessOpen(vm, 2000, std::nullopt);
   EXPECT_EQ(t->GetHost(), "hyx01");
   EXPECT_EQ(t->GetPort(), 902);
   EXPECT_EQ(t->GetService(), "qela-nfc");
   EXPECT_FALSE(t->GetSessionId().empty());
   EXPECT_EQ(t->GetSslThumbprint(), "AA:BB");

   // A null in the template makes the simulator leave the member out, and the library must then
   // report no value instead of an empty string or zero.
   sim->Configure(R"({"nfcTicket": {"host": null, "port": null, "sslThumbprint": null,
                                    "service": "nfc", "sessionId": "s-1"}})");
   t = nfc->FileManagement(Id("ds-1", Zyl::Datastore::StaticType()), nullptr, std::nullopt,
                           std::nullopt);
   EXPECT_FALSE(t->GetHost().has_value());
   EXPECT_FALSE(t->GetPort().has_value());
   EXPECT_FALSE(t->GetSslThumbprint().has_value());
   EXPECT_EQ(t->GetService(), "nfc");
   EXPECT_EQ(t->GetSessionId(), "s-1");
   std::vector<GzaTest::ZylsimRequest> log = sim->Requests();
   // The two ticket calls are the last two requests in the log, so the first of them is one before
   // the end. Arguments passed as nullopt or null do not appear in the logged text.
   EXPECT_EQ(log[log.size() - 2].arguments, "vm=VirtualMachine:vm-1; diskDeviceKey=2000");
   EXPECT_EQ(log.back().arguments, "ds=Datastore:ds-1");

   // A message may be written in two forms: a plain string becomes the key of a message, and an
   // object sets key and message separately.
   sim->Configure(R"({"rules": [{"operation": "RandomAccessOpenReadonly", "fault": {
      "type": "SystemError", "faultMessage": ["first.key", {"key": "k2", "message": "m"}]}}]})");
   try {
      nfc->RandomAccessOpenReadonly(vm, std::nullopt);
      // Reached only if the call returns normally. A fault of another type is not caught below and
      // fails the test as an unexpected exception.
      ADD_FAILURE() << "no fault";
   } catch (const Ferun::Fault::SystemError::Exception &e) {
      const auto &messages = e.GetFault()->GetFaultMessage();
      ASSERT_TRUE(messages);
      ASSERT_EQ(messages->size(), 2u);
      EXPECT_EQ((*messages)[0]->GetKey(), "first.key");
      EXPECT_EQ((*messages)[1]->GetMessage(), "m");
   }
}

TEST_F(ZylsimControlPlane, DatastoreAndNetConfiguration)
{
   auto ds = Stub<Zyl::Datastore>("ds-1");
   EXPECT_EQ(ds->GetCapability()->GetClusteredTvdkSupported(), true);
   EXPECT_TRUE(ds->IsClusteredTvdkEnabled());
   EXPECT_EQ(ds->GetInfo()->GetName(), "ds1");

   auto host = Stub<Zyl::HostSystem>("host-1");
   auto manager = Ferun::CreateStub<Zyl::Host::VirtualNicManager>(
      host->GetConfigManager()->GetVirtualNicManager(), adapter);
   Ref<Zyl::Host::VirtualNicManager::NetConfig> config =
      manager->QueryNetConfig(Zyl::Host::VirtualNicManager::NICTYPE_TELVARBACKUPNFC);
   ASSERT_TRUE(config);
   ASSERT_TRUE(config->GetSelectedVnic());
   // The selection holds only the key "vmk1". ResolveLink looks it up inside the configuration
   // object and yields the candidate NIC that has this key.
   auto nic = Ferun::ResolveLink<Zyl::Host::VirtualNic>(*config, (*config->GetSelectedVnic())[0]);
   ASSERT_TRUE(nic);
   const auto &ip = nic->GetSpec()->GetIp();
   // The empty address was sent and stays a present, empty string, while autoConfigurationEnabled
   // below was not sent and so has no value, which is different from false.
   EXPECT_EQ(ip->GetIpAddress(), "");
   EXPECT_EQ(ip->GetIpV6Config()->GetDhcpV6Enabled(), true);
   EXPECT_FALSE(ip->GetIpV6Config()->GetAutoConfigurationEnabled().has_value());
   const auto &address = (*ip->GetIpV6Config()->GetIpV6Address())[0];
   EXPECT_EQ(address->GetOrigin(), "dhcp");
   EXPECT_EQ(address->GetDadState(), "preferred");
   // The inventory configures only telvarBackupNFC; another NIC type gives a null result, not a
   // fault.
   EXPECT_FALSE(manager->QueryNetConfig("management"));
}

TEST_F(ZylsimControlPlane, TasksAndDisabledMethods)
{
   auto vm = Stub<Zyl::VirtualMachine>("vm-1");
   auto tasks = vm->GetRecentTask();
   ASSERT_TRUE(tasks);
   ASSERT_EQ(tasks->size(), 2u);
   Ref<Zyl::TaskInfo> info = Ferun::CreateStub<Zyl::Task>((*tasks)[0], adapter)->GetInfo();
   EXPECT_EQ(info->GetName(), Zyl::VirtualMachine::METHOD_RELOCATE);
   // The inventory gives task-1 no state, and the simulator then reports it as running.
   EXPECT_EQ(info->GetState(), Zyl::TaskInfo::State::running);
   // A vanished task stays in the machine's list, so the reference is obtained without trouble and
   // the fault comes only when its info is read.
   EXPECT_THROW(Ferun::CreateStub<Zyl::Task>((*tasks)[1], adapter)->GetInfo(),
                Ferun::Fault::ManagedObjectNotFound::Exception);

   auto authz = Ferun::CreateStub<Zyl::AuthorizationManager>(content->GetAuthorizationManager(),
                                                             adapter);
   auto request = MakeRef<Zyl::AuthorizationManager::DisabledMethodRequest>();
   request->SetMethod(Zyl::VirtualMachine::METHOD_RELOCATE);
   request->SetReasonId("r");
   auto requests = MakeRef<Ferun::DataArray<Zyl::AuthorizationManager::DisabledMethodRequest>>(
      std::vector<Ref<Zyl::AuthorizationManager::DisabledMethodRequest>>{request});
   // Disabling is not idempotent: the same request from the same source "grix" is refused the
   // second time, and the fault names the source that holds the method.
   authz->DisableMethods(Vms({vm->GetMoRef()}), requests, std::string("grix"), false);
   try {
      authz->DisableMethods(Vms({vm->GetMoRef()}), requests, std::string("grix"), false);
      ADD_FAILURE() << "disabled twice";
   } catch (const Zyl::Fault::MethodAlreadyDisabledFault::Exception &e) {
      EXPECT_EQ(e.GetFault()->GetSourceId(), "grix");
   }
   auto methods = MakeRef<Ferun::DataArray<std::string>>(
      std::vector<std::string>{Zyl::VirtualMachine::METHOD_RELOCATE});
   authz->EnableMethods(Vms({vm->GetMoRef()}), methods, "grix");
   // Succeeds only if EnableMethods lifted the first disabling; otherwise the already-disabled
   // fault would be raised here and fail the test.
   authz->DisableMethods(Vms({vm->GetMoRef()}), requests, std::string("grix"), false);
}

} // namespace

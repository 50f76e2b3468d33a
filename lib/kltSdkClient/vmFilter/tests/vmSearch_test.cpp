/*
 * Search specifiers resolved against the management-server simulator: every kind, the
 * server calls each costs (from the simulator's request log), fault-tolerant pairs, the IP
 * lookup cache, faults of the search index, and power states the library does not know.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/vmFilter/vmFinder.h"
#include "ssl/sslIdDb.h"
#include "tools/testsupport/zylsim_process.h"
#include "zyl/zylTypes.h"

namespace {

using KltSdkClient::Search::FindUniqueVm;
using Pendrix::Ref;

/*
 * DC1: web01 (on), folder Sub with db01 (off), a fault-tolerant pair sharing an address and
 * BIOS UUID, and odd, whose power state is one the library does not know.
 * DC2: app01 (suspended).
 */
const char kInventory[] = R"({
  "users": [{"name": "backup", "password": "test-only"}],
  "rootFolder": {"children": [
    {"kind": "datacenter", "id": "dc-1", "name": "DC1",
     "datastoreFolder": {"children": [{"kind": "datastore", "id": "ds-1", "name": "ds1"}]},
     "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "h1",
                                  "datastores": ["ds-1"]}]},
     "vmFolder": {"children": [
       {"kind": "vm", "id": "vm-1", "name": "web01", "host": "host-1", "uuid": "u-1",
        "guest": {"ipAddress": "10.1.0.1"}},
       {"kind": "folder", "name": "Sub", "children": [
         {"kind": "vm", "id": "vm-2", "name": "db01", "host": "host-1", "uuid": "u-2",
          "powerState": "poweredOff", "guest": {"ipAddress": "10.1.0.2"}}]},
       {"kind": "vm", "id": "vm-3", "name": "ft-primary", "host": "host-1", "uuid": "u-ft",
        "instanceUuid": "i-3", "guest": {"ipAddress": "10.1.0.5"},
        "faultTolerance": {"role": 1, "instanceUuids": ["i-3", "i-4"]}},
       {"kind": "vm", "id": "vm-4", "name": "ft-secondary", "host": "host-1", "uuid": "u-ft",
        "instanceUuid": "i-4", "guest": {"ipAddress": "10.1.0.5"},
        "faultTolerance": {"role": 2, "instanceUuids": ["i-3", "i-4"]}},
       {"kind": "vm", "id": "vm-5", "name": "odd", "host": "host-1", "uuid": "u-5",
        "powerState": "migrating"}]}},
    {"kind": "datacenter", "id": "dc-2", "name": "DC2",
     "datastoreFolder": {"children": [{"kind": "datastore", "id": "ds-2", "name": "ds2"}]},
     "hostFolder": {"children": [{"kind": "host", "id": "host-2", "name": "h2",
                                  "datastores": ["ds-2"]}]},
     "vmFolder": {"children": [
       {"kind": "vm", "id": "vm-6", "name": "app01", "host": "host-2", "uuid": "u-6",
        "powerState": "suspended"}]}}]}
})";

const char kTwoMachines[] = R"({
  "users": [{"name": "backup", "password": "test-only"}],
  "rootFolder": {"children": [
    {"kind": "datacenter", "id": "dc-1", "name": "DC1",
     "vmFolder": {"children": [{"kind": "vm", "id": "vm-1", "name": "a"},
                               {"kind": "vm", "id": "vm-2", "name": "b"}]}}]}
})";

std::string WriteInventory(const GzaTest::TempDir &dir, const char *text)
{
   std::string path = dir.File("inventory.json");
   std::ofstream(path) << text;
   return path;
}

class VmSearchTest : public ::testing::Test {
protected:
   static void Start(const char *inventory)
   {
      sInventoryDir = std::make_unique<GzaTest::TempDir>();
      GzaTest::ZylsimOptions options;
      options.inventory = WriteInventory(*sInventoryDir, inventory);
      sSim = std::make_unique<GzaTest::ZylsimProcess>(std::move(options));
      SSLId *id = SSLId_FromString(1, sSim->Thumbprint().c_str());
      SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
      SSLId_Free(id);
      KltSdkClient::Connect(sConn, sSim->Address(), "vmSearchTest", "");
      sConn->Login("backup", "test-only");
   }

   static void SetUpTestSuite() { Start(kInventory); }

   static void TearDownTestSuite()
   {
      sConn.reset();
      sSim.reset();
      sInventoryDir.reset();
   }

   void SetUp() override { sSim->Reset(); }

   /* The machine's id and the server calls the look-up made. */
   static std::pair<std::string, std::vector<std::string>> Find(const std::string &spec,
                                                                const std::string &cache = "")
   {
      size_t first = sSim->Requests().size();
      Ref<Ferun::MoRef> vm;
      FindUniqueVm(sConn, spec, cache, vm);
      return {vm ? vm->GetId() : "", sSim->OperationsSince(first)};
   }

   static std::string FailureOf(const std::string &spec)
   {
      try {
         Find(spec);
      } catch (const KltSdkClient::KltSdkException &e) {
         return e.GetMessage();
      }
      return "(found)";
   }

   static std::unique_ptr<GzaTest::TempDir> sInventoryDir;
   static std::unique_ptr<GzaTest::ZylsimProcess> sSim;
   static Ref<KltSdkClient::RpcConnection> sConn;
};

std::unique_ptr<GzaTest::TempDir> VmSearchTest::sInventoryDir;
std::unique_ptr<GzaTest::ZylsimProcess> VmSearchTest::sSim;
Ref<KltSdkClient::RpcConnection> VmSearchTest::sConn;

const std::string RSC = "RetrieveServiceContent";
const std::string READ = "RetrievePropertiesEx";

std::vector<std::string> Ops(std::initializer_list<std::vector<std::string>> parts)
{
   std::vector<std::string> all;
   for (const auto &p : parts) {
      all.insert(all.end(), p.begin(), p.end());
   }
   return all;
}

std::vector<std::string> Times(size_t n, const std::string &op)
{
   return std::vector<std::string>(n, op);
}

TEST_F(VmSearchTest, EveryKindFindsItsMachineWithTheServerCallsItCosts)
{
   Find("MoRef:vm-1"); // the adapter learns its property collector once

   /* Walk of the whole tree: root folder (1 service content, 1 read), per datacenter its two
    * folders and its virtual-machine folder's children, folder Sub's children. */
   const auto walk = [](size_t machineReads) {
      return Ops({{RSC}, Times(1 + 3 + 1 + 3, READ), Times(machineReads, READ)});
   };
   struct Case {
      std::string spec;
      std::string vm;
      std::vector<std::string> calls;
   } cases[] = {
      {"MoRef:vm-1", "vm-1", {RSC, READ, READ}},
      {"moref:vm-2", "vm-2", {RSC, READ, READ}},
      {"Uuid:u-2", "vm-2", {RSC, "FindByUuid", "FindAllByUuid", READ}},
      {"IpAddr:10.1.0.2", "vm-2", {RSC, "FindAllByIp", READ}},
      /* The datastore path: each datacenter's two folders read to find the datacenters. */
      {"Wyv:[ds2] app01/app01.wyv", "vm-6",
       Ops({{RSC, RSC}, Times(1 + 2 + 2, READ),
            {"FindByDatastorePath", "FindByDatastorePath", READ}})},
      /* Name and PowerState read one property of each of the six machines. */
      {"Name:db01", "vm-2", Ops({walk(6), {READ}})},
      {"PowerState:SUSPENDED", "vm-6", Ops({walk(6), {READ}})},
      /* A fault-tolerant pair names its primary. */
      {"Uuid:u-ft", "vm-3", {RSC, "FindByUuid", "FindAllByUuid", READ, READ}},
      {"IpAddr:10.1.0.5", "vm-3", {RSC, "FindAllByIp", READ, READ}},
   };
   for (const Case &c : cases) {
      auto [vm, calls] = Find(c.spec);
      EXPECT_EQ(vm, c.vm) << c.spec;
      EXPECT_EQ(calls, c.calls) << c.spec;
   }
}

TEST_F(VmSearchTest, FailuresNameTheSpecifier)
{
   EXPECT_EQ(FailureOf("Any"), "Specifier Any matches more than one VM.");
   EXPECT_EQ(FailureOf("Foo:x"), "Invalid search specifier: Foo:x");
   EXPECT_EQ(FailureOf("No:x"), "Could not find virtual machine specified by No:x");
   EXPECT_EQ(FailureOf("MoRef:vm-gone"), "Could not find virtual machine specified by MoRef:vm-gone");
   EXPECT_EQ(FailureOf("MoRef:host-1"), "Could not find virtual machine specified by MoRef:host-1");
   EXPECT_EQ(FailureOf("Uuid:nobody"), "Could not find virtual machine specified by Uuid:nobody");
   EXPECT_EQ(FailureOf("IpAddr:10.9.9.9"),
             "Could not find virtual machine specified by IpAddr:10.9.9.9");
   EXPECT_EQ(FailureOf("Wyv:[ds1] none.wyv"),
             "Could not find virtual machine specified by Wyv:[ds1] none.wyv");
   EXPECT_EQ(FailureOf("Name:WEB01"), "Could not find virtual machine specified by Name:WEB01");
   EXPECT_EQ(FailureOf("PowerState:running"), "Invalid powerstate: running");
   EXPECT_EQ(FailureOf("PowerState"), "Invalid search criteria specification ");
   EXPECT_EQ(FailureOf("Uuid:"), "Invalid search criteria specification ");
   EXPECT_EQ(FailureOf("IpAddr:no-such-host.invalid"),
             "Could not resolve IP address for no-such-host.invalid");
}

TEST_F(VmSearchTest, AnUnknownPowerStateIsNoMatch)
{
   /* db01 is the only machine powered off; odd's state is neither on, off nor suspended. */
   EXPECT_EQ(Find("PowerState:off").first, "vm-2");
   Ref<KltSdkClient::Search::VmFinder> finder;
   KltSdkClient::Search::CreateVmFinder(sConn, "", finder);
   finder->SetSearchSpec("PowerState:on");
   KltSdkClient::Search::VmList found;
   finder->Find(nullptr, false, found);
   std::vector<std::string> ids;
   for (const auto &vm : found) {
      ids.push_back(vm->GetMoRef()->GetId());
   }
   EXPECT_EQ(ids, (std::vector<std::string>{"vm-1", "vm-3", "vm-4"}));
}

TEST_F(VmSearchTest, FaultsOfTheFindAllCallsReachTheCaller)
{
   sSim->Configure(R"({"rules": [
      {"operation": "FindAllByUuid", "fault": {"type": "NoPermission", "message": "no view"}},
      {"operation": "FindAllByIp", "fault": {"type": "SystemError", "message": "index down"}}]})");
   EXPECT_THROW(Find("Uuid:u-1"), Zyl::Fault::NoPermission::Exception);
   EXPECT_THROW(Find("IpAddr:10.1.0.1"), Ferun::Fault::SystemError::Exception);

   sSim->Configure(R"({"rules": [{"operation": "FindAllByIp", "drop": true}]})");
   EXPECT_THROW(Find("IpAddr:10.1.0.1"), Pendrix::Exception);
}

TEST_F(VmSearchTest, IpSearchesKeepTheLookupCache)
{
   GzaTest::TempDir dir;
   std::string cache = dir.File("ipcache");

   /* One machine found: its BIOS UUID is stored under the key as written. */
   EXPECT_EQ(Find("IpAddr:10.1.0.1", cache).first, "vm-1");
   std::string text = GzaTest::ReadFileText(cache);
   EXPECT_EQ(text.substr(0, text.find(' ')), "ipaddr:10.1.0.1");
   EXPECT_EQ(text.substr(text.rfind(' ')), " uuid:u-1\n\n");

   /* Nothing found by address: the cached UUID is searched instead. */
   std::ofstream(cache) << "ipaddr:10.1.0.99 1 uuid:u-2\n\n";
   auto [vm, calls] = Find("IpAddr:10.1.0.99", cache);
   EXPECT_EQ(vm, "vm-2");
   /* Both the repeated search and the first one check the result for secondaries. */
   EXPECT_EQ(calls, (std::vector<std::string>{RSC, "FindAllByIp", RSC, "FindByUuid",
                                              "FindAllByUuid", READ, READ}));

   /* Two machines (the pair, before its secondary is dropped): the key goes. */
   std::ofstream(cache) << "ipaddr:10.1.0.5 1 uuid:u-1\n\n";
   EXPECT_EQ(Find("IpAddr:10.1.0.5", cache).first, "vm-3");
   EXPECT_EQ(GzaTest::ReadFileText(cache), "");

   /* An address that no longer resolves removes its key before the error. */
   std::ofstream(cache) << "ipaddr:gone.invalid 1 uuid:u-1\n\nipaddr:x 2 uuid:u-2\n\n";
   EXPECT_THROW(Find("IpAddr:gone.invalid", cache), KltSdkClient::KltSdkException);
   EXPECT_EQ(GzaTest::ReadFileText(cache), "ipaddr:x 2 uuid:u-2\n\n");

   /* Other kinds never touch the cache; without a path nothing is written. */
   std::string untouched = "not a cache file\n";
   std::ofstream(cache) << untouched;
   EXPECT_EQ(Find("Uuid:u-1", cache).first, "vm-1");
   EXPECT_EQ(Find("IpAddr:10.1.0.1").first, "vm-1");
   EXPECT_EQ(GzaTest::ReadFileText(cache), untouched);
}

TEST_F(VmSearchTest, ACorruptCacheFileIsReplaced)
{
   GzaTest::TempDir dir;
   std::string cache = dir.File("ipcache");
   std::ofstream(cache, std::ios::binary) << std::string("\xff\x00 zz\n\x01", 6);
   EXPECT_EQ(Find("IpAddr:10.1.0.2", cache).first, "vm-2");
   std::string text = GzaTest::ReadFileText(cache);
   EXPECT_EQ(text.rfind("ipaddr:10.1.0.2 ", 0), 0u) << text;
}

class TwoMachinesTest : public VmSearchTest {
protected:
   static void SetUpTestSuite() { Start(kTwoMachines); }
};

TEST_F(TwoMachinesTest, AnyOverTwoMachinesIsNotUnique)
{
   EXPECT_EQ(FailureOf("Any"), "Specifier Any matches more than one VM.");
   EXPECT_EQ(Find("Name:b").first, "vm-2");
}

} // namespace

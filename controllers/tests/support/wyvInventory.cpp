/*
 * The virtual-machine controller's inventory: see wyvInventory.h.
 */
#include "wyvInventory.h"

#include "controllers/specControllerRegistry.h"
#include "zyl/zylTypes.h"
#include "ferun/stub.h"
#include "tools/testsupport/server_process.h"

namespace ControllerTest {

// Supplies the inventory for the virtual-machine controller's tests, with helpers that make
// controllers on it and reach its datastore files. The values depend on each other. The limit of
// "my ds" is 100 GiB: disk 2000 of vm-42 is exactly 1 GiB below it (103809024 KB), disk 2001 is 1
// KB larger. Host-21 does not list "far", where vm-46 and the parent of disk 2004 live, and the
// parent of disk 2011 names a datastore that does not exist here. Snapshot-101 belongs to vm-42,
// snapshot-201 to vm-43. Controller 1000 skips unit 7, the SCSI adapter's own ID.
const char kWyvInventory[] = R"json({
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"id": "group-d1", "name": "Datacenters", "children": [
    {"kind": "folder", "id": "group-f1", "name": "F", "children": [
      {"kind": "datacenter", "id": "datacenter-2", "name": "DC 1",
       "datastoreFolder": {"id": "group-s5", "children": [
         {"kind": "datastore", "id": "datastore-11", "name": "my ds", "maxFileSize": 107374182400},
         {"kind": "datastore", "id": "datastore-12", "name": "obj", "type": "nebb"},
         {"kind": "datastore", "id": "datastore-13", "name": "far"}]},
       "hostFolder": {"id": "group-h4", "children": [
         {"kind": "host", "id": "host-21", "name": "hyx01.zyl.local", "ipAddress": "127.0.0.1",
          "datastores": ["datastore-11", "datastore-12"]},
         {"kind": "host", "id": "host-22", "name": "hyx02.zyl.local",
          "datastores": ["datastore-13"]}]},
       "vmFolder": {"id": "group-v3", "children": [
         {"kind": "vm", "id": "vm-42", "name": "web01", "host": "host-21",
          "uuid": "42104c3a-6b9e-1d5f-8a2c-0e7b3d9f6a11",
          "instanceUuid": "50127e3b-9c2d-4a8f-b1e6-7d3c0a5f2b94",
          "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}, {"kind": "ide", "key": 200, "bus": 0},
                          {"kind": "sata", "key": 15000, "bus": 0}],
          "disks": [
            {"key": 2008, "controllerKey": 15000, "unit": 1, "capacityInBytes": 1073741824,
             "backing": {"kind": "SparseVer2", "fileName": "[my ds] web01/clone-000001.tvdk",
                         "parent": {"kind": "SparseVer2", "fileName": "[my ds] web01/web01.tvdk"}}},
            {"key": 2000, "controllerKey": 1000, "unit": 0, "capacityInKB": 103809024,
             "capacityInBytes": 106300440576,
             "changedAreas": [{"start": 0, "length": 65536}],
             "backing": {"kind": "SparseVer2", "fileName": "[my ds] web01/web01-000001.tvdk",
                         "uuid": "60 00 C2 9a 11 22 33 44-55 66 77 88 99 aa bb cc",
                         "changeId": "cid-sparse/2",
                         "parent": {"kind": "SparseVer2", "fileName": "[my ds] web01/web01.tvdk", "changeId": "cid-flat/1",
                                    "uuid": "60 00 C2 9b 00 00 00 00-00 00 00 00 00 00 00 01"}}},
            {"key": 2001, "controllerKey": 1000, "unit": 1, "capacityInKB": 103809025,
             "backing": {"fileName": "[my ds] web01/big.tvdk"}},
            {"key": 2002, "controllerKey": 200, "unit": 0,
             "backing": {"fileName": "[my ds] web01/ide.tvdk"}},
            {"key": 2004, "controllerKey": 1000, "unit": 2,
             "backing": {"kind": "SeSparse", "fileName": "[my ds] web01/se.tvdk", "changeId": "cid-se/3",
                         "parent": {"kind": "SeSparse", "fileName": "[far] base/base.tvdk"}}},
            {"key": 2005, "controllerKey": 1000, "unit": 3,
             "backing": {"kind": "FlatVer1", "fileName": "[my ds] web01/v1.tvdk"}},
            {"key": 2006, "controllerKey": 15000, "unit": 0,
             "backing": {"fileName": "[obj] web01/obj.tvdk"}},
            {"key": 2007, "controllerKey": 1000, "unit": 4,
             "backing": {"kind": "RawDiskMappingVer1", "fileName": "[my ds] web01/rdm.tvdk",
                         "diskMode": "persistent", "changeId": "cid-rdm/4"}},
            {"key": 2009, "controllerKey": 1000, "unit": 5,
             "backing": {"fileName": "[my ds] web01/secret.tvdk",
                         "keyId": {"keyId": "1234", "providerId": "kms-1"}}},
            {"key": 2010, "controllerKey": 1000, "unit": 6,
             "backing": {"kind": "SparseVer1", "fileName": "[my ds] web01/s1.tvdk"}},
            {"key": 2011, "controllerKey": 1000, "unit": 8,
             "backing": {"kind": "SparseVer2", "fileName": "[my ds] web01/nods-000001.tvdk",
                         "parent": {"kind": "SparseVer2", "fileName": "[nowhere] base.tvdk"}}}],
          "snapshots": [{"id": "snapshot-101", "name": "nightly", "disks": [
            {"key": 2000, "controllerKey": 1000, "unit": 0,
             "changedAreas": [{"start": 4096, "length": 4096}],
             "backing": {"fileName": "[my ds] web01/web01.tvdk", "changeId": "cid-flat/1"}}]}]},
         {"kind": "vm", "id": "vm-43", "name": "db01", "host": "host-21",
          "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
          "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
                     "backing": {"fileName": "[my ds] db01/db01.tvdk"}}],
          "snapshots": [{"id": "snapshot-201", "name": "other"}]},
         {"kind": "vm", "id": "vm-44", "name": "proxy", "host": "host-21",
          "files": {"vmPathName": "[my ds] proxy/proxy.wyv"},
          "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
          "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
                     "backing": {"fileName": "[my ds] proxy/proxy.tvdk"}}]},
         {"kind": "vm", "id": "vm-46", "name": "faraway", "host": "host-21",
          "files": {"vmPathName": "[far] faraway/faraway.wyv"},
          "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
          "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
                     "backing": {"fileName": "[far] faraway/faraway.tvdk"}}]},
         {"kind": "vApp", "id": "vapp-1", "name": "app", "children": [
           {"kind": "vm", "id": "vm-45", "name": "app01", "host": "host-21",
            "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
            "disks": [{"key": 2000, "controllerKey": 1000, "unit": 0,
                       "backing": {"fileName": "[my ds] app01/app01.tvdk"}}]}]}]}}]}]}
})json";

// Builds the reference from the type, the id and the connection's version text, so conn has to be
// set. The id is not compared with the inventory here.
Pendrix::Ref<Ferun::MoRef> WyvTest::SnapshotRef(const std::string &id)
{
   return Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Vm::Snapshot>(), id,
                           conn->GetStubAdapter()->GetVersionText());
}

// Makes the controller through the registry, by the same route as any other caller, so a creator's
// exception reaches the test: a specifier without "=", such as "moref:vm-1", is refused with a
// KltSdkException. A null snapshot means a controller without one.
std::unique_ptr<YoxRuveDodCommon::Controller::SpecController> WyvTest::VmController(
   const char *specifier, const char *snapshot)
{
   YoxRuveDodSpec spec{};
   // The type has to agree with the union member filled in next, since the registry picks the
   // creator by it. The braces above have zeroed the rest of the spec.
   spec.specType = YOXRUVEDOD_SPEC_VM;
   spec.u.vm.vmSpec = specifier;
   // Held in a local because the factory takes a bare pointer: the reference has to stay alive
   // until the call returns. Without a snapshot it is empty and get() passes null on.
   Pendrix::Ref<Ferun::MoRef> snap = snapshot ? SnapshotRef(snapshot) : nullptr;
   return YoxRuveDodCommon::Controller::CreateSpecController(
      YoxRuveDodCommon::Controller::GetSpecControllerRegistry(), spec.specType, spec, conn.get(),
      snap.get());
}

// Writes straight into the simulator's folder for "my ds" instead of uploading, so the file is in
// place without a transfer that Transfers() would report. An existing file's path can be reused,
// as the directory step accepts one that is already there.
void WyvTest::PutDatastoreFile(const std::string &relative, const std::string &bytes)
{
   std::string path = sim->Sim().FolderRoot() + "/my ds/" + relative;
   // The directory is everything before the last slash: "web01/a.bin" needs ".../my ds/web01". A
   // plain "a.bin" still has the slash after "my ds" to cut at, so rfind finds one in either case.
   GzaTest::RunCommand({"mkdir", "-p", path.substr(0, path.rfind('/'))});
   GzaTest::WriteFileText(path, bytes);
}

// The counterpart of PutDatastoreFile, with the same relative path. It reads from disk and not
// through the server, so checking a file's content adds nothing to the request log.
std::string WyvTest::ReadDatastoreFile(const std::string &relative)
{
   return GzaTest::ReadFileText(sim->Sim().FolderRoot() + "/my ds/" + relative);
}

// Lists the datastore file requests in log order as "<method> <path>?<query>". The question mark
// is there even when the query is empty, so expected texts have to include it.
std::vector<std::string> WyvTest::Transfers()
{
   std::vector<std::string> seen;
   // Requests() begins at the last mark, which Connect() sets after the login; transfers made
   // before that are left out.
   for (const GzaTest::ZylsimRequest &r : sim->Requests()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test: "/folder/web01/a.tvdk" counts, "/x/folder/a.tvdk" and a bare "/folder" do not.
      if (r.path.rfind("/folder/", 0) == 0) {
         seen.push_back(r.method + " " + r.path + "?" + r.query);
      }
   }
   return seen;
}

} // namespace ControllerTest

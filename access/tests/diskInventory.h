/*
 * The inventory of the disk-query tests, for zylsim, and the disk paths in it.
 */
#pragma once

#include "tools/testsupport/zylsim_process.h"

namespace AccessTest {

/*
 * vm-42 on host-21 (127.0.0.1), its disks on "my ds": 2000 a sparse disk over a flat parent,
 * with two changed areas over 1 GiB; 2001 with none; 2005 a first-version flat disk without
 * change id; 2009 encrypted. snapshot-101 holds disk 2000 as the flat parent, a disk path
 * of the snapshot and not of the machine as it is now; its relocation task-41 has ended. host-21 takes crypto keys at once. The
 * encrypted first-class disk fcd-1 has the snapshot fsnap-1 with a file, a change id and
 * changed areas of its own; its file is the disk's parent.
 */
inline constexpr char kDiskInventory[] = R"json({
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"id": "group-d1", "name": "Datacenters", "children": [
    {"kind": "datacenter", "id": "datacenter-2", "name": "DC 1",
     "datastoreFolder": {"id": "group-s5", "children": [
       {"kind": "datastore", "id": "datastore-11", "name": "my ds"}]},
     "hostFolder": {"id": "group-h4", "children": [
       {"kind": "host", "id": "host-21", "name": "hyx01.zyl.local", "ipAddress": "127.0.0.1",
        "cryptoState": "safe",
        "thumbprint": "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:01",
        "datastores": ["datastore-11"]}]},
     "vmFolder": {"id": "group-v3", "children": [
       {"kind": "vm", "id": "vm-42", "name": "web01", "host": "host-21",
        "files": {"vmPathName": "[my ds] web01/web01.wyv"},
        "recentTasks": [{"id": "task-41", "name": "RelocateVM_Task", "state": "success"}],
        "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
        "disks": [
          {"key": 2000, "controllerKey": 1000, "unit": 0, "capacityInBytes": 1073741824,
           "changedAreas": [{"start": 0, "length": 65536}, {"start": 1048576, "length": 4096}],
           "backing": {"kind": "SparseVer2", "fileName": "[my ds] web01/web01-000001.tvdk",
                       "changeId": "cid-sparse/2",
                       "parent": {"kind": "SparseVer2", "fileName": "[my ds] web01/web01.tvdk",
                                  "changeId": "cid-flat/1"}}},
          {"key": 2001, "controllerKey": 1000, "unit": 1, "capacityInBytes": 1073741824,
           "changedAreas": [],
           "backing": {"fileName": "[my ds] web01/empty.tvdk", "changeId": "cid-empty/1"}},
          {"key": 2005, "controllerKey": 1000, "unit": 3,
           "backing": {"kind": "FlatVer1", "fileName": "[my ds] web01/v1.tvdk"}},
          {"key": 2009, "controllerKey": 1000, "unit": 5,
           "backing": {"fileName": "[my ds] web01/secret.tvdk",
                       "keyId": {"keyId": "1234", "providerId": "kms-1"}}}],
        "snapshots": [{"id": "snapshot-101", "name": "nightly", "disks": [
          {"key": 2000, "controllerKey": 1000, "unit": 0, "capacityInBytes": 1073741824,
           "changedAreas": [{"start": 4096, "length": 4096}],
           "backing": {"fileName": "[my ds] web01/web01.tvdk", "changeId": "cid-flat/1"}}]}]}]}}]},
  "firstClassDisks": [
    {"id": "fcd-1", "name": "data", "datastore": "datastore-11",
     "fileName": "[my ds] fcd/data-000002.tvdk", "changeId": "cid-fcd/3", "keyId": "key-1",
     "parents": [{"fileName": "[my ds] fcd/data-000001.tvdk", "keyId": "key-1"},
                 "[my ds] fcd/data.tvdk"],
     "changedAreas": [{"start": 0, "length": 4096}],
     "snapshots": [{"id": "fsnap-1", "fileName": "[my ds] fcd/data-000001.tvdk",
                    "changeId": "cid-fsnap/1", "changedAreas": [{"start": 8192, "length": 512}]}]}]
})json";

inline constexpr char kKeyHostThumbprint[] =
   "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:01";

/*
 * A single host (apiType HostAgent, so its own object is ha-host) with thumbprint, running
 * vm-42 with the sparse disk and the encrypted one of the inventory above.
 */
inline constexpr char kHostInventory[] = R"json({
  "server": {"apiType": "HostAgent"},
  "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
  "rootFolder": {"id": "group-d1", "name": "Datacenters", "children": [
    {"kind": "datacenter", "id": "ha-datacenter", "name": "ha-datacenter",
     "datastoreFolder": {"id": "group-s5", "children": [
       {"kind": "datastore", "id": "datastore-11", "name": "my ds"}]},
     "hostFolder": {"id": "group-h4", "children": [
       {"kind": "host", "name": "hyx01.zyl.local", "ipAddress": "127.0.0.1",
        "thumbprint": "3a:7f:22:91:0c:5e:b4:6d:18:e2:9f:40:cd:73:a1:58:06:bb:e4:2c",
        "datastores": ["datastore-11"]}]},
     "vmFolder": {"id": "group-v3", "children": [
       {"kind": "vm", "id": "vm-42", "name": "web01", "host": "ha-host",
        "files": {"vmPathName": "[my ds] web01/web01.wyv"},
        "controllers": [{"kind": "scsi", "key": 1000, "bus": 0}],
        "disks": [
          {"key": 2000, "controllerKey": 1000, "unit": 0, "capacityInBytes": 1073741824,
           "backing": {"kind": "SparseVer2", "fileName": "[my ds] web01/web01-000001.tvdk",
                       "parent": {"kind": "SparseVer2", "fileName": "[my ds] web01/web01.tvdk"}}},
          {"key": 2009, "controllerKey": 1000, "unit": 5,
           "backing": {"fileName": "[my ds] web01/secret.tvdk",
                       "keyId": {"keyId": "1234", "providerId": "kms-1"}}}]}]}}]}
})json";

inline constexpr char kHostThumbprint[] =
   "3a:7f:22:91:0c:5e:b4:6d:18:e2:9f:40:cd:73:a1:58:06:bb:e4:2c";

/* Disk paths of vm-42; kUnknown is none of its disks. */
inline constexpr char kSparse[] = "[my ds] web01/web01-000001.tvdk";
inline constexpr char kFlat[] = "[my ds] web01/web01.tvdk";
inline constexpr char kEmpty[] = "[my ds] web01/empty.tvdk";
inline constexpr char kFlatV1[] = "[my ds] web01/v1.tvdk";
inline constexpr char kSecret[] = "[my ds] web01/secret.tvdk";
inline constexpr char kUnknown[] = "[my ds] web01/none.tvdk";

/* A zylsim on that inventory text; the caller deletes it. */
inline GzaTest::ZylsimProcess *StartZylsim(const char *inventory)
{
   GzaTest::ZylsimOptions options;
   options.inventoryJson = inventory;
   return new GzaTest::ZylsimProcess(options);
}

} // namespace AccessTest

"""Disks of virtual machines: changed areas now and at a snapshot, sizes, the vApp parent and
the datastores' maximum file size."""

import unittest

from simtest import NS, XSI_TYPE, LoggedInTestCase

PC = ("PropertyCollector", "propertyCollector")
GIB = 1 << 30

INVENTORY = {
    "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
    "rootFolder": {"children": [{
        "kind": "datacenter", "id": "dc-1", "name": "DC",
        "datastoreFolder": {"children": [
            {"kind": "datastore", "id": "ds-1", "name": "ds1", "maxFileSize": 100 * GIB},
            {"kind": "datastore", "id": "ds-2", "name": "ds2", "maxFileSize": (1 << 63) - 1},
            {"kind": "datastore", "id": "ds-3", "name": "ds3", "maxFileSize": None},
            {"kind": "datastore", "id": "ds-4", "name": "ds4"}]},
        "hostFolder": {"children": [
            {"kind": "host", "id": "host-1", "name": "hyx01", "datastores": ["ds-1", "ds-2"]}]},
        "vmFolder": {"id": "group-v3", "children": [
            {"kind": "vm", "id": "vm-42", "name": "vm42", "host": "host-1",
             "disks": [{"key": 2000, "capacityInBytes": 8 * GIB,
                        "changedAreas": {"*": [{"start": 0, "length": 4096},
                                               {"start": GIB, "length": 8192}],
                                         "52 aa/7": [{"start": GIB + 4096, "length": 512}]},
                        "backing": {"fileName": "[ds1] vm42/vm42.tvdk"}},
                       {"key": 2001, "capacityInBytes": 3 * 1024 + 5, "capacityInKB": None,
                        "backing": {"fileName": "[ds1] vm42/b.tvdk"}}],
             "snapshots": [{"id": "snapshot-1", "name": "s1", "disks": [
                 {"key": 2000, "capacityInBytes": 4 * GIB, "capacityInKB": 7,
                  "changedAreas": [{"start": 512, "length": 512}],
                  "backing": {"fileName": "[ds1] vm42/vm42-000001.tvdk"}}]}]},
            {"kind": "vm", "id": "vm-43", "name": "vm43", "host": "host-1", "instanceUuid": None,
             "snapshots": [{"id": "snapshot-9", "name": "other"}]},
            {"kind": "vApp", "id": "resgroup-v7", "name": "app", "children": [
                {"kind": "vm", "id": "vm-50", "name": "inapp", "host": "host-1"}]}]}}]},
}


def query(vm="vm-42", key=2000, start=0, change_id="*", snapshot=None):
    snap = '<snapshot type="Vm.Snapshot">%s</snapshot>' % snapshot if snapshot else ""
    return ("QueryChangedDiskAreas", "VirtualMachine", vm,
            "%s<deviceKey>%d</deviceKey><startOffset>%d</startOffset><changeId>%s</changeId>"
            % (snap, key, start, change_id))


def change_info(reply):
    rv = reply.returnval()
    assert rv.get(XSI_TYPE) == "VirtualMachine.DiskChangeInfo", reply.body[:300]
    areas = [(int(a.findtext("z:start", namespaces=NS)), int(a.findtext("z:length", namespaces=NS)))
             for a in rv.findall("z:changedArea", NS)]
    return int(rv.findtext("z:startOffset", namespaces=NS)), \
        int(rv.findtext("z:length", namespaces=NS)), areas


def prop_spec(obj_type, obj_id, path):
    return ("<specSet><propSet><type>%s</type><pathSet>%s</pathSet></propSet>"
            '<objectSet><obj type="%s">%s</obj></objectSet></specSet><options/>'
            % (obj_type, path, obj_type, obj_id))


class ChangedAreasTest(LoggedInTestCase):
    inventory = INVENTORY

    def test_answers_from_the_disk_fixture_now_and_at_a_snapshot(self):
        cases = [
            (dict(), (0, 8 * GIB, [(0, 4096), (GIB, 8192)])),
            # From an offset: areas that end before it are left out, the one across it is cut.
            (dict(start=GIB + 4096), (GIB + 4096, 7 * GIB - 4096, [(GIB + 4096, 4096)])),
            (dict(change_id="52 aa/7"), (0, 8 * GIB, [(GIB + 4096, 512)])),
            # A snapshot's disk has its own fixture, whatever the change id.
            (dict(snapshot="snapshot-1", change_id="x"), (0, 4 * GIB, [(512, 512)])),
            # A disk without a fixture has no changed areas.
            (dict(key=2001), (0, 3 * 1024 + 5, [])),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.sim.soap(*query(**args))
                self.assertEqual(r.status, 200, r.body[:400])
                self.assertEqual(change_info(r), expected)

    def test_refusals(self):
        cases = [
            (dict(key=2005), "InvalidArgument", "deviceKey"),
            (dict(change_id="52 bb/1"), "InvalidArgument", "changeId"),
            (dict(start=8 * GIB + 1), "InvalidArgument", "startOffset"),
            (dict(snapshot="snapshot-9"), "InvalidArgument", "snapshot"),
            (dict(snapshot="snapshot-77"), "ManagedObjectNotFound", None),
        ]
        for args, fault, prop in cases:
            with self.subTest(args=args):
                detail = self.assertFault(self.sim.soap(*query(**args)), fault)
                if prop is not None:
                    self.assertEqual(detail.findtext("z:invalidProperty", namespaces=NS), prop)

    def test_log_records_the_arguments(self):
        self.sim.soap(*query(start=512, change_id="52 aa/7"))
        self.sim.soap(*query(snapshot="snapshot-1"))
        logged = [e["arguments"] for e in self.sim.log_entries()
                  if e["operation"] == "QueryChangedDiskAreas"]
        self.assertEqual(logged[-2:], [
            "deviceKey=2000; startOffset=512; changeId=52 aa/7",
            "snapshot=Vm.Snapshot:snapshot-1; deviceKey=2000; startOffset=0; changeId=*"])


class DiskAndDatastorePropertiesTest(LoggedInTestCase):
    inventory = INVENTORY

    def read(self, obj_type, obj_id, path):
        r = self.sim.soap("RetrievePropertiesEx", *PC, prop_spec(obj_type, obj_id, path))
        self.assertEqual(r.status, 200, r.body[:400])
        vals = r.root.findall(".//z:propSet/z:val", NS)
        return vals[0] if vals else None

    def test_capacity_in_kilobytes(self):
        devices = self.read("VirtualMachine", "vm-42", "config.hardware.device")
        disks = {int(d.findtext("z:key", namespaces=NS)): d for d in devices
                 if d.get(XSI_TYPE) == "Vm.Device.VirtualDisk"}
        self.assertEqual(disks[2000].findtext("z:capacityInKB", namespaces=NS),
                         str(8 * GIB // 1024))
        self.assertIsNone(disks[2001].find("z:capacityInKB", NS))
        snap = self.read("Vm.Snapshot", "snapshot-1", "config.hardware.device")
        self.assertEqual(snap.find("z:Vm.Device.VirtualDevice", NS)
                         .findtext("z:capacityInKB", namespaces=NS), "7")

    def test_max_file_size(self):
        for ds, expected in (("ds-1", str(100 * GIB)), ("ds-2", str((1 << 63) - 1)),
                             ("ds-3", None), ("ds-4", str(62 << 40))):
            with self.subTest(ds=ds):
                info = self.read("Datastore", ds, "info")
                self.assertEqual(info.findtext("z:maxFileSize", namespaces=NS), expected)

    def test_machine_in_a_virtual_application(self):
        self.assertIsNone(self.read("VirtualMachine", "vm-50", "parent"))
        app = self.read("VirtualMachine", "vm-50", "parentVApp")
        self.assertEqual((app.get("type"), app.text), ("VirtualApp", "resgroup-v7"))
        parent = self.read("VirtualApp", "resgroup-v7", "parent")
        self.assertEqual((parent.get("type"), parent.text), ("Folder", "group-v3"))
        self.assertEqual(self.read("VirtualApp", "resgroup-v7", "name").text, "app")
        self.assertIsNone(self.read("VirtualMachine", "vm-42", "parentVApp"))

    def test_machine_without_instance_uuid(self):
        self.assertIsNone(self.read("VirtualMachine", "vm-43", "config.instanceUuid"))
        self.assertIsNone(self.read("VirtualMachine", "vm-43", "summary.config.instanceUuid"))
        bios = self.read("VirtualMachine", "vm-43", "config.uuid").text
        # The machine is found by its BIOS UUID, never as an instance UUID.
        for instance, found in (("false", ["vm-43"]), ("true", [])):
            r = self.sim.soap("FindByUuid", "SearchIndex", "SearchIndex",
                              "<uuid>%s</uuid><vmSearch>true</vmSearch>"
                              "<instanceUuid>%s</instanceUuid>" % (bios, instance))
            self.assertEqual([v.text for v in r.returnvals()], found)


if __name__ == "__main__":
    unittest.main()

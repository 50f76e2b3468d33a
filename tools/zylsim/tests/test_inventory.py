import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from zsim import inventory  # noqa: E402
from zsim.values import DataObject, MoRef, TypedArray, from_json  # noqa: E402

DEMO = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "inventory",
                    "demo.json")


def tree(*children):
    return {"rootFolder": {"children": list(children)}}


def datacenter(name="DC1", **folders):
    d = {"kind": "datacenter", "name": name}
    d.update(folders)
    return d


class InventoryTest(unittest.TestCase):
    def test_demo_inventory_loads(self):
        inv = inventory.load_file(DEMO)
        vm = inv.get("vm-42")
        self.assertEqual(vm.props["runtime"]["host"], MoRef("HostSystem", "host-21"))
        self.assertEqual(vm.props["resourcePool"], MoRef("ResourcePool", "resgroup-8"))
        self.assertIn(MoRef("VirtualMachine", "vm-42"), inv.get("resgroup-8").props["vm"])
        self.assertIn(MoRef("VirtualMachine", "vm-43"), inv.get("resgroup-30").props["vm"])
        self.assertEqual(vm.props["snapshot"]["currentSnapshot"].id, "snapshot-101")
        self.assertEqual(inv.get("snapshot-101").props["vm"].id, "vm-42")
        self.assertEqual(len(inv.first_class_disks), 1)

    def test_folder_order_and_datacenter_paths(self):
        inv = inventory.load(tree(
            datacenter("A"),
            {"kind": "folder", "name": "Europe", "children": [
                {"kind": "folder", "name": "West", "children": [datacenter("B")]}]},
            datacenter("C")))
        root = inv.get(inv.root_folder)
        kinds = [r.type for r in root.props["childEntity"]]
        self.assertEqual(kinds, ["Datacenter", "Folder", "Datacenter"])
        paths = sorted(inv.datacenter_path(d) for d in inv.datacenters)
        self.assertEqual(paths, ["A", "C", "Europe/West/B"])
        self.assertEqual(inv.datacenter_by_path("Europe/West/B"), inv.datacenters[1])
        self.assertIsNone(inv.datacenter_by_path("West/B"))

    def test_disk_chain_controllers_and_datastores(self):
        inv = inventory.load(tree(datacenter(
            datastoreFolder={"children": [{"kind": "datastore", "id": "ds-1", "name": "ds1"}]},
            hostFolder={"children": [{"kind": "host", "id": "h-1", "name": "h1",
                                      "datastores": ["ds-1"]}]},
            vmFolder={"children": [{
                "kind": "vm", "id": "v-1", "name": "v1", "host": "h-1",
                "controllers": [{"kind": "scsi", "key": 1000, "bus": 1}],
                "disks": [{"key": 2000, "controllerKey": 1000, "unit": 3, "backing": {
                    "kind": "SparseVer2", "fileName": "[ds1] v1/v1-000002.tvdk",
                    "parent": {"kind": "SparseVer2", "fileName": "[ds1] v1/v1-000001.tvdk",
                               "parent": {"fileName": "[ds1] v1/v1.tvdk"}}}},
                          {"key": 2001, "backing": {"fileName": "[elsewhere] x.tvdk",
                                                    "kind": "RawDiskMappingVer1"}}]}]})))
        vm = inv.get("v-1")
        devices = vm.props["config"]["hardware"]["device"]
        self.assertIsInstance(devices, TypedArray)
        ctl, disk, rdm = devices
        self.assertEqual(ctl.type, "Vm.Device.VirtualSCSIController")
        self.assertEqual((ctl["busNumber"], list(ctl["device"])), (1, [2000]))
        chain = []
        b = disk["backing"]
        while b is not None:
            chain.append(b["fileName"])
            b = b.get("parent")
        self.assertEqual(chain, ["[ds1] v1/v1-000002.tvdk", "[ds1] v1/v1-000001.tvdk",
                                 "[ds1] v1/v1.tvdk"])
        self.assertEqual(disk["backing"]["datastore"], MoRef("Datastore", "ds-1"))
        # An unknown datastore leaves the member unset; a raw mapping gets no default mode.
        self.assertNotIn("datastore", rdm["backing"])
        self.assertNotIn("diskMode", rdm["backing"])
        self.assertNotIn("controllerKey", rdm)
        self.assertEqual(vm.props["config"]["files"]["vmPathName"], "[ds1] v1/v1.wyv")
        self.assertEqual(inv.get("ds-1").props["vm"], [MoRef("VirtualMachine", "v-1")])
        self.assertEqual(inv.get("ds-1").props["host"][0]["key"], MoRef("HostSystem", "h-1"))

    def test_raw_properties_and_objects(self):
        inv = inventory.load({
            "rootFolder": {"children": [datacenter(properties={
                "extra": {"_type": "X.Info", "when": {"_xsd": "dateTime", "value": "2024"}},
                "name": "Renamed"})]},
            "objects": [{"type": "SearchIndex", "id": "SearchIndex",
                         "properties": {"refs": [{"_moref": "Folder:group-d1"}]}}]})
        dc = inv.get(inv.datacenters[0])
        self.assertEqual(dc.props["name"], "Renamed")
        self.assertIsInstance(dc.props["extra"], DataObject)
        self.assertEqual(inv.get("SearchIndex").props["refs"], [MoRef("Folder", "group-d1")])

    def test_errors_name_the_place(self):
        cases = [
            ({"rootFolder": {"children": [{"kind": "datacenter", "nmae": "x"}]}},
             "rootFolder.children[0]: unknown key 'nmae'"),
            ({"rootFolder": {"children": [{"kind": "vm", "name": "v"}]}},
             "kind 'vm' is not allowed in a root folder"),
            (tree(datacenter(id="d-1"), datacenter(id="d-1", name="B")), "id 'd-1' is used twice"),
            (tree(datacenter(vmFolder={"children": [{"kind": "vm", "name": "v",
                                                     "host": "nohost"}]})),
             "'nohost' is not a host"),
            (tree(datacenter(vmFolder={"children": [{"kind": "vm", "name": "v", "disks": [
                {"key": 1, "backing": {"kind": "Weird", "fileName": "x"}}]}]})),
             "kind must be one of"),
            ({"server": {"apiType": "Other"}}, "server.apiType"),
            ({"objects": [{"type": "A", "id": "x", "properties": {"p": {"a": 1}}}]},
             "objects[0].properties.p: an object needs _type"),
            ({"users": [{"name": "u"}]}, "missing key 'password'"),
            (tree(datacenter(vmFolder={"children": [{"kind": "ref", "id": "missing"}]})),
             "no object has the id 'missing'"),
            (tree(datacenter(vmFolder={"children": [{"kind": "vApp", "name": "a", "children": [
                {"kind": "folder", "name": "f"}]}]})), "a virtual application holds only kind"),
            (tree(datacenter(datastoreFolder={"children": [
                {"kind": "datastore", "name": "d", "maxFileSize": 1 << 63}]})),
             "maxFileSize: expected a 64-bit integer"),
            (tree(datacenter(vmFolder={"children": [{"kind": "vm", "name": "v", "disks": [
                {"key": 1, "changedAreas": [{"start": 0}], "backing": {"fileName": "x"}}]}]})),
             "disks[0].changedAreas[0]: give start and length"),
            (tree(datacenter(datastoreFolder={"children": [{"kind": "datastore", "id": "d",
                                                            "name": "d"}]},
                             hostFolder={"children": [
                                 {"kind": "host", "name": "h", "datastores": [
                                     {"id": "d", "mountInfo": False, "mounted": True}]}]})),
             "datastores[0]: mountInfo false leaves the mount information out"),
            (tree(datacenter(hostFolder={"children": [{"kind": "host", "name": "h",
                                                       "cryptoManager": "other"}]})),
             "cryptoManager: \"kms\", \"plain\" or null"),
            (tree(datacenter(hostFolder={"children": [{"kind": "host", "name": "h",
                                                       "cryptoSafeAfterReads": -1}]})),
             "cryptoSafeAfterReads: expected a non-negative integer"),
            (dict(tree(datacenter(datastoreFolder={"children": [
                {"kind": "datastore", "id": "d", "name": "d"}]})), firstClassDisks=[
                {"id": "f", "name": "f", "datastore": "d", "fileName": "[d] f.tvdk",
                 "attachedVms": [{"diskKey": 1}]}]),
             "firstClassDisks[0].attachedVms[0]: give vm or instanceUuid"),
            (dict(tree(datacenter(datastoreFolder={"children": [
                {"kind": "datastore", "id": "d", "name": "d"}]})), firstClassDisks=[
                {"id": "f", "name": "f", "datastore": "d", "fileName": "[d] f.tvdk",
                 "parents": [{"fileName": "[x] p.tvdk", "datastore": "x"}]}]),
             "firstClassDisks[0].parents[0].datastore: 'x' is not a datastore"),
        ]
        for doc, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(inventory.InventoryError) as cm:
                    inventory.load(doc)
                self.assertIn(message, str(cm.exception))

    def test_duplicate_json_keys_are_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            f.write('{"users": [], "users": []}')
        try:
            with self.assertRaises(inventory.InventoryError) as cm:
                inventory.load_file(f.name)
            self.assertIn("appears twice", str(cm.exception))
        finally:
            os.unlink(f.name)

    def test_type_hierarchy(self):
        self.assertTrue(inventory.is_a("ClusterComputeResource", "ManagedEntity"))
        self.assertTrue(inventory.is_a("VirtualApp", "ResourcePool"))
        self.assertFalse(inventory.is_a("ComputeResource", "ClusterComputeResource"))

    def test_json_values(self):
        v = from_json({"_array": "Vm.Device.VirtualDevice",
                       "items": [{"_type": "Vm.Device.VirtualDisk", "key": 1}]})
        self.assertEqual((v.elem_type, v[0].type, v[0]["key"]),
                         ("Vm.Device.VirtualDevice", "Vm.Device.VirtualDisk", 1))
        for bad in ({"_moref": "noColon"}, {"_type": "a b"}, {"x": 1}, {"_moref": "A:b", "c": 1}):
            with self.subTest(bad=json.dumps(bad)):
                with self.assertRaises(ValueError):
                    from_json(bad)


if __name__ == "__main__":
    unittest.main()

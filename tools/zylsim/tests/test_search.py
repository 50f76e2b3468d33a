import unittest

from simtest import NS, SimTestCase

SX = ("SearchIndex", "SearchIndex")
DC = '<datacenter type="Datacenter">%s</datacenter>'


def dc_tree(name, dc_id, ds, vms):
    return {"kind": "datacenter", "id": dc_id, "name": name,
            "datastoreFolder": {"children": [{"kind": "datastore", "id": ds + "-id",
                                              "name": ds}]},
            "hostFolder": {"children": [{"kind": "host", "id": "host-" + dc_id, "name": "h",
                                         "datastores": [ds + "-id"]}]},
            "vmFolder": {"children": vms}}


def vm(moid, ip, uuid, host, **more):
    d = {"kind": "vm", "id": moid, "name": moid, "host": host, "uuid": uuid,
         "guest": {"ipAddress": ip, "hostName": moid + ".zyl.local"}}
    d.update(more)
    return d


INVENTORY = {
    "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
    "rootFolder": {"children": [
        dc_tree("A", "dc-a", "dsA", [
            vm("vm-1", "10.0.0.1", "uuid-1", "host-dc-a"),
            vm("vm-2", "10.0.0.9", "uuid-2", "host-dc-a",
               faultTolerance={"role": 1, "instanceUuids": ["i-2", "i-3"]}, instanceUuid="i-2"),
        ]),
        dc_tree("B", "dc-b", "dsB", [
            vm("vm-3", "10.0.0.9", "uuid-2", "host-dc-b", instanceUuid="i-3",
               faultTolerance={"role": 2, "instanceUuids": ["i-2", "i-3"]}),
        ]),
    ]},
}


def refs(reply):
    return [r.text for r in reply.returnvals()]


class SearchIndexTest(SimTestCase):
    inventory = INVENTORY

    def setUp(self):
        super().setUp()
        self.sim.login()

    def find(self, op, args):
        r = self.sim.soap(op, *SX, args)
        self.assertEqual(r.status, 200, r.body[:400])
        return refs(r)

    def test_service_content_names_the_search_index(self):
        r = self.sim.soap("RetrieveServiceContent", "ServiceInstance", "ServiceInstance")
        self.assertEqual(r.returnval().findtext("z:searchIndex", namespaces=NS), "SearchIndex")

    def test_finds_by_uuid_and_ip_with_empty_answers_for_nothing(self):
        uuid = "<uuid>%s</uuid><vmSearch>true</vmSearch>"
        self.assertEqual(self.find("FindByUuid", uuid % "UUID-1"), ["vm-1"])
        self.assertEqual(self.find("FindAllByUuid", uuid % "uuid-2"), ["vm-2", "vm-3"])
        self.assertEqual(self.find("FindAllByUuid", (DC % "dc-b") + uuid % "uuid-2"), ["vm-3"])
        self.assertEqual(self.find("FindByUuid", uuid % "nope"), [])
        self.assertEqual(self.find("FindAllByUuid", uuid % "nope"), [])
        self.assertEqual(self.find(
            "FindByUuid", "<uuid>i-3</uuid><vmSearch>true</vmSearch><instanceUuid>true"
            "</instanceUuid>"), ["vm-3"])
        ip = "<ip>%s</ip><vmSearch>true</vmSearch>"
        self.assertEqual(self.find("FindByIp", ip % "10.0.0.1"), ["vm-1"])
        self.assertEqual(self.find("FindAllByIp", ip % "10.0.0.9"), ["vm-2", "vm-3"])
        self.assertEqual(self.find("FindAllByIp", ip % "10.9.9.9"), [])
        self.assertEqual(self.find("FindAllByIp", "<ip>10.0.0.1</ip><vmSearch>false</vmSearch>"),
                         [])
        self.assertEqual(self.find("FindAllByDnsName", "<dnsName>VM-1.zyl.local</dnsName>"
                                   "<vmSearch>true</vmSearch>"), ["vm-1"])

    def test_datastore_path_and_inventory_path(self):
        path = (DC % "dc-a") + "<path>[dsA] vm-1/vm-1.wyv</path>"
        self.assertEqual(self.find("FindByDatastorePath", path), ["vm-1"])
        self.assertEqual(self.find("FindByDatastorePath",
                                   (DC % "dc-b") + "<path>[dsA] vm-1/vm-1.wyv</path>"), [])
        self.assertFault(self.sim.soap("FindByDatastorePath", *SX,
                                       (DC % "dc-a") + "<path>vm-1.wyv</path>"),
                         "InvalidArgument")
        self.assertFault(self.sim.soap("FindByDatastorePath", *SX,
                                       (DC % "dc-gone") + "<path>[dsA] x</path>"),
                         "ManagedObjectNotFound")
        self.assertEqual(self.find("FindByInventoryPath",
                                   "<inventoryPath>B/vm/vm-3</inventoryPath>"), ["vm-3"])
        self.assertEqual(self.find("FindByInventoryPath",
                                   "<inventoryPath>B/vm/vm-1</inventoryPath>"), [])

    def test_summary_carries_fault_tolerance(self):
        spec = ("<specSet><propSet><type>VirtualMachine</type><pathSet>summary.config.ftInfo"
                '</pathSet></propSet><objectSet><obj type="VirtualMachine">vm-3</obj>'
                "</objectSet></specSet>")
        r = self.sim.soap("RetrievePropertiesEx", "PropertyCollector", "propertyCollector", spec)
        val = r.returnval().find("z:objects/z:propSet/z:val", NS)
        self.assertEqual([e.text for e in val.findall("z:instanceUuids", NS)], ["i-2", "i-3"])


if __name__ == "__main__":
    unittest.main()

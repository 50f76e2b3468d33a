"""First-class disks: the manager in the service content, its operations over the inventory's
disks, control flags, associations and consumer ids, on a management server and on a host."""

import unittest

from simtest import NS, XSI_TYPE, LoggedInTestCase

SI = ("ServiceInstance", "ServiceInstance")
KALTOR = ("Jurm.Kaltor.HarbexObjectManager", "HarbexObjectManager")
HOST = ("Jurm.Host.HarbexObjectManager", "ha-harbex-object-manager")
MIB = 1 << 20


def inventory(api_type="Morhallen"):
    return {
        "server": {"apiType": api_type},
        "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
        "rootFolder": {"children": [{
            "kind": "datacenter", "id": "dc-1", "name": "DC",
            "datastoreFolder": {"children": [{"kind": "datastore", "id": "datastore-12",
                                              "name": "ds1"},
                                             {"kind": "datastore", "id": "ds-2", "name": "ds2"}]},
            "hostFolder": {"children": [{"kind": "host", "id": "host-1", "name": "hyx01",
                                         "datastores": ["datastore-12", "ds-2"]}]},
            "vmFolder": {"children": [
                {"kind": "vm", "id": "vm-42", "name": "vm42", "host": "host-1",
                 "instanceUuid": "50aa0000-0000-0000-0000-000000000042",
                 "disks": [{"key": 2003, "backing": {"fileName": "[ds1] fcd/abc.tvdk"}}]},
                {"kind": "vm", "id": "vm-43", "name": "vm43", "host": "host-1"}]}}]},
        "firstClassDisks": [
            {"id": "fcd-1", "name": "abc", "datastore": "datastore-12",
             "fileName": "[ds1] fcd/abc.tvdk", "capacityInMB": 2048, "changeId": "52 aa/9",
             "provisioningType": "eagerZeroedThick",
             "keyId": {"keyId": "key-1", "providerId": "kms-1"},
             "parents": ["[ds1] fcd/abc-000001.tvdk",
                         {"fileName": "[ds2] base/abc-base.tvdk", "datastore": "ds-2"}],
             "snapshots": [{"id": "snap-a", "description": "daily",
                            "fileName": "[ds1] fcd/abc-000001.tvdk", "changeId": "52 aa/3",
                            "changedAreas": [{"start": 0, "length": 512}]},
                           {"id": "snap-b"}],
             "attachedVms": [{"vm": "vm-42"}, {"vm": "vm-43", "diskKey": 2001},
                             {"instanceUuid": "50ff0000-0000-0000-0000-0000000000ff"}],
             "controlFlags": ["keepAfterDeleteVm"],
             "changedAreas": {"*": [{"start": MIB, "length": MIB}]}},
            {"id": "fcd-raw", "name": "raw", "datastore": "ds-2", "fileName": "[ds2] raw.tvdk",
             "rawMapping": {"lunUuid": "0200aa", "compatibilityMode": "physicalMode"},
             "snapshots": [], "snapshotInfo": True},
            {"id": "fcd-odd", "name": "odd", "datastore": "ds-2", "fileName": "[ds2] odd.tvdk",
             "backingType": "Jurm.BaseConfigInfo.FileBackingInfo", "snapshotInfo": False}],
    }


def disk_args(disk_id="fcd-1", ds="datastore-12", snapshot=None):
    args = '<id><id>%s</id></id><datastore type="Datastore">%s</datastore>' % (disk_id, ds)
    if snapshot is not None:
        args += "<snapshotId><id>%s</id></snapshotId>" % snapshot
    return args


def texts(elem, path):
    return [e.text for e in elem.findall(path, NS)]


class KaltorManagerTest(LoggedInTestCase):
    inventory = inventory()
    manager = KALTOR

    def call(self, op, args):
        return self.sim.soap(op, *self.manager, args)

    def test_content_names_the_manager_and_a_setting_leaves_it_out(self):
        rv = self.sim.soap("RetrieveServiceContent", *SI).returnval()
        ref = rv.find("z:harbexObjectManager", NS)
        self.assertEqual((ref.get("type"), ref.text), self.manager)
        self.assertEqual(self.sim.control("config", {"harbexObjectManager": False})[0], 200)
        rv = self.sim.soap("RetrieveServiceContent", *SI).returnval()
        self.assertIsNone(rv.find("z:harbexObjectManager", NS))
        self.assertEqual(self.sim.control("config", {"harbexObjectManager": "no"})[0], 400)

    def test_retrieve_object_with_its_chain(self):
        rv = self.call("RetrieveHarbexObject", disk_args()).returnval()
        self.assertEqual(rv.get(XSI_TYPE), "Jurm.HarbexObject")
        config = rv.find("z:config", NS)
        self.assertEqual(config.get(XSI_TYPE), "Jurm.HarbexObject.ConfigInfo")
        self.assertEqual([c.tag.split("}")[1] for c in config],
                         ["id", "name", "createTime", "backing", "capacityInMB",
                          "consumptionType", "consumerId", "consumerId", "consumerId"])
        self.assertEqual(config.findtext("z:capacityInMB", namespaces=NS), "2048")
        top = config.find("z:backing", NS)
        self.assertEqual(top.get(XSI_TYPE), "Jurm.BaseConfigInfo.DiskFileBackingInfo")
        self.assertEqual([c.tag.split("}")[1] for c in top],
                         ["datastore", "filePath", "parent", "keyId", "provisioningType"])
        self.assertEqual(top.findtext("z:provisioningType", namespaces=NS), "eagerZeroedThick")
        self.assertEqual((top.findtext("z:keyId/z:keyId", namespaces=NS),
                          top.findtext("z:keyId/z:providerId/z:id", namespaces=NS)),
                         ("key-1", "kms-1"))
        chain = []
        b = top
        while b is not None:
            chain.append((b.findtext("z:filePath", namespaces=NS),
                          b.findtext("z:datastore", namespaces=NS)))
            b = b.find("z:parent", NS)
        self.assertEqual(chain, [("[ds1] fcd/abc.tvdk", "datastore-12"),
                                 ("[ds1] fcd/abc-000001.tvdk", "datastore-12"),
                                 ("[ds2] base/abc-base.tvdk", "ds-2")])

    def test_backing_kinds(self):
        raw = self.call("RetrieveHarbexObject", disk_args("fcd-raw", "ds-2")).returnval()
        b = raw.find("z:config/z:backing", NS)
        self.assertEqual(b.get(XSI_TYPE), "Jurm.BaseConfigInfo.RawDiskMappingBackingInfo")
        self.assertEqual((b.findtext("z:lunUuid", namespaces=NS),
                          b.findtext("z:compatibilityMode", namespaces=NS)),
                         ("0200aa", "physicalMode"))
        odd = self.call("RetrieveHarbexObject", disk_args("fcd-odd", "ds-2")).returnval()
        self.assertEqual(odd.find("z:config/z:backing", NS).get(XSI_TYPE),
                         "Jurm.BaseConfigInfo.FileBackingInfo")

    def test_unknown_disks(self):
        # Retrievals answer nothing; the operations that need a disk fault.
        for op in ("RetrieveHarbexObject", "RetrieveSnapshotInfo"):
            for args in (disk_args("fcd-9"), disk_args("fcd-1", "ds-2")):
                with self.subTest(op=op, args=args):
                    r = self.call(op, args)
                    self.assertEqual(r.status, 200, r.body[:300])
                    self.assertEqual(r.returnvals(), [])
        self.assertFault(self.call("RetrieveHarbexObject", disk_args(ds="ds-77")),
                         "ManagedObjectNotFound")
        self.assertFault(self.call("RetrieveSnapshotDetails", disk_args("fcd-9", snapshot="s")),
                         "NotFound")
        self.assertFault(self.call("RetrieveSnapshotDetails", disk_args(snapshot="SNAP-A")),
                         "NotFound")

    def test_snapshots(self):
        rv = self.call("RetrieveSnapshotInfo", disk_args()).returnval()
        self.assertEqual(texts(rv, "z:snapshots/z:id/z:id"), ["snap-a", "snap-b"])
        self.assertEqual(texts(rv, "z:snapshots/z:description"), ["daily"])
        empty = self.call("RetrieveSnapshotInfo", disk_args("fcd-raw", "ds-2")).returnval()
        self.assertEqual(empty.get(XSI_TYPE), "Jurm.HarbexObjectSnapshotInfo")
        self.assertEqual(list(empty), [])
        self.assertEqual(self.call("RetrieveSnapshotInfo",
                                   disk_args("fcd-odd", "ds-2")).returnvals(), [])

        def details(snapshot):
            rv = self.call("RetrieveSnapshotDetails", disk_args(snapshot=snapshot)).returnval()
            self.assertEqual(rv.get(XSI_TYPE), "Jurm.HarbexObjectSnapshotDetails")
            return rv.findtext("z:path", namespaces=NS), rv.findtext("z:changeId", namespaces=NS)
        self.assertEqual(details("snap-a"), ("[ds1] fcd/abc-000001.tvdk", "52 aa/3"))
        self.assertEqual(details("snap-b"), (None, None))
        self.assertEqual(details(None), ("[ds1] fcd/abc.tvdk", "52 aa/9"))

    def test_changed_areas_now_and_at_a_snapshot(self):
        def areas(snapshot, change_id="*", start=0):
            r = self.call("QueryChangedDiskAreas", disk_args(snapshot=snapshot) +
                          "<startOffset>%d</startOffset><changeId>%s</changeId>"
                          % (start, change_id))
            rv = r.returnval()
            return (rv.findtext("z:length", namespaces=NS),
                    [(a.findtext("z:start", namespaces=NS), a.findtext("z:length", namespaces=NS))
                     for a in rv.findall("z:changedArea", NS)])
        self.assertEqual(areas(None), (str(2048 * MIB), [(str(MIB), str(MIB))]))
        self.assertEqual(areas("snap-a", "52 aa/1"), (str(2048 * MIB), [("0", "512")]))
        self.assertEqual(areas("snap-b"), (str(2048 * MIB), []))
        self.assertFault(self.call("QueryChangedDiskAreas", disk_args() +
                                   "<startOffset>0</startOffset><changeId>52 aa/1</changeId>"),
                         "InvalidArgument")
        logged = [e["arguments"] for e in self.sim.log_entries()
                  if e["operation"] == "QueryChangedDiskAreas"]
        self.assertEqual(logged[-2], "id={id=fcd-1}; datastore=Datastore:datastore-12; "
                                     "snapshotId={id=snap-b}; startOffset=0; changeId=*")

    def test_control_flags_per_disk(self):
        flags = "<controlFlags>disableRelocation</controlFlags>"
        self.assertEqual(self.sim.control("state")[1]["controlFlags"],
                         {"fcd-1": ["keepAfterDeleteVm"]})
        self.assertEqual(self.call("SetHarbexObjectControlFlags", disk_args() + flags).status, 200)
        self.call("SetHarbexObjectControlFlags", disk_args() + flags)
        self.call("SetHarbexObjectControlFlags", disk_args("fcd-raw", "ds-2") + flags)
        self.assertEqual(self.sim.control("state")[1]["controlFlags"],
                         {"fcd-1": ["keepAfterDeleteVm", "disableRelocation"],
                          "fcd-raw": ["disableRelocation"]})
        self.call("ClearHarbexObjectControlFlags", disk_args() + flags +
                  "<controlFlags>keepAfterDeleteVm</controlFlags>")
        self.assertEqual(self.sim.control("state")[1]["controlFlags"],
                         {"fcd-raw": ["disableRelocation"]})
        self.assertFault(self.call("SetHarbexObjectControlFlags", disk_args("fcd-9") + flags),
                         "NotFound")
        logged = [e["arguments"] for e in self.sim.log_entries()
                  if e["operation"] == "ClearHarbexObjectControlFlags"]
        self.assertEqual(logged, ["id={id=fcd-1}; datastore=Datastore:datastore-12; "
                                  "controlFlags=[disableRelocation, keepAfterDeleteVm]"])
        self.assertEqual(self.sim.control("config", {"controlFlags": {"fcd-1": ["x"]}})[0], 200)
        self.assertEqual(self.sim.control("state")[1]["controlFlags"],
                         {"fcd-1": ["x"], "fcd-raw": ["disableRelocation"]})
        self.sim.control("reset", {})
        self.assertEqual(self.sim.control("state")[1]["controlFlags"],
                         {"fcd-1": ["keepAfterDeleteVm"]})

    def test_associations(self):
        r = self.call("RetrieveHarbexObjectAssociations",
                      "<ids>%s</ids><ids>%s</ids><ids>%s</ids>" % (
                          disk_args(), disk_args("fcd-9"), disk_args("fcd-raw", "ds-2")))
        vals = r.returnvals()
        self.assertEqual([v.findtext("z:id/z:id", namespaces=NS) for v in vals],
                         ["fcd-1", "fcd-raw"])
        self.assertEqual([(a.findtext("z:vmId", namespaces=NS),
                           a.findtext("z:diskKey", namespaces=NS))
                          for a in vals[0].findall("z:vmDiskAssociations", NS)],
                         [("vm-42", "2003"), ("vm-43", "2001")])
        self.assertEqual(vals[1].findall("z:vmDiskAssociations", NS), [])

    def test_consumer_ids_are_instance_uuids(self):
        config = self.call("RetrieveHarbexObject", disk_args()).returnval().find("z:config", NS)
        vm43 = self.sim.soap("RetrievePropertiesEx", "PropertyCollector", "propertyCollector",
                             "<specSet><propSet><type>VirtualMachine</type><pathSet>"
                             "config.instanceUuid</pathSet></propSet><objectSet><obj "
                             'type="VirtualMachine">vm-43</obj></objectSet></specSet><options/>')
        uuid43 = vm43.root.find(".//z:val", NS).text
        self.assertEqual(texts(config, "z:consumerId/z:id"),
                         ["50aa0000-0000-0000-0000-000000000042", uuid43,
                          "50ff0000-0000-0000-0000-0000000000ff"])


class HostManagerTest(KaltorManagerTest):
    inventory = inventory("HostAgent")
    manager = HOST

    def test_associations(self):
        # The host's manager has no associations; its disks name consumers.
        self.assertFault(self.call("RetrieveHarbexObjectAssociations", "<ids>%s</ids>"
                                   % disk_args()), "MethodNotFound")


if __name__ == "__main__":
    unittest.main()

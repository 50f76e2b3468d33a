import unittest

from simtest import NS, XSI_TYPE, LoggedInTestCase

SI = ("ServiceInstance", "ServiceInstance")
PC = ("PropertyCollector", "propertyCollector")
AM = ("AuthorizationManager", "AuthorizationManager")
RELOCATE = "RelocateVM_Task"

INVENTORY = {
    "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
    "rootFolder": {"children": [{"kind": "datacenter", "id": "dc-1", "name": "dc", "vmFolder": {
        "children": [
            {"kind": "vm", "id": "vm-1", "name": "vm1", "recentTasks": [
                {"id": "task-1", "name": RELOCATE, "descriptionId": "VirtualMachine.relocate"},
                {"id": "task-2", "vanished": True},
                {"id": "task-3", "name": RELOCATE, "state": "success"}]},
            {"kind": "vm", "id": "vm-2", "name": "vm2", "disabledMethods": [
                {"method": RELOCATE, "sourceId": "other-backup", "reasonId": "r"}]},
            {"kind": "vm", "id": "vm-3", "name": "vm3"}]}}]},
}


def disable(vms, source="grix"):
    entities = "".join('<entity type="VirtualMachine">%s</entity>' % v for v in vms)
    return (entities + '<method xsi:type="AuthorizationManager.DisabledMethodRequest">'
            "<method>%s</method><reasonId>Prevent Zindle during backup</reasonId></method>"
            "<sourceId>%s</sourceId><sessionScope>false</sessionScope>" % (RELOCATE, source))


def enable(vms, source="grix"):
    entities = "".join('<entity type="VirtualMachine">%s</entity>' % v for v in vms)
    return entities + "<method>%s</method><sourceId>%s</sourceId>" % (RELOCATE, source)


class AuthorizationTest(LoggedInTestCase):
    inventory = INVENTORY

    def disabled(self):
        _, state = self.sim.control("state")
        return {vm: [(m["method"], m["sourceId"]) for m in methods]
                for vm, methods in state["disabledMethods"].items()}

    def test_content_names_the_authorization_manager(self):
        r = self.sim.soap("RetrieveServiceContent", *SI)
        ref = r.returnval().find("z:authorizationManager", NS)
        self.assertEqual((ref.get("type"), ref.text), AM)

    def test_disable_keeps_each_machine_and_refuses_a_second_disable(self):
        self.assertEqual(self.disabled(), {"vm-2": [(RELOCATE, "other-backup")]})
        r = self.sim.soap("DisableMethods", *AM, disable(["vm-1"]))
        self.assertEqual((r.status, r.returnvals()), (200, []))
        detail = self.assertFault(self.sim.soap("DisableMethods", *AM, disable(["vm-1"])),
                                  "MethodAlreadyDisabledFault")
        self.assertEqual(detail.findtext("z:sourceId", namespaces=NS), "grix")
        # One machine already disabled faults the whole call: vm-3 stays as it was.
        detail = self.assertFault(self.sim.soap("DisableMethods", *AM, disable(["vm-3", "vm-2"])),
                                  "MethodAlreadyDisabledFault")
        self.assertEqual(detail.findtext("z:sourceId", namespaces=NS), "other-backup")
        self.assertEqual(self.disabled(), {"vm-1": [(RELOCATE, "grix")],
                                           "vm-2": [(RELOCATE, "other-backup")]})
        self.assertFault(self.sim.soap("DisableMethods", *AM, disable(["vm-404"])),
                         "ManagedObjectNotFound")
        # Enabling takes the whole list, disabled or not.
        r = self.sim.soap("EnableMethods", *AM, enable(["vm-1", "vm-2", "vm-3"]))
        self.assertEqual(r.status, 200)
        self.assertEqual(self.disabled(), {})
        self.assertEqual(self.sim.soap("DisableMethods", *AM, disable(["vm-3"])).status, 200)
        entries = self.sim.log_entries()
        self.assertEqual([(e["operation"], e["arguments"]) for e in entries[-2:]], [
            ("EnableMethods", "entity=[VirtualMachine:vm-1, VirtualMachine:vm-2, "
             "VirtualMachine:vm-3]; method=RelocateVM_Task; sourceId=grix"),
            ("DisableMethods", "entity=VirtualMachine:vm-3; method={method=RelocateVM_Task, "
             "reasonId=Prevent Zindle during backup}; sourceId=grix; sessionScope=false")])

    def test_control_document_sets_disabled_methods_and_reset_restores_the_fixture(self):
        status, _ = self.sim.control("config", {"disabledMethods": {
            "vm-1": [RELOCATE], "vm-2": []}})
        self.assertEqual(status, 200)
        self.assertEqual(self.disabled(), {"vm-1": [(RELOCATE, None)]})
        self.assertFault(self.sim.soap("DisableMethods", *AM, disable(["vm-1"])),
                         "MethodAlreadyDisabledFault")
        self.sim.control("reset", {})
        self.assertEqual(self.disabled(), {"vm-2": [(RELOCATE, "other-backup")]})
        for bad in ({"disabledMethods": []}, {"disabledMethods": {"vm-1": "x"}},
                    {"disabledMethods": {"vm-1": [{"method": 1}]}}):
            with self.subTest(doc=bad):
                self.assertEqual(self.sim.control("config", bad)[0], 400)


class TaskTest(LoggedInTestCase):
    inventory = INVENTORY

    def read(self, obj_type, obj_id, path):
        spec = ("<specSet><propSet><type>%s</type><pathSet>%s</pathSet></propSet>"
                '<objectSet><obj type="%s">%s</obj></objectSet></specSet>'
                % (obj_type, path, obj_type, obj_id))
        return self.sim.soap("RetrievePropertiesEx", *PC, spec)

    def info(self, task):
        val = self.read("Task", task, "info").returnval().find("z:objects/z:propSet/z:val", NS)
        self.assertEqual(val.get(XSI_TYPE), "TaskInfo")
        return [(e.tag.split("}")[1], e.text) for e in val]

    def test_recent_tasks_with_a_vanished_one(self):
        val = self.read("VirtualMachine", "vm-1", "recentTask").returnval().find(
            "z:objects/z:propSet/z:val", NS)
        self.assertEqual(val.get(XSI_TYPE), "ArrayOfManagedObjectReference")
        self.assertEqual([(r.get("type"), r.text) for r in val],
                         [("Task", "task-1"), ("Task", "task-2"), ("Task", "task-3")])
        self.assertEqual(self.info("task-1"), [
            ("key", "task-1"), ("task", "task-1"), ("name", RELOCATE),
            ("descriptionId", "VirtualMachine.relocate"), ("entity", "vm-1"),
            ("entityName", "vm1"), ("state", "running")])
        self.assertEqual(dict(self.info("task-3"))["state"], "success")
        self.assertFault(self.read("Task", "task-2", "info"), "ManagedObjectNotFound")
        # A machine without tasks lists none.
        r = self.read("VirtualMachine", "vm-3", "recentTask")
        self.assertEqual(len(r.returnval().find("z:objects/z:propSet/z:val", NS)), 0)

    def test_control_document_changes_task_state_and_name(self):
        status, _ = self.sim.control("config", {"tasks": {"task-1": {"state": "success"},
                                                          "task-3": {"name": None}}})
        self.assertEqual(status, 200)
        self.assertEqual(dict(self.info("task-1"))["state"], "success")
        self.assertEqual([k for k, _ in self.info("task-3")],
                         ["key", "task", "entity", "entityName", "state"])
        self.sim.control("config", {"tasks": None})
        self.assertEqual(dict(self.info("task-1"))["state"], "running")
        for bad in ({"tasks": {"task-1": {"state": "done"}}}, {"tasks": {"task-1": 1}},
                    {"tasks": []}):
            with self.subTest(doc=bad):
                self.assertEqual(self.sim.control("config", bad)[0], 400)


if __name__ == "__main__":
    unittest.main()

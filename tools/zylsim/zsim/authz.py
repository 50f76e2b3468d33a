"""The authorization manager's disabled methods, and the tasks of managed entities.

Disabled methods are kept per entity: {method: {"reasonId", "sourceId"}}. A virtual machine's
fixture gives its start state ("disabledMethods"); DisableMethods and EnableMethods change it;
the control document's "disabledMethods" replaces it for the machines it names; a reset goes
back to the fixture's. Disabling a method that is already disabled on one of the entities
faults the whole call with MethodAlreadyDisabledFault and disables nothing.

Tasks are Task objects with their "info" (TaskInfo); a machine's "recentTask" lists them. A
fixture task marked vanished is listed but does not exist, so reading it gives
ManagedObjectNotFound. The control document's "tasks" changes a task's state or name."""

from .soap import SoapFault, invalid_request, parse_moref
from .values import DataObject, object_map

AUTHORIZATION_MANAGER_ID = "AuthorizationManager"
TASK_STATES = ("queued", "running", "success", "error")


class AuthzSettingError(ValueError):
    pass


def check_disabled_methods(items, where):
    """{method: {"reasonId", "sourceId"}} from a list of method names or
    {"method", "reasonId", "sourceId"} objects."""
    if not isinstance(items, list):
        raise AuthzSettingError("%s: expected a list" % where)
    out = {}
    for i, m in enumerate(items):
        if isinstance(m, str):
            m = {"method": m}
        if not isinstance(m, dict) or set(m) - {"method", "reasonId", "sourceId"} or \
                not isinstance(m.get("method"), str) or \
                not all(isinstance(m.get(k), (str, type(None))) for k in ("reasonId", "sourceId")):
            raise AuthzSettingError("%s[%d]: give a method name, or an object with method, "
                                    "reasonId and sourceId texts" % (where, i))
        out[m["method"]] = {"reasonId": m.get("reasonId"), "sourceId": m.get("sourceId")}
    return out


def check_task_overrides(doc, where):
    """{task id: {"state"?, "name"?}} of the control document."""
    out = {}
    for task_id, o, tw in object_map(doc, where, "task ids", ("state", "name"), AuthzSettingError):
        if "state" in o and o["state"] not in TASK_STATES:
            raise AuthzSettingError("%s.state: one of %s" % (tw, ", ".join(TASK_STATES)))
        if "name" in o and not isinstance(o["name"], (str, type(None))):
            raise AuthzSettingError("%s.name: expected a text or null" % tw)
        out[task_id] = dict(o)
    return out


class AuthorizationManager:
    def __init__(self, sim, not_found):
        self.sim = sim
        self.inv = sim.inventory
        self.not_found = not_found

    def operations(self):
        return {
            ("AuthorizationManager", "DisableMethods"): self.op_disable_methods,
            ("AuthorizationManager", "EnableMethods"): self.op_enable_methods,
        }

    # -- state ----------------------------------------------------------------------------------

    def disabled(self, entity_id):
        """The disabled methods of an entity now (a copy)."""
        overlay = self.sim.control.settings.disabled_methods or {}
        current = overlay.get(entity_id, self.inv.disabled_methods.get(entity_id, {}))
        return {k: dict(v) for k, v in current.items()}

    def _store(self, entity_id, methods):
        settings = self.sim.control.settings
        settings.disabled_methods = dict(settings.disabled_methods or {})
        settings.disabled_methods[entity_id] = methods

    def state(self):
        """{entity id: [{"method", "reasonId", "sourceId"}]} of the entities with any."""
        ids = list(self.inv.disabled_methods) + [
            k for k in (self.sim.control.settings.disabled_methods or {})
            if k not in self.inv.disabled_methods]
        out = {}
        for entity_id in ids:
            methods = self.disabled(entity_id)
            if methods:
                out[entity_id] = [dict(v, method=k) for k, v in methods.items()]
        return out

    def task_info(self, task):
        info = task.props["info"]
        override = (self.sim.control.settings.tasks or {}).get(task.id)
        if not override:
            return info
        members = dict(info.members)
        if "state" in override:
            members["state"] = override["state"]
        if "name" in override:
            if override["name"] is None:
                members.pop("name", None)
            else:
                members["name"] = override["name"]
        # Back in the member order of TaskInfo.
        order = ("key", "task", "name", "descriptionId", "entity", "entityName", "state", "error")
        return DataObject("TaskInfo", {k: members[k] for k in order if k in members})

    # -- operations -----------------------------------------------------------------------------

    def _entities(self, op):
        out = []
        for node in op.all("entity"):
            ref = parse_moref(node, "entity")
            obj = self.inv.find(ref)
            if obj is None:
                raise self.not_found(ref)
            out.append(obj)
        return out

    def op_disable_methods(self, op, ctx):
        entities = self._entities(op)
        source = op.text_of("sourceId")
        requests = []
        for node in op.all("method"):
            name = node.text_of("method")
            if not name:
                raise invalid_request("A DisabledMethodRequest needs a method.")
            requests.append((name, node.text_of("reasonId")))
        for obj in entities:
            disabled = self.disabled(obj.id)
            for name, _ in requests:
                if name in disabled:
                    members = {}
                    if disabled[name].get("sourceId") is not None:
                        members["sourceId"] = disabled[name]["sourceId"]
                    raise SoapFault("MethodAlreadyDisabledFault",
                                    "The method %s is already disabled on %s." % (name, obj.id),
                                    members)
        for obj in entities:
            disabled = self.disabled(obj.id)
            for name, reason in requests:
                disabled[name] = {"reasonId": reason, "sourceId": source}
            self._store(obj.id, disabled)
        return None

    def op_enable_methods(self, op, ctx):
        entities = self._entities(op)
        names = [n.text for n in op.all("method")]
        op.require_text("sourceId")
        for obj in entities:
            disabled = self.disabled(obj.id)
            for name in names:
                disabled.pop(name, None)
            self._store(obj.id, disabled)
        return None

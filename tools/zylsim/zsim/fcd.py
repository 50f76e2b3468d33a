"""First-class disks: the inventory's "firstClassDisks" and the first-class-disk manager of the
service content, of the server's type on a management server (Jurm.Kaltor.HarbexObjectManager,
which also lists the disks' associations with machines) and of the host's type on a host
(Jurm.Host.HarbexObjectManager, whose disks name the attached machines by consumer ids).

A disk is looked up by its id and datastore. Retrievals of an unknown disk answer nothing (the
optional result left out); the other operations fault with NotFound. Control flags are kept
per disk: the fixture's "controlFlags" at the start, changed by Set/ClearHarbexObjectControlFlags
and by the control document's "controlFlags"."""

from .changes import ChangedAreasError, check_changed_areas, disk_change_info, parse_long
from .soap import SoapFault, invalid_request, parse_moref
from .values import DataObject, MoRef, TypedArray, Xsd, check_keys

KALTOR_MANAGER = ("Jurm.Kaltor.HarbexObjectManager", "HarbexObjectManager")
HOST_MANAGER = ("Jurm.Host.HarbexObjectManager", "ha-harbex-object-manager")
MANAGER_TYPES = (KALTOR_MANAGER[0], HOST_MANAGER[0])

DISK_BACKING = "Jurm.BaseConfigInfo.DiskFileBackingInfo"
RAW_BACKING = "Jurm.BaseConfigInfo.RawDiskMappingBackingInfo"
DEFAULT_CREATE_TIME = "2024-01-01T00:00:00Z"

_DISK_KEYS = ("id", "name", "datastore", "fileName", "capacityInMB", "changeId", "keyId",
              "provisioningType", "rawMapping", "backingType", "parents", "createTime",
              "snapshots", "snapshotInfo", "attachedVms", "controlFlags", "changedAreas")
_SNAPSHOT_KEYS = ("id", "description", "fileName", "changeId", "createTime", "backingObjectId",
                  "changedAreas")


class FcdError(ValueError):
    pass


def _text(d, key, where, required=False):
    v = d.get(key)
    if v is None:
        if required:
            raise FcdError("%s: missing key '%s'" % (where, key))
        return None
    if not isinstance(v, str):
        raise FcdError("%s: '%s' has the wrong type" % (where, key))
    return v


def _int(d, key, where, low, high):
    v = d.get(key)
    if v is not None and (isinstance(v, bool) or not isinstance(v, int) or not low <= v < high):
        raise FcdError("%s.%s: expected an integer from %d" % (where, key, low))
    return v


def _key_id(value, where):
    """A crypto key id: a text, or {"keyId", "providerId"}; None when not given."""
    if value is None or isinstance(value, str):
        return None if value is None else {"keyId": value}
    check_keys(value, where, ("keyId", "providerId"), ("keyId",), FcdError)
    out = {"keyId": _text(value, "keyId", where, True)}
    if value.get("providerId") is not None:
        out["providerId"] = _text(value, "providerId", where)
    return out


def _flags(items, where):
    if not isinstance(items, list) or not all(isinstance(f, str) for f in items):
        raise FcdError("%s: expected a list of control-flag texts" % where)
    return list(dict.fromkeys(items))


def check_disk(f, where, datastore_ids, vm_instance_uuids, vm_disk_keys):
    """A checked copy of one first-class disk of the fixture (datastore ids and machines are
    checked against the inventory's)."""
    check_keys(f, where, _DISK_KEYS, ("id", "name", "datastore", "fileName"), FcdError)
    out = {k: _text(f, k, where) for k in ("id", "name", "fileName", "changeId",
                                             "provisioningType", "backingType", "createTime")}
    out["datastore"] = _datastore(f, where, datastore_ids, None)
    out["capacityInMB"] = _int(f, "capacityInMB", where, 0, 1 << 63)
    if out["capacityInMB"] is None:
        out["capacityInMB"] = 1024
    out["keyId"] = _key_id(f.get("keyId"), where + ".keyId")
    if f.get("rawMapping") is not None:
        raw = f["rawMapping"]
        check_keys(raw, where + ".rawMapping", ("lunUuid", "compatibilityMode"),
                   ("lunUuid", "compatibilityMode"), FcdError)
        out["rawMapping"] = {k: _text(raw, k, where + ".rawMapping", True)
                             for k in ("lunUuid", "compatibilityMode")}
    else:
        out["rawMapping"] = None
    out["parents"] = []
    for i, p in enumerate(_list(f, "parents", where)):
        pw = "%s.parents[%d]" % (where, i)
        if isinstance(p, str):
            p = {"fileName": p}
        check_keys(p, pw, ("fileName", "datastore", "keyId", "provisioningType"),
                   ("fileName",), FcdError)
        out["parents"].append({"fileName": _text(p, "fileName", pw, True),
                               "datastore": _datastore(p, pw, datastore_ids, out["datastore"]),
                               "keyId": _key_id(p.get("keyId"), pw + ".keyId"),
                               "provisioningType": _text(p, "provisioningType", pw)})
    out["snapshots"] = []
    for i, s in enumerate(_list(f, "snapshots", where)):
        sw = "%s.snapshots[%d]" % (where, i)
        check_keys(s, sw, _SNAPSHOT_KEYS, ("id",), FcdError)
        snap = {k: _text(s, k, sw) for k in _SNAPSHOT_KEYS if k != "changedAreas"}
        snap["changedAreas"] = _changed(s, sw)
        out["snapshots"].append(snap)
    info = f.get("snapshotInfo", True)
    if not isinstance(info, bool):
        raise FcdError("%s.snapshotInfo: expected a boolean" % where)
    out["snapshotInfo"] = info
    out["attachedVms"] = []
    for i, a in enumerate(_list(f, "attachedVms", where)):
        aw = "%s.attachedVms[%d]" % (where, i)
        check_keys(a, aw, ("vm", "instanceUuid", "diskKey"), (), FcdError)
        vm = _text(a, "vm", aw)
        if vm is not None and vm not in vm_instance_uuids:
            raise FcdError("%s: '%s' is not a virtual machine" % (aw, vm))
        uuid = _text(a, "instanceUuid", aw) or (vm_instance_uuids.get(vm) if vm else None)
        if vm is None and uuid is None:
            raise FcdError("%s: give vm or instanceUuid" % aw)
        key = _int(a, "diskKey", aw, -(1 << 31), 1 << 31)
        if key is None:
            key = vm_disk_keys.get((vm, out["fileName"]), -1)
        out["attachedVms"].append({"vm": vm, "instanceUuid": uuid, "diskKey": key})
    out["controlFlags"] = _flags(f.get("controlFlags", []), where + ".controlFlags")
    out["changedAreas"] = _changed(f, where)
    return out


def _list(d, key, where):
    v = d.get(key, [])
    if not isinstance(v, list):
        raise FcdError("%s: '%s' has the wrong type" % (where, key))
    return v


def _datastore(d, where, datastore_ids, default):
    ds = _text(d, "datastore", where)
    if ds is None:
        return default
    if ds not in datastore_ids:
        raise FcdError("%s.datastore: '%s' is not a datastore" % (where, ds))
    return ds


def _changed(d, where):
    if d.get("changedAreas") is None:
        return None
    try:
        return check_changed_areas(d["changedAreas"], where + ".changedAreas")
    except ChangedAreasError as e:
        raise FcdError(str(e)) from None


def check_flag_overrides(doc, where):
    """The control document's {disk id: [flags]}."""
    if not isinstance(doc, dict):
        raise FcdError("%s: expected an object of disk ids" % where)
    return {k: _flags(v, "%s.%s" % (where, k)) for k, v in doc.items()}


# ---- values ---------------------------------------------------------------------------------

def _jurm_id(text):
    return DataObject("Jurm.ID", {"id": text})


def _crypto_key_id(key):
    out = DataObject("Encryption.CryptoKeyId", {"keyId": key["keyId"]})
    if "providerId" in key:
        out["providerId"] = DataObject("Encryption.KeyProviderId", {"id": key["providerId"]})
    return out


def _file_backing(type_name, datastore, file_name, key, parent, provisioning):
    b = DataObject(type_name, {"datastore": MoRef("Datastore", datastore),
                               "filePath": file_name})
    if parent is not None:
        b["parent"] = parent
    if key is not None:
        b["keyId"] = _crypto_key_id(key)
    if provisioning is not None and type_name == DISK_BACKING:
        b["provisioningType"] = provisioning
    return b


def backing_chain(disk):
    """The disk's file backing, its parents linked below it (the base last)."""
    parent = None
    for p in reversed(disk["parents"]):
        parent = _file_backing(DISK_BACKING, p["datastore"], p["fileName"], p["keyId"], parent,
                               p["provisioningType"])
    raw = disk["rawMapping"]
    type_name = disk["backingType"] or (RAW_BACKING if raw else DISK_BACKING)
    top = _file_backing(type_name, disk["datastore"], disk["fileName"], disk["keyId"], parent,
                        disk["provisioningType"])
    if raw is not None and type_name == RAW_BACKING:
        top["lunUuid"] = raw["lunUuid"]
        top["compatibilityMode"] = raw["compatibilityMode"]
    return top


def harbex_object(disk):
    config = DataObject("Jurm.HarbexObject.ConfigInfo", {
        "id": _jurm_id(disk["id"]), "name": disk["name"],
        "createTime": Xsd("dateTime", disk["createTime"] or DEFAULT_CREATE_TIME),
        "backing": backing_chain(disk), "capacityInMB": disk["capacityInMB"],
        "consumptionType": TypedArray("string", ["disk"]),
        "consumerId": TypedArray("Jurm.ID", [_jurm_id(a["instanceUuid"])
                                             for a in disk["attachedVms"] if a["instanceUuid"]])})
    return DataObject("Jurm.HarbexObject", {"config": config})


# ---- the manager ------------------------------------------------------------------------------

class HarbexObjectManager:
    def __init__(self, sim, not_found):
        self.sim = sim
        self.inv = sim.inventory
        self.not_found = not_found

    def manager(self):
        """(type, id) of this endpoint's manager."""
        return HOST_MANAGER if self.inv.api_type == "HostAgent" else KALTOR_MANAGER

    def operations(self):
        ops = {}
        for type_name in MANAGER_TYPES:
            ops.update({
                (type_name, "RetrieveHarbexObject"): self.op_retrieve_object,
                (type_name, "RetrieveSnapshotInfo"): self.op_retrieve_snapshot_info,
                (type_name, "RetrieveSnapshotDetails"): self.op_retrieve_snapshot_details,
                (type_name, "QueryChangedDiskAreas"): self.op_query_changed_disk_areas,
                (type_name, "SetHarbexObjectControlFlags"): self.op_set_control_flags,
                (type_name, "ClearHarbexObjectControlFlags"): self.op_clear_control_flags,
            })
        ops[(KALTOR_MANAGER[0], "RetrieveHarbexObjectAssociations")] = self.op_associations
        return ops

    # -- state ----------------------------------------------------------------------------------

    def flags(self, disk_id):
        overlay = self.sim.control.settings.control_flags or {}
        if disk_id in overlay:
            return list(overlay[disk_id])
        for d in self.inv.first_class_disks:
            if d["id"] == disk_id:
                return list(d["controlFlags"])
        return []

    def state(self):
        """{disk id: [flags]} of the disks with any."""
        out = {}
        for d in self.inv.first_class_disks:
            flags = self.flags(d["id"])
            if flags:
                out[d["id"]] = flags
        return out

    def _store_flags(self, disk_id, flags):
        settings = self.sim.control.settings
        settings.control_flags = dict(settings.control_flags or {})
        settings.control_flags[disk_id] = flags

    # -- helpers --------------------------------------------------------------------------------

    def _id_text(self, node, name):
        if node is None:
            raise invalid_request("Missing argument '%s'." % name)
        text = node.text_of("id")
        if text is None:
            raise invalid_request("'%s' is not a Jurm.ID." % name)
        return text.strip()

    def _datastore(self, node, name="datastore"):
        ref = parse_moref(node, name)
        if self.inv.find(ref) is None or ref.type != "Datastore":
            raise self.not_found(ref)
        return ref.id

    def _disk(self, id_node, ds_node, required):
        disk_id = self._id_text(id_node, "id")
        ds = self._datastore(ds_node)
        for d in self.inv.first_class_disks:
            if d["id"] == disk_id and d["datastore"] == ds:
                return d
        if required:
            raise _not_found("No first-class disk %s is on the datastore %s." % (disk_id, ds))
        return None

    def _snapshot(self, disk, op):
        node = op.child("snapshotId")
        if node is None:
            return None
        snap_id = self._id_text(node, "snapshotId")
        for s in disk["snapshots"]:
            if s["id"] == snap_id:
                return s
        raise _not_found("The first-class disk %s has no snapshot %s." % (disk["id"], snap_id))

    # -- operations -----------------------------------------------------------------------------

    def op_retrieve_object(self, op, ctx):
        disk = self._disk(op.child("id"), op.child("datastore"), False)
        return harbex_object(disk) if disk is not None else None

    def op_retrieve_snapshot_info(self, op, ctx):
        disk = self._disk(op.child("id"), op.child("datastore"), False)
        if disk is None or not disk["snapshotInfo"]:
            return None
        snaps = []
        for s in disk["snapshots"]:
            snap = DataObject("Jurm.HarbexObjectSnapshotInfo.HarbexObjectSnapshot",
                              {"id": _jurm_id(s["id"])})
            if s["backingObjectId"] is not None:
                snap["backingObjectId"] = _jurm_id(s["backingObjectId"])
            snap["createTime"] = Xsd("dateTime", s["createTime"] or DEFAULT_CREATE_TIME)
            if s["description"] is not None:
                snap["description"] = s["description"]
            snaps.append(snap)
        return DataObject("Jurm.HarbexObjectSnapshotInfo", {"snapshots": TypedArray(
            "Jurm.HarbexObjectSnapshotInfo.HarbexObjectSnapshot", snaps)})

    def op_retrieve_snapshot_details(self, op, ctx):
        disk = self._disk(op.child("id"), op.child("datastore"), True)
        snap = self._snapshot(disk, op)
        # Without a snapshot id: the details of the disk as it is now.
        path, change = (disk["fileName"], disk["changeId"]) if snap is None else \
            (snap["fileName"], snap["changeId"])
        details = DataObject("Jurm.HarbexObjectSnapshotDetails")
        if path is not None:
            details["path"] = path
        if change is not None:
            details["changeId"] = change
        return details

    def op_query_changed_disk_areas(self, op, ctx):
        disk = self._disk(op.child("id"), op.child("datastore"), True)
        snap = self._snapshot(disk, op)
        start = parse_long(op, "startOffset")
        change_id = op.require_text("changeId")
        fixture = disk["changedAreas"] if snap is None else snap["changedAreas"]
        return disk_change_info(fixture, disk["capacityInMB"] << 20, start, change_id)

    def _change_flags(self, op, add):
        disk = self._disk(op.child("id"), op.child("datastore"), True)
        flags = self.flags(disk["id"])
        for node in op.all("controlFlags"):
            if add and node.text not in flags:
                flags.append(node.text)
            elif not add and node.text in flags:
                flags.remove(node.text)
        self._store_flags(disk["id"], flags)
        return None

    def op_set_control_flags(self, op, ctx):
        return self._change_flags(op, True)

    def op_clear_control_flags(self, op, ctx):
        return self._change_flags(op, False)

    def op_associations(self, op, ctx):
        out = []
        for spec in op.all("ids"):
            disk = self._disk(spec.child("id"), spec.child("datastore"), False)
            if disk is None:
                continue
            pairs = [DataObject("Jurm.Kaltor.HarbexObjectAssociations.VmDiskAssociations",
                                {"vmId": a["vm"], "diskKey": a["diskKey"]})
                     for a in disk["attachedVms"] if a["vm"] is not None]
            out.append(DataObject("Jurm.Kaltor.HarbexObjectAssociations", {
                "id": _jurm_id(disk["id"]), "vmDiskAssociations": TypedArray(
                    "Jurm.Kaltor.HarbexObjectAssociations.VmDiskAssociations", pairs)}))
        return out


def _not_found(message):
    return SoapFault("NotFound", message)

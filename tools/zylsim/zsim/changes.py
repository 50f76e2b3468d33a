"""Changed disk areas: the answer of QueryChangedDiskAreas, for a virtual machine's disk (now or
at a snapshot) and for a first-class disk, from the disk's "changedAreas" fixture.

A fixture is a list of extents, the answer whatever change id is asked for, or an object that
maps change ids to lists of extents ("*" being the id that asks for every allocated area); a
change id that such an object does not name is refused with InvalidArgument. An extent is
{"start": bytes, "length": bytes}. The answer covers the disk from the start offset to its
end: the extents that end after the start offset, the first one cut at it.

A disk may name its change-tracking file instead ("changeTrackingFile"): its change id and the
areas changed since a change id are then read from that file at each request (ctkfile.py)."""

from .ctkfile import ChangeTrackingError, TrackedDisk
from .soap import SoapFault, parse_moref
from .values import DataObject, TypedArray, Xsd

EXTENT_TYPE = "VirtualMachine.DiskChangeInfo.DiskChangeExtent"


class ChangedAreasError(ValueError):
    pass


def _extents(items, where):
    if not isinstance(items, list):
        raise ChangedAreasError("%s: expected a list of extents" % where)
    out = []
    for i, e in enumerate(items):
        ew = "%s[%d]" % (where, i)
        if not isinstance(e, dict) or set(e) != {"start", "length"}:
            raise ChangedAreasError("%s: give start and length" % ew)
        for k in ("start", "length"):
            v = e[k]
            if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v < (1 << 63):
                raise ChangedAreasError("%s.%s: expected a non-negative 64-bit integer"
                                        % (ew, k))
        out.append((e["start"], e["length"]))
    return out


def check_changed_areas(doc, where):
    """A checked fixture: a list of (start, length), or {change id: [(start, length)]}."""
    if isinstance(doc, dict):
        return {k: _extents(v, "%s.%s" % (where, k)) for k, v in doc.items()}
    return _extents(doc, where)


class TrackedChangeId(Xsd):
    """The change id member of a tracked disk's backing: read from the file when written out;
    empty while the file cannot be trusted (a query with it is then refused)."""

    __slots__ = ("disk",)

    def __init__(self, disk):
        # Not Xsd's own: its text is the property below, read at each write.
        self.xsd = "string"
        self.disk = disk

    @property
    def text(self):
        try:
            return self.disk.read().change_id()
        except ChangeTrackingError:
            return ""


def invalid_argument(message, prop):
    return SoapFault("InvalidArgument", message, {"invalidProperty": prop})


def parse_long(op, name):
    text = op.require_text(name).strip()
    try:
        return int(text)
    except ValueError:
        raise SoapFault("InvalidRequest", "'%s' is not an integer: %r." % (name, text)) from None


def disk_change_info(fixture, capacity, start_offset, change_id):
    """The VirtualMachine.DiskChangeInfo of a disk of `capacity` bytes."""
    if start_offset < 0 or start_offset > capacity:
        raise invalid_argument("The start offset %d is outside the disk of %d bytes."
                               % (start_offset, capacity), "startOffset")
    if isinstance(fixture, TrackedDisk):
        try:
            extents = fixture.read().changed_areas(change_id)
        except ChangeTrackingError as e:
            if e.change_id:
                raise invalid_argument(str(e), "changeId") from None
            raise SoapFault("FileFault", str(e), {"file": fixture.path}) from None
    elif isinstance(fixture, dict):
        if change_id not in fixture:
            raise invalid_argument("The change id %r is not valid for this disk." % change_id,
                                   "changeId")
        extents = fixture[change_id]
    else:
        extents = fixture or []
    areas = []
    for start, length in extents:
        end = start + length
        if end <= start_offset:
            continue
        begin = max(start, start_offset)
        areas.append(DataObject(EXTENT_TYPE, {"start": begin, "length": end - begin}))
    return DataObject("VirtualMachine.DiskChangeInfo", {
        "startOffset": start_offset, "length": capacity - start_offset,
        "changedArea": TypedArray(EXTENT_TYPE, areas)})


class VmDiskChanges:
    """QueryChangedDiskAreas of virtual machines: the disk with the device key in the
    machine's configuration now, or in the snapshot's configuration."""

    def __init__(self, sim, not_found):
        self.inv = sim.inventory
        self.not_found = not_found

    def operations(self):
        return {("VirtualMachine", "QueryChangedDiskAreas"): self.op_query_changed_disk_areas}

    def op_query_changed_disk_areas(self, op, ctx):
        vm = self.inv.find(parse_moref(op.child("_this"), "_this"))
        owner = vm
        if op.child("snapshot") is not None:
            ref = parse_moref(op.child("snapshot"), "snapshot")
            owner = self.inv.find(ref)
            if owner is None or owner.type != "Vm.Snapshot":
                raise self.not_found(ref)
            if owner.props.get("vm") != vm.ref:
                raise invalid_argument("The snapshot %s is not a snapshot of %s."
                                       % (owner.id, vm.id), "snapshot")
        key = parse_long(op, "deviceKey")
        start = parse_long(op, "startOffset")
        change_id = op.require_text("changeId")
        config = owner.props.get("config")
        hardware = config.get("hardware") if config is not None else None
        for d in hardware.get("device", []) if hardware is not None else []:
            if d.type == "Vm.Device.VirtualDisk" and d.get("key") == key:
                capacity = d.get("capacityInBytes")
                if capacity is None:
                    capacity = (d.get("capacityInKB") or 0) * 1024
                return disk_change_info(self.inv.changed_areas.get((owner.id, key)), capacity,
                                        start, change_id)
        raise invalid_argument("The virtual machine %s has no disk with the key %d."
                               % (vm.id, key), "deviceKey")

"""The inventory fixture: a JSON tree of folders, datacenters, hosts, datastores, virtual machines
with their disks and snapshots, and first-class disks, turned into managed objects with
properties. tools/zylsim/README.md describes the schema; every key is checked, so a misspelt
key is an error naming where it is, not a silently missing property."""

import json
import os
import uuid

from .lookup import LookupSettingError, check_ceip, check_registrations
from .authz import TASK_STATES, AuthzSettingError, check_disabled_methods
from .changes import ChangedAreasError, TrackedChangeId, check_changed_areas
from .ctkfile import TrackedDisk
from .fcd import FcdError, check_disk
from .crypto import CRYPTO_MANAGER_PREFIX, MANAGER_TYPES, CryptoSettingError, check_host_crypto
from .hostnet import VNIC_MANAGER_PREFIX, NetConfigError, parse_net_configs
from .nfc import TicketTemplateError, check_ticket_template
from .values import DataObject, MoRef, TypedArray, Xsd, check_keys, check_type_name, from_json

ROOT_FOLDER_ID = "group-d1"
HOST_AGENT_HOST_ID = "ha-host"

# Managed-object types and their bases, for the "is a" test of a PropertySpec type.
_BASES = {
    "Folder": "ManagedEntity", "Datacenter": "ManagedEntity", "ComputeResource": "ManagedEntity",
    "ClusterComputeResource": "ComputeResource", "ResourcePool": "ManagedEntity",
    "VirtualApp": "ResourcePool", "HostSystem": "ManagedEntity", "Datastore": "ManagedEntity",
    "VirtualMachine": "ManagedEntity", "Network": "ManagedEntity",
    "Jurm.Kaltor.HarbexObjectManager": "Jurm.HarbexObjectManagerBase",
    "Jurm.Host.HarbexObjectManager": "Jurm.HarbexObjectManagerBase",
    "Encryption.CryptoManagerHost": "Encryption.CryptoManager",
    "Encryption.CryptoManagerHostKMS": "Encryption.CryptoManagerHost",
}

CONTROLLER_TYPES = {
    "scsi": "Vm.Device.VirtualSCSIController",
    "sata": "Vm.Device.VirtualAHCIController",
    "ide": "Vm.Device.VirtualIDEController",
    "nvme": "Vm.Device.VirtualNVMEController",
}

BACKING_KINDS = ("FlatVer1", "FlatVer2", "SparseVer1", "SparseVer2", "SeSparse",
                 "RawDiskMappingVer1")

DEFAULT_CREATE_TIME = "2024-01-01T00:00:00Z"
DEFAULT_MAX_FILE_SIZE = 62 << 40


def is_a(type_name, base):
    t = type_name
    while t is not None:
        if t == base:
            return True
        t = _BASES.get(t)
    return False


class InventoryError(Exception):
    pass


class ManagedObject:
    __slots__ = ("type", "id", "props")

    def __init__(self, type_name, moid):
        self.type = type_name
        self.id = moid
        self.props = {}

    @property
    def ref(self):
        return MoRef(self.type, self.id)


class Inventory:
    def __init__(self):
        self.objects = {}          # id -> ManagedObject
        self.api_type = "Morhallen"
        self.about_overrides = {}
        self.users = {}            # name -> {"password": ..., "fullName": ...}
        self.extensions = {}       # key -> {"fullName": ...}
        self.sspi_user = "ZYL\\backup"
        self.root_folder = ROOT_FOLDER_ID
        self.datacenters = []      # ids, in inventory order
        self.vm_datacenter = {}    # virtual-machine id -> id of its datacenter
        self.first_class_disks = []
        self.lookup_registrations = []   # checked lookup-service registrations
        self.ceip = {"enabled": True}    # the CEIP state document's setting
        self.clustered_tvdk_enabled = {}  # datastore id -> answer of IsClusteredTvdkEnabled
        self.nfc_ticket = {}             # the ticket template: field -> value or None
        self.host_datacenter = {}        # host id -> id of its datacenter
        self.host_addresses = {}         # host id -> the IP addresses a host search matches
        self.vnic_manager_host = {}      # virtual NIC manager id -> its host's id
        self.net_configs = {}            # host id -> {NIC type: NetConfig or None}
        self.disabled_methods = {}       # entity id -> {method: {"reasonId", "sourceId"}}
        # (id of the machine or snapshot whose configuration holds the disk, disk key) -> the
        # disk's checked "changedAreas" fixture (changes.py)
        self.changed_areas = {}
        self.host_crypto = {}            # host id -> {"state", "safeAfterReads"} at the start
        self.crypto_manager_host = {}    # crypto manager id -> its host's id

    def get(self, moid):
        return self.objects.get(moid)

    def find(self, ref):
        """The object a reference names, or None when its id is unknown or of another type."""
        obj = self.objects.get(ref.id)
        if obj is None or not is_a(obj.type, ref.type):
            return None
        return obj

    def datacenter_path(self, dc_id):
        """Folder names below the root folder and the datacenter's name, joined by '/'."""
        names = []
        obj = self.objects[dc_id]
        while obj is not None and obj.id != self.root_folder:
            names.append(obj.props["name"])
            parent = obj.props.get("parent")
            obj = self.objects.get(parent.id) if parent else None
        return "/".join(reversed(names))

    def datacenter_by_path(self, path):
        for dc in self.datacenters:
            if self.datacenter_path(dc) == path:
                return dc
        return None


def _no_duplicates(pairs):
    out = {}
    for k, v in pairs:
        if k in out:
            raise InventoryError("the key '%s' appears twice in one object" % k)
        out[k] = v
    return out


def load_file(path):
    try:
        with open(path, "rb") as f:
            doc = json.loads(f.read().decode("utf-8"), object_pairs_hook=_no_duplicates)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, InventoryError) as e:
        raise InventoryError("%s: %s" % (path, e)) from None
    return load(doc, os.path.dirname(os.path.abspath(path)))


def load(doc, base_dir=None):
    """The inventory of a fixture; relative file names in it are taken from base_dir (the
    fixture file's directory), else from the current directory."""
    return _Builder(doc, base_dir).build()


# ---------------------------------------------------------------------------------------------

def _keys(d, where, allowed, required=()):
    check_keys(d, where, allowed, required, InventoryError)


def _typed(value, kinds, where, key):
    if not isinstance(value, kinds) or (isinstance(value, bool) and bool not in _as_tuple(kinds)):
        raise InventoryError("%s: '%s' has the wrong type" % (where, key))
    return value


def _as_tuple(kinds):
    return kinds if isinstance(kinds, tuple) else (kinds,)


def _str(d, key, where, default=None):
    v = d.get(key, default)
    return v if v is None else _typed(v, str, where, key)


def _int(d, key, where, default=None):
    v = d.get(key, default)
    return v if v is None else _typed(v, int, where, key)


def _bool(d, key, where, default=None):
    v = d.get(key, default)
    return v if v is None else _typed(v, bool, where, key)


def _list(d, key, where):
    v = d.get(key, [])
    return _typed(v, list, where, key)


def _refs(objs):
    return TypedArray("ManagedObjectReference", [o.ref for o in objs])


def _strings(items):
    return TypedArray("string", items)


def _datetime(text):
    return Xsd("dateTime", text)


def _collect_ids(node, out):
    if isinstance(node, dict):
        v = node.get("id")
        if isinstance(v, str):
            out.add(v)
        for child in node.values():
            _collect_ids(child, out)
    elif isinstance(node, list):
        for child in node:
            _collect_ids(child, out)


class _Builder:
    def __init__(self, doc, base_dir=None):
        self.doc = doc
        self.base_dir = base_dir or os.getcwd()
        self.inv = Inventory()
        self.taken = {ROOT_FOLDER_ID}
        _collect_ids(doc, self.taken)
        self.counters = {}
        self.datastores_by_dc = {}    # dc id -> {name: ManagedObject}
        self.pending_vms = []         # (vm spec, where, folder object, dc id)
        self.host_of_cr = {}          # compute resource id -> [host objects]
        self.root_pool_of_cr = {}     # compute resource id -> root pool object
        self.vm_ids = {}              # id() of a virtual-machine spec -> its object id

    # -- ids and objects ----------------------------------------------------------------------

    def new_id(self, prefix):
        n = self.counters.get(prefix, 0)
        while True:
            n += 1
            candidate = "%s%d" % (prefix, n)
            if candidate not in self.taken:
                break
        self.counters[prefix] = n
        self.taken.add(candidate)
        return candidate

    def make(self, type_name, spec, where, prefix):
        moid = _str(spec, "id", where) or self.new_id(prefix)
        if moid in self.inv.objects:
            raise InventoryError("%s: id '%s' is used twice" % (where, moid))
        obj = ManagedObject(type_name, moid)
        self.inv.objects[moid] = obj
        return obj

    def merge_raw(self, obj, spec, where):
        raw = spec.get("properties")
        if raw is None:
            return
        if not isinstance(raw, dict):
            raise InventoryError("%s.properties: expected an object" % where)
        for k, v in raw.items():
            try:
                check_type_name(k, "%s.properties" % where)
                value = from_json(v, "%s.properties.%s" % (where, k))
            except ValueError as e:
                raise InventoryError(str(e)) from None
            if value is None:
                obj.props.pop(k, None)
            else:
                obj.props[k] = value

    # -- top level ----------------------------------------------------------------------------

    def build(self):
        doc = self.doc
        _keys(doc, "inventory", ("server", "users", "extensions", "sspiUser", "rootFolder",
                                 "firstClassDisks", "objects", "lookup", "nfcTicket"))
        self.server(doc.get("server", {}))
        for i, u in enumerate(_list(doc, "users", "inventory")):
            where = "users[%d]" % i
            _keys(u, where, ("name", "password", "fullName"), ("name", "password"))
            self.inv.users[_str(u, "name", where)] = {
                "password": _str(u, "password", where),
                "fullName": _str(u, "fullName", where, _str(u, "name", where))}
        for i, e in enumerate(_list(doc, "extensions", "inventory")):
            where = "extensions[%d]" % i
            _keys(e, where, ("key", "fullName"), ("key",))
            self.inv.extensions[_str(e, "key", where)] = {
                "fullName": _str(e, "fullName", where, _str(e, "key", where))}
        self.inv.sspi_user = _str(doc, "sspiUser", "inventory", self.inv.sspi_user)
        self.lookup(doc.get("lookup", {}))
        try:
            self.inv.nfc_ticket = check_ticket_template(doc.get("nfcTicket", {}), "nfcTicket")
        except TicketTemplateError as e:
            raise InventoryError(str(e)) from None

        root_spec = doc.get("rootFolder", {})
        _keys(root_spec, "rootFolder", ("id", "name", "children", "properties"))
        root = self.folder(dict(root_spec, id=root_spec.get("id", ROOT_FOLDER_ID),
                                name=root_spec.get("name", "Datacenters")),
                           "rootFolder", None, "root", None)
        self.inv.root_folder = root.id

        # Virtual machines are placed after the whole tree exists: they name hosts, pools
        # and datastores that may come later in the document.
        for spec, where, folder, dc in self.pending_vms:
            self.vm(spec, where, folder, dc)
        self.finish_lists()
        self.fcds(_list(doc, "firstClassDisks", "inventory"))
        self.raw_objects(_list(doc, "objects", "inventory"))
        return self.inv

    def server(self, s):
        _keys(s, "server", ("apiType", "about"))
        api = _str(s, "apiType", "server", "Morhallen")
        if api not in ("Morhallen", "HostAgent"):
            raise InventoryError("server.apiType: must be \"Morhallen\" or \"HostAgent\"")
        self.inv.api_type = api
        about = s.get("about", {})
        if not isinstance(about, dict):
            raise InventoryError("server.about: expected an object")
        for k, v in about.items():
            if v is not None and not isinstance(v, str):
                raise InventoryError("server.about.%s: expected a text or null" % k)
        self.inv.about_overrides = dict(about)

    def lookup(self, spec):
        _keys(spec, "lookup", ("registrations", "ceip"))
        try:
            self.inv.lookup_registrations = check_registrations(
                spec.get("registrations", []), "lookup.registrations")
            if "ceip" in spec:
                self.inv.ceip = check_ceip(spec["ceip"], "lookup.ceip")
        except LookupSettingError as e:
            raise InventoryError(str(e)) from None

    # -- folders and datacenters ----------------------------------------------------------------

    _FOLDER_CHILDREN = {
        "root": ("folder", "datacenter", "ref"),
        "vm": ("folder", "vm", "vApp", "ref"),
        "host": ("folder", "host", "computeResource", "cluster", "ref"),
        "datastore": ("folder", "datastore", "ref"),
        "network": ("folder", "ref"),
    }
    _CHILD_TYPES = {
        "root": ["Folder", "Datacenter"], "vm": ["Folder", "VirtualMachine", "VirtualApp"],
        "host": ["Folder", "ComputeResource"], "datastore": ["Folder", "Datastore"],
        "network": ["Folder", "Network"],
    }
    _FOLDER_PREFIX = {"root": "group-d", "vm": "group-v", "host": "group-h",
                      "datastore": "group-s", "network": "group-n"}

    def folder(self, spec, where, parent, role, dc):
        _keys(spec, where, ("kind", "id", "name", "children", "properties"))
        obj = self.make("Folder", spec, where, self._FOLDER_PREFIX[role])
        obj.props["name"] = _str(spec, "name", where) or role
        if parent is not None:
            obj.props["parent"] = parent.ref
        obj.props["childType"] = _strings(self._CHILD_TYPES[role])
        children = []
        for i, c in enumerate(_list(spec, "children", where)):
            cw = "%s.children[%d]" % (where, i)
            if not isinstance(c, dict):
                raise InventoryError("%s: expected an object" % cw)
            kind = c.get("kind")
            if kind not in self._FOLDER_CHILDREN[role]:
                raise InventoryError("%s: kind %r is not allowed in a %s folder" % (cw, kind, role))
            child = self.child(kind, c, cw, obj, role, dc)
            if child is not None:
                children.append(child)
        # Placeholders stay in the list until finish_lists() resolves them.
        obj.props["childEntity"] = TypedArray("ManagedObjectReference", [
            c if isinstance(c, _ForwardRef) else c.ref for c in children])
        self.merge_raw(obj, spec, where)
        return obj

    def child(self, kind, spec, where, folder, role, dc):
        if kind == "folder":
            return self.folder(spec, where, folder, role, dc)
        if kind == "datacenter":
            return self.datacenter(spec, where, folder)
        if kind == "ref":
            _keys(spec, where, ("kind", "id"), ("id",))
            # Resolved once the tree exists; a placeholder keeps the order.
            return _ForwardRef(self, _str(spec, "id", where), where)
        if kind == "vm":
            self.pending_vms.append((spec, where, folder, dc))
            return _ForwardRef(self, None, where, spec)
        if kind == "datastore":
            return self.datastore(spec, where, folder, dc)
        if kind == "vApp":
            return self.vapp(spec, where, folder, dc)
        if kind == "host":
            return self.compute_resource({"kind": "computeResource", "host": spec,
                                          "name": spec.get("name")}, where, folder, dc,
                                         standalone=True)
        if kind in ("computeResource", "cluster"):
            return self.compute_resource(spec, where, folder, dc)
        raise AssertionError(kind)

    def datacenter(self, spec, where, parent):
        _keys(spec, where, ("kind", "id", "name", "vmFolder", "hostFolder", "datastoreFolder",
                            "networkFolder", "properties"), ("name",))
        dc = self.make("Datacenter", spec, where, "datacenter-")
        dc.props["name"] = _str(spec, "name", where)
        dc.props["parent"] = parent.ref
        self.inv.datacenters.append(dc.id)
        self.datastores_by_dc[dc.id] = {}
        # The datastore folder first: hosts and virtual machines name datastores.
        order = [("datastoreFolder", "datastore"), ("vmFolder", "vm"), ("hostFolder", "host"),
                 ("networkFolder", "network")]
        for key, role in order:
            fspec = spec.get(key, {})
            if not isinstance(fspec, dict):
                raise InventoryError("%s.%s: expected an object" % (where, key))
            f = self.folder(dict(fspec, name=fspec.get("name", role)), "%s.%s" % (where, key),
                            dc, role, dc.id)
            dc.props[key] = f.ref
        dc.props["datastore"] = _refs(self.datastores_by_dc[dc.id].values())
        self.merge_raw(dc, spec, where)
        return dc

    def vapp(self, spec, where, folder, dc):
        """A virtual application in a virtual-machine folder; its machines name it as their
        parentVApp and have no parent of their own."""
        _keys(spec, where, ("kind", "id", "name", "children", "properties"), ("name",))
        app = self.make("VirtualApp", spec, where, "resgroup-v")
        app.props["name"] = _str(spec, "name", where)
        app.props["parent"] = folder.ref
        app.props["vm"] = TypedArray("ManagedObjectReference", [])
        app.props["resourcePool"] = TypedArray("ManagedObjectReference", [])
        for i, c in enumerate(_list(spec, "children", where)):
            cw = "%s.children[%d]" % (where, i)
            if not isinstance(c, dict) or c.get("kind") != "vm":
                raise InventoryError("%s: a virtual application holds only kind \"vm\"" % cw)
            self.pending_vms.append((c, cw, app, dc))
        self.merge_raw(app, spec, where)
        return app

    def datastore(self, spec, where, folder, dc):
        _keys(spec, where, ("kind", "id", "name", "type", "url", "capacity", "freeSpace",
                            "accessible", "clusteredTvdkSupported", "clusteredTvdkEnabled",
                            "maxFileSize", "properties"), ("name",))
        ds = self.make("Datastore", spec, where, "datastore-")
        name = _str(spec, "name", where)
        if name in self.datastores_by_dc[dc]:
            raise InventoryError("%s: datastore name '%s' is used twice in its datacenter"
                                 % (where, name))
        self.datastores_by_dc[dc][name] = ds
        ds.props["name"] = name
        ds.props["parent"] = folder.ref
        summary = DataObject("Datastore.Summary", {
            "datastore": ds.ref, "name": name,
            "url": _str(spec, "url", where, "ds:///nebb/volumes/%s/" % ds.id),
            "capacity": _int(spec, "capacity", where, 1 << 40),
            "freeSpace": _int(spec, "freeSpace", where, 1 << 39),
            "type": _str(spec, "type", where, "NEBB"),
            "accessible": _bool(spec, "accessible", where, True)})
        ds.props["summary"] = summary
        info = DataObject("Datastore.Info", {
            "name": name, "url": summary["url"], "freeSpace": summary["freeSpace"]})
        # Any signed 64-bit size; null leaves it out.
        max_file = spec.get("maxFileSize", DEFAULT_MAX_FILE_SIZE)
        if max_file is not None:
            if isinstance(max_file, bool) or not isinstance(max_file, int) or \
                    not -(1 << 63) <= max_file < (1 << 63):
                raise InventoryError("%s.maxFileSize: expected a 64-bit integer or null" % where)
            info["maxFileSize"] = max_file
        ds.props["info"] = info
        capability = DataObject("Datastore.Capability", {
            "directoryHierarchySupported": True, "perFileThinProvisioningSupported": True})
        # null leaves the flag out, as an older server does.
        if spec.get("clusteredTvdkSupported", False) is not None:
            capability["clusteredTvdkSupported"] = _bool(spec, "clusteredTvdkSupported", where,
                                                         False)
        ds.props["capability"] = capability
        self.inv.clustered_tvdk_enabled[ds.id] = _bool(spec, "clusteredTvdkEnabled", where, False)
        ds.props["host"] = TypedArray("Datastore.HostMount", [])
        ds.props["vm"] = TypedArray("ManagedObjectReference", [])
        self.merge_raw(ds, spec, where)
        return ds

    def datastore_by_id(self, moid, where):
        obj = self.inv.objects.get(moid)
        if obj is None or obj.type != "Datastore":
            raise InventoryError("%s: '%s' is not a datastore" % (where, moid))
        return obj

    # -- compute resources, hosts, pools ----------------------------------------------------------

    def compute_resource(self, spec, where, folder, dc, standalone=False):
        cluster = spec.get("kind") == "cluster"
        allowed = ("kind", "id", "name", "hosts", "resourcePool", "properties") if cluster else \
            ("kind", "id", "name", "host", "resourcePool", "properties")
        if standalone:
            cr = ManagedObject("ComputeResource", self.new_id("domain-s"))
            self.inv.objects[cr.id] = cr
            host_specs = [(spec["host"], where)]
            pool_spec = {}
        else:
            _keys(spec, where, allowed, ("hosts",) if cluster else ("host",))
            cr = self.make("ClusterComputeResource" if cluster else "ComputeResource", spec,
                           where, "domain-c" if cluster else "domain-s")
            if cluster:
                host_specs = [(h, "%s.hosts[%d]" % (where, i))
                              for i, h in enumerate(_list(spec, "hosts", where))]
            else:
                host_specs = [(spec["host"], where + ".host")]
            pool_spec = spec.get("resourcePool", {})
        cr.props["parent"] = folder.ref
        hosts = [self.host(h, hw, cr, dc) for h, hw in host_specs]
        cr.props["name"] = spec.get("name") or (hosts[0].props["name"] if hosts else cr.id)
        if not isinstance(cr.props["name"], str):
            raise InventoryError("%s: 'name' has the wrong type" % where)
        cr.props["host"] = _refs(hosts)
        seen = {}
        for h in hosts:
            for r in h.props["datastore"]:
                seen[r.id] = r
        cr.props["datastore"] = TypedArray("ManagedObjectReference", seen.values())
        self.host_of_cr[cr.id] = hosts
        root_pool = self.pool(pool_spec, "%s.resourcePool" % where, cr, cr)
        cr.props["resourcePool"] = root_pool.ref
        self.root_pool_of_cr[cr.id] = root_pool
        if not standalone:
            self.merge_raw(cr, spec, where)
        return cr

    def host(self, spec, where, cr, dc):
        _keys(spec, where, ("kind", "id", "name", "datastores", "thumbprint", "maintenanceMode",
                            "connectionState", "powerState", "ipAddress", "netConfig",
                            "cryptoState", "cryptoSafeAfterReads", "cryptoManager",
                            "properties"),
              ("name",))
        if "id" not in spec and self.inv.api_type == "HostAgent" and \
                HOST_AGENT_HOST_ID not in self.inv.objects and \
                HOST_AGENT_HOST_ID not in self.taken:
            # A host names itself so: its first host without an id of its own is that one.
            spec = dict(spec, id=HOST_AGENT_HOST_ID)
        h = self.make("HostSystem", spec, where, "host-")
        self.inv.host_datacenter[h.id] = dc
        addresses = spec.get("ipAddress", [])
        addresses = [addresses] if isinstance(addresses, str) else addresses
        if not isinstance(addresses, list) or not all(isinstance(a, str) for a in addresses):
            raise InventoryError("%s.ipAddress: expected a text or a list of texts" % where)
        self.inv.host_addresses[h.id] = list(addresses)
        h.props["name"] = _str(spec, "name", where)
        h.props["parent"] = cr.ref
        mounted = []
        for i, d in enumerate(_list(spec, "datastores", where)):
            ds, mount_info = self.mount(d, "%s.datastores[%d]" % (where, i))
            mounted.append(ds)
            mount = DataObject("Datastore.HostMount", {"key": h.ref})
            if mount_info is not None:
                mount["mountInfo"] = mount_info
            ds.props["host"].append(mount)
        h.props["datastore"] = _refs(mounted)
        h.props["vm"] = TypedArray("ManagedObjectReference", [])
        h.props["runtime"] = DataObject("Host.RuntimeInfo", {
            "connectionState": _str(spec, "connectionState", where, "connected"),
            "powerState": _str(spec, "powerState", where, "poweredOn"),
            "inMaintenanceMode": _bool(spec, "maintenanceMode", where, False)})
        try:
            self.inv.host_crypto[h.id] = check_host_crypto(
                spec.get("cryptoState"), spec.get("cryptoSafeAfterReads", 0), where)
        except CryptoSettingError as e:
            raise InventoryError(str(e)) from None
        config = DataObject("Host.ConfigSummary", {"name": h.props["name"], "port": 443})
        thumbprint = _str(spec, "thumbprint", where)
        if thumbprint:
            config["sslThumbprint"] = thumbprint
        h.props["summary"] = DataObject("Host.Summary", {"host": h.ref, "config": config})
        manager = ManagedObject("Host.VirtualNicManager", VNIC_MANAGER_PREFIX + h.id)
        self.inv.objects[manager.id] = manager
        self.inv.vnic_manager_host[manager.id] = h.id
        config_manager = DataObject("Host.ConfigManager")
        kind = spec.get("cryptoManager", "kms")
        if kind is not None:
            if kind not in MANAGER_TYPES:
                raise InventoryError("%s.cryptoManager: \"kms\", \"plain\" or null" % where)
            crypto = ManagedObject(MANAGER_TYPES[kind], CRYPTO_MANAGER_PREFIX + h.id)
            self.inv.objects[crypto.id] = crypto
            self.inv.crypto_manager_host[crypto.id] = h.id
            config_manager["cryptoManager"] = crypto.ref
        config_manager["virtualNicManager"] = manager.ref
        h.props["configManager"] = config_manager
        try:
            self.inv.net_configs[h.id] = parse_net_configs(spec.get("netConfig", {}),
                                                           where + ".netConfig")
        except NetConfigError as e:
            raise InventoryError(str(e)) from None
        self.merge_raw(h, spec, where)
        return h

    def mount(self, d, where):
        """(datastore, Host.MountInfo or None) of one entry of a host's datastores: an id, or
        {"id", "path", "accessMode", "mounted", "accessible", "mountInfo": false}."""
        if isinstance(d, str):
            d = {"id": d}
        _keys(d, where, ("id", "path", "accessMode", "mounted", "accessible", "mountInfo"),
              ("id",))
        ds = self.datastore_by_id(_str(d, "id", where), where)
        if d.get("mountInfo", True) is not True:
            if d["mountInfo"] is not False or len(d) > 2:
                raise InventoryError("%s: mountInfo false leaves the mount information out; "
                                     "give no other key" % where)
            return ds, None
        defaults = {"path": "/zfs/volumes/%s" % ds.id, "accessMode": "readWrite",
                    "mounted": True, "accessible": True}
        info = DataObject("Host.MountInfo")
        for k in ("path", "accessMode", "mounted", "accessible"):
            # null leaves the member out
            v = d.get(k, defaults[k])
            if v is not None:
                info[k] = _typed(v, bool if k in ("mounted", "accessible") else str, where, k)
        return ds, info

    def pool(self, spec, where, parent, owner):
        _keys(spec, where, ("id", "name", "resourcePools", "properties"))
        p = self.make("ResourcePool", spec, where, "resgroup-")
        p.props["name"] = _str(spec, "name", where, "Resources")
        p.props["parent"] = parent.ref
        p.props["owner"] = owner.ref
        p.props["vm"] = TypedArray("ManagedObjectReference", [])
        kids = [self.pool(c, "%s.resourcePools[%d]" % (where, i), p, owner)
                for i, c in enumerate(_list(spec, "resourcePools", where))]
        p.props["resourcePool"] = _refs(kids)
        self.merge_raw(p, spec, where)
        return p

    # -- virtual machines -------------------------------------------------------------------------

    def vm(self, spec, where, folder, dc):
        _keys(spec, where, ("kind", "id", "name", "host", "resourcePool", "uuid", "instanceUuid",
                            "powerState", "guest", "files", "layout", "changeTracking",
                            "controllers", "disks", "devices", "snapshots", "currentSnapshot",
                            "faultTolerance", "recentTasks", "disabledMethods", "properties"),
              ("name",))
        vm = self.make("VirtualMachine", spec, where, "vm-")
        self.vm_ids[id(spec)] = vm.id
        self.inv.vm_datacenter[vm.id] = dc
        name = _str(spec, "name", where)
        vm.props["name"] = name
        if folder.type == "VirtualApp":
            vm.props["parentVApp"] = folder.ref
            folder.props["vm"].append(vm.ref)
        else:
            vm.props["parent"] = folder.ref

        host = None
        if "host" in spec:
            host = self.inv.objects.get(_str(spec, "host", where))
            if host is None or host.type != "HostSystem":
                raise InventoryError("%s: '%s' is not a host" % (where, spec["host"]))
            host.props["vm"].append(vm.ref)
        pool = None
        if "resourcePool" in spec:
            pool = self.inv.objects.get(_str(spec, "resourcePool", where))
            if pool is None or not is_a(pool.type, "ResourcePool"):
                raise InventoryError("%s: '%s' is not a resource pool"
                                     % (where, spec["resourcePool"]))
        elif host is not None:
            pool = self.root_pool_of_cr.get(host.props["parent"].id)
        if pool is not None:
            pool.props["vm"].append(vm.ref)
            vm.props["resourcePool"] = pool.ref

        runtime = DataObject("Vm.RuntimeInfo", {
            "connectionState": "connected",
            "powerState": _str(spec, "powerState", where, "poweredOn")})
        if host is not None:
            runtime["host"] = host.ref
        vm.props["runtime"] = runtime

        guest = spec.get("guest", {})
        _keys(guest, where + ".guest", ("hostName", "ipAddress"))
        vm.props["guest"] = DataObject("Vm.GuestInfo", {
            k: _str(guest, k, where + ".guest") for k in ("hostName", "ipAddress") if k in guest})

        dsmap = self.datastores_by_dc[dc]
        used_ds = {}
        files = self.files(spec.get("files", {}), where + ".files", name, host, used_ds, dsmap)
        machine_uuid = _str(spec, "uuid", where) or str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                                    "zylsim:vm:" + vm.id))
        # null: a machine without an instance UUID
        instance_uuid = None if "instanceUuid" in spec and spec["instanceUuid"] is None else \
            _str(spec, "instanceUuid", where) or str(
                uuid.uuid5(uuid.NAMESPACE_URL, "zylsim:vm-instance:" + vm.id))
        tracking = _bool(spec, "changeTracking", where, True)
        controllers = _list(spec, "controllers", where)
        disks = _list(spec, "disks", where)
        devices = _list(spec, "devices", where)

        def config(disk_specs, cwhere, owner):
            hw = self.hardware(controllers, disk_specs, devices, where, cwhere, used_ds, dsmap,
                               owner)
            c = DataObject("Vm.ConfigInfo", {
                "name": name, "uuid": machine_uuid, "instanceUuid": instance_uuid,
                "changeTrackingEnabled": tracking, "files": files, "hardware": hw})
            if instance_uuid is None:
                del c.members["instanceUuid"]
            return c

        vm.props["config"] = config(disks, where + ".disks", vm.id)
        ft = self.fault_tolerance(spec.get("faultTolerance"), where + ".faultTolerance")
        if ft is not None:
            vm.props["config"]["ftInfo"] = ft
        summary_config = DataObject("Vm.ConfigSummary", {
            "name": name, "uuid": machine_uuid, "instanceUuid": instance_uuid})
        if instance_uuid is None:
            del summary_config.members["instanceUuid"]
        if "vmPathName" in files:
            summary_config["vmPathName"] = files["vmPathName"]
        if ft is not None:
            summary_config["ftInfo"] = ft
        vm.props["summary"] = DataObject("Vm.Summary", {"vm": vm.ref, "config": summary_config})

        layout = spec.get("layout", {})
        _keys(layout, where + ".layout", ("configFile", "logFile"))
        vm.props["layout"] = DataObject("Vm.FileLayout", {
            k: _strings(self.str_list(layout, k, where + ".layout"))
            for k in ("configFile", "logFile") if k in layout})

        snaps = []
        trees = [self.snapshot(s, "%s.snapshots[%d]" % (where, i), vm, config, disks, snaps)
                 for i, s in enumerate(_list(spec, "snapshots", where))]
        if snaps:
            current_id = _str(spec, "currentSnapshot", where) or snaps[-1].id
            if current_id not in {s.id for s in snaps}:
                raise InventoryError("%s.currentSnapshot: '%s' is not a snapshot of this "
                                     "machine" % (where, current_id))
            vm.props["snapshot"] = DataObject("Vm.SnapshotInfo", {
                "currentSnapshot": MoRef("Vm.Snapshot", current_id),
                "rootSnapshotList": TypedArray("Vm.SnapshotTree", trees)})
        elif "currentSnapshot" in spec:
            raise InventoryError("%s.currentSnapshot: the machine has no snapshots" % where)

        vm.props["datastore"] = _refs(used_ds.values())
        for ds in used_ds.values():
            ds.props["vm"].append(vm.ref)
        vm.props["recentTask"] = TypedArray("ManagedObjectReference", [
            self.task(t, "%s.recentTasks[%d]" % (where, i), vm)
            for i, t in enumerate(_list(spec, "recentTasks", where))])
        if "disabledMethods" in spec:
            try:
                self.inv.disabled_methods[vm.id] = check_disabled_methods(
                    spec["disabledMethods"], where + ".disabledMethods")
            except AuthzSettingError as e:
                raise InventoryError(str(e)) from None
        self.merge_raw(vm, spec, where)
        return vm

    def task(self, spec, where, entity):
        """A task of the entity's recent tasks; a vanished one is listed but not made."""
        _keys(spec, where, ("id", "name", "descriptionId", "state", "vanished"), ("id",))
        moid = _str(spec, "id", where)
        if _bool(spec, "vanished", where, False):
            if moid in self.inv.objects:
                raise InventoryError("%s: id '%s' is used twice" % (where, moid))
            return MoRef("Task", moid)
        task = self.make("Task", spec, where, "task-")
        state = _str(spec, "state", where, "running")
        if state not in TASK_STATES:
            raise InventoryError("%s.state: one of %s" % (where, ", ".join(TASK_STATES)))
        info = DataObject("TaskInfo", {"key": task.id, "task": task.ref})
        for k in ("name", "descriptionId"):
            if k in spec:
                info[k] = _str(spec, k, where)
        info["entity"] = entity.ref
        info["entityName"] = entity.props["name"]
        info["state"] = state
        task.props["info"] = info
        return task.ref

    def fault_tolerance(self, spec, where):
        """A fault-tolerant pair's record: the instance UUIDs of the pair, the primary's
        first."""
        if spec is None:
            return None
        _keys(spec, where, ("role", "instanceUuids"), ("instanceUuids",))
        ft = DataObject("Vm.FaultToleranceConfigInfo")
        if "role" in spec:
            ft["role"] = _int(spec, "role", where)
        ft["instanceUuids"] = _strings(self.str_list(spec, "instanceUuids", where))
        ft["configPaths"] = _strings([])
        return ft

    def files(self, spec, where, name, host, used_ds, dsmap):
        _keys(spec, where, ("vmPathName", "logDirectory", "snapshotDirectory",
                            "suspendDirectory"))
        info = DataObject("Vm.FileInfo")
        path = _str(spec, "vmPathName", where)
        if path is None and host is not None and host.props["datastore"]:
            first = self.inv.objects[host.props["datastore"][0].id]
            path = "[%s] %s/%s.wyv" % (first.props["name"], name, name)
        if path is not None:
            info["vmPathName"] = path
            ds = dsmap.get(_bracket_name(path))
            if ds is not None:
                used_ds[ds.id] = ds
        for k in ("logDirectory", "snapshotDirectory", "suspendDirectory"):
            if k in spec:
                info[k] = _str(spec, k, where)
        return info

    def str_list(self, d, key, where):
        items = _list(d, key, where)
        for v in items:
            if not isinstance(v, str):
                raise InventoryError("%s.%s: expected texts" % (where, key))
        return items

    def hardware(self, controllers, disks, devices, where, dwhere, used_ds, dsmap, owner):
        devs = []
        by_key = {}
        for i, c in enumerate(controllers):
            cw = "%s.controllers[%d]" % (where, i)
            _keys(c, cw, ("kind", "type", "key", "bus"), ("key",))
            if "type" in c:
                type_name = _checked_type(_str(c, "type", cw), cw)
            else:
                kind = c.get("kind")
                if kind not in CONTROLLER_TYPES:
                    raise InventoryError("%s: kind must be one of %s, or give a type"
                                         % (cw, ", ".join(sorted(CONTROLLER_TYPES))))
                type_name = CONTROLLER_TYPES[kind]
            ctl = DataObject(type_name, {"key": _int(c, "key", cw),
                                         "busNumber": _int(c, "bus", cw, 0),
                                         "device": TypedArray("int", [])})
            by_key[ctl["key"]] = ctl
            devs.append(ctl)
        for i, d in enumerate(disks):
            dw = "%s[%d]" % (dwhere, i)
            _keys(d, dw, ("key", "label", "controllerKey", "unit", "capacityInBytes",
                          "capacityInKB", "changedAreas", "changeTrackingFile", "backing"),
                  ("key", "backing"))
            disk = DataObject("Vm.Device.VirtualDisk", {"key": _int(d, "key", dw)})
            label = _str(d, "label", dw)
            if label is not None:
                disk["deviceInfo"] = DataObject("Description", {"label": label, "summary": label})
            ckey = _int(d, "controllerKey", dw)
            if ckey is not None:
                disk["controllerKey"] = ckey
                if ckey in by_key:
                    by_key[ckey]["device"].append(disk["key"])
            if "unit" in d:
                disk["unitNumber"] = _int(d, "unit", dw)
            capacity = _int(d, "capacityInBytes", dw, 16 << 30)
            # The size in KiB follows the size in bytes unless given; null leaves it out.
            if d.get("capacityInKB", 0) is not None:
                disk["capacityInKB"] = _int(d, "capacityInKB", dw, capacity // 1024)
            disk["capacityInBytes"] = capacity
            if "changedAreas" in d:
                try:
                    self.inv.changed_areas[(owner, disk["key"])] = check_changed_areas(
                        d["changedAreas"], dw + ".changedAreas")
                except ChangedAreasError as e:
                    raise InventoryError(str(e)) from None
            disk["backing"] = self.backing(d["backing"], dw + ".backing", used_ds, dsmap)
            if "changeTrackingFile" in d:
                if "changedAreas" in d:
                    raise InventoryError("%s: give changedAreas or changeTrackingFile, not both"
                                         % dw)
                tracked = TrackedDisk(os.path.join(
                    self.base_dir, _typed(d["changeTrackingFile"], str, dw,
                                          "changeTrackingFile")))
                self.inv.changed_areas[(owner, disk["key"])] = tracked
                if "changeId" not in d["backing"]:
                    disk["backing"]["changeId"] = TrackedChangeId(tracked)
            devs.append(disk)
        for i, raw in enumerate(devices):
            try:
                dev = from_json(raw, "%s.devices[%d]" % (where, i))
            except ValueError as e:
                raise InventoryError(str(e)) from None
            if not isinstance(dev, DataObject):
                raise InventoryError("%s.devices[%d]: expected a data object" % (where, i))
            devs.append(dev)
        return DataObject("Vm.VirtualHardware", {
            "device": TypedArray("Vm.Device.VirtualDevice", devs)})

    def backing(self, spec, where, used_ds, dsmap):
        _keys(spec, where, ("kind", "type", "fileName", "datastore", "diskMode",
                            "thinProvisioned", "uuid", "changeId", "keyId", "parent",
                            "properties"), ("fileName",))
        if "type" in spec:
            type_name = _checked_type(_str(spec, "type", where), where)
        else:
            kind = spec.get("kind", "FlatVer2")
            if kind not in BACKING_KINDS:
                raise InventoryError("%s: kind must be one of %s, or give a type"
                                     % (where, ", ".join(BACKING_KINDS)))
            type_name = "Vm.Device.VirtualDisk.%sBackingInfo" % kind
        file_name = _str(spec, "fileName", where)
        b = DataObject(type_name, {"fileName": file_name})
        if "datastore" in spec:
            ds = self.datastore_by_id(_str(spec, "datastore", where), where)
        else:
            ds = dsmap.get(_bracket_name(file_name))
        if ds is not None:
            b["datastore"] = ds.ref
            used_ds[ds.id] = ds
        for k in ("diskMode", "uuid", "changeId"):
            if k in spec:
                b[k] = _str(spec, k, where)
        if type_name.endswith("BackingInfo") and "diskMode" not in spec \
                and not type_name.endswith("RawDiskMappingVer1BackingInfo"):
            b["diskMode"] = "persistent"
        if "thinProvisioned" in spec:
            b["thinProvisioned"] = _bool(spec, "thinProvisioned", where)
        if "keyId" in spec:
            k = spec["keyId"]
            _keys(k, where + ".keyId", ("keyId", "providerId"), ("keyId",))
            key = DataObject("Encryption.CryptoKeyId", {"keyId": _str(k, "keyId", where)})
            if "providerId" in k:
                key["providerId"] = DataObject("Encryption.KeyProviderId",
                                               {"id": _str(k, "providerId", where)})
            b["keyId"] = key
        if "parent" in spec:
            b["parent"] = self.backing(spec["parent"], where + ".parent", used_ds, dsmap)
        raw = spec.get("properties")
        if raw is not None:
            holder = ManagedObject("", "")
            self.merge_raw(holder, spec, where)
            b.members.update(holder.props)
        return b

    def snapshot(self, spec, where, vm, config, vm_disks, out):
        _keys(spec, where, ("id", "name", "description", "createTime", "disks", "children",
                            "properties"), ("name",))
        snap = self.make("Vm.Snapshot", spec, where, "snapshot-")
        out.append(snap)
        number = len(out)
        disks = spec["disks"] if "disks" in spec else vm_disks
        if not isinstance(disks, list):
            raise InventoryError("%s.disks: expected a list" % where)
        snap.props["config"] = config(disks, where + ".disks", snap.id)
        snap.props["vm"] = vm.ref
        kids = [self.snapshot(c, "%s.children[%d]" % (where, i), vm, config, vm_disks, out)
                for i, c in enumerate(_list(spec, "children", where))]
        snap.props["childSnapshot"] = TypedArray("ManagedObjectReference",
                                                 [k["snapshot"] for k in kids])
        self.merge_raw(snap, spec, where)
        return DataObject("Vm.SnapshotTree", {
            "snapshot": snap.ref, "vm": vm.ref, "name": _str(spec, "name", where),
            "description": _str(spec, "description", where, ""),
            "id": number,
            "createTime": _datetime(_str(spec, "createTime", where, DEFAULT_CREATE_TIME)),
            "childSnapshotList": TypedArray("Vm.SnapshotTree", kids)})

    # -- after the tree -----------------------------------------------------------------------

    def finish_lists(self):
        # Folder children that were placeholders (virtual machines, "ref" entries) are real now.
        for obj in self.inv.objects.values():
            if obj.type != "Folder":
                continue
            refs = []
            for r in obj.props["childEntity"]:
                refs.append(r.resolve() if isinstance(r, _ForwardRef) else r)
            obj.props["childEntity"] = TypedArray("ManagedObjectReference", refs)

    def fcds(self, items):
        datastores = {k for k, o in self.inv.objects.items() if o.type == "Datastore"}
        instance_uuids = {}
        disk_keys = {}
        for o in self.inv.objects.values():
            if o.type != "VirtualMachine":
                continue
            instance_uuids[o.id] = o.props["config"].get("instanceUuid")
            for d in o.props["config"]["hardware"]["device"]:
                backing = d.get("backing") if d.type == "Vm.Device.VirtualDisk" else None
                if backing is not None and backing.get("fileName") is not None:
                    disk_keys.setdefault((o.id, backing["fileName"]), d["key"])
        ids = set()
        for i, f in enumerate(items):
            where = "firstClassDisks[%d]" % i
            try:
                disk = check_disk(f, where, datastores, instance_uuids, disk_keys)
            except FcdError as e:
                raise InventoryError(str(e)) from None
            if (disk["id"], disk["datastore"]) in ids:
                raise InventoryError("%s: first-class disk id '%s' is used twice on its datastore"
                                     % (where, disk["id"]))
            ids.add((disk["id"], disk["datastore"]))
            self.inv.first_class_disks.append(disk)

    def raw_objects(self, items):
        for i, o in enumerate(items):
            where = "objects[%d]" % i
            _keys(o, where, ("type", "id", "properties"), ("type", "id"))
            type_name = _checked_type(_str(o, "type", where), where)
            moid = _str(o, "id", where)
            obj = self.inv.objects.get(moid)
            if obj is None:
                obj = ManagedObject(type_name, moid)
                self.inv.objects[moid] = obj
            elif obj.type != type_name:
                raise InventoryError("%s: '%s' exists with type %s" % (where, moid, obj.type))
            self.merge_raw(obj, o, where)


class _ForwardRef:
    """A folder child not built yet when the folder is: a virtual machine or a "ref" entry."""

    def __init__(self, builder, moid, where, vm_spec=None):
        self.builder = builder
        self.moid = moid
        self.where = where
        self.vm_spec = vm_spec

    def resolve(self):
        if self.vm_spec is not None:
            moid = self.builder.vm_ids[id(self.vm_spec)]
        else:
            moid = self.moid
        obj = self.builder.inv.objects.get(moid)
        if obj is None:
            raise InventoryError("%s: no object has the id '%s'" % (self.where, moid))
        return obj.ref


def _bracket_name(path):
    if path.startswith("[") and "]" in path:
        return path[1:path.index("]")]
    return None


def _checked_type(name, where):
    try:
        return check_type_name(name, where)
    except ValueError as e:
        raise InventoryError(str(e)) from None

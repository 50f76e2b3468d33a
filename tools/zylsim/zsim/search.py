"""The search index: finds virtual machines by UUID, IP address, DNS name or the datastore path
of the configuration file; hosts (vmSearch false) by IP address (the addresses of the host's
fixture) and DNS name (the host's name); and any entity by inventory path.

"Not found" is an unset result (the single finds) or an empty list (the find-all calls),
never a fault. Faults: a datacenter argument that names no datacenter is
ManagedObjectNotFound; a datastore path that is not "[datastore] path" is InvalidArgument."""

from .soap import SoapFault, invalid_request, parse_moref
from .values import MoRef

SEARCH_INDEX_ID = "SearchIndex"


class SearchIndex:
    def __init__(self, inventory, not_found):
        self.inv = inventory
        self.not_found = not_found

    def operations(self):
        return {
            ("SearchIndex", "FindByUuid"): self.op_find_by_uuid,
            ("SearchIndex", "FindAllByUuid"): self.op_find_all_by_uuid,
            ("SearchIndex", "FindByIp"): self.op_find_by_ip,
            ("SearchIndex", "FindAllByIp"): self.op_find_all_by_ip,
            ("SearchIndex", "FindAllByDnsName"): self.op_find_all_by_dns_name,
            ("SearchIndex", "FindByDatastorePath"): self.op_find_by_datastore_path,
            ("SearchIndex", "FindByInventoryPath"): self.op_find_by_inventory_path,
        }

    # -- helpers --------------------------------------------------------------------------------

    def _datacenter(self, op, required):
        node = op.child("datacenter")
        if node is None:
            if required:
                raise invalid_request("Missing argument 'datacenter'.")
            return None
        ref = parse_moref(node, "datacenter")
        obj = self.inv.find(ref)
        if obj is None or obj.type != "Datacenter":
            raise self.not_found(ref)
        return obj.id

    def _vms(self, dc, vm_search):
        """The virtual machines in inventory order (none for a host search), restricted to
        the datacenter when one is given."""
        if not vm_search:
            return []
        return [o for o in self.inv.objects.values() if o.type == "VirtualMachine"
                and (dc is None or self.inv.vm_datacenter.get(o.id) == dc)]

    def _hosts(self, dc, vm_search):
        """The hosts in inventory order for a host search (vmSearch false), restricted to the
        datacenter when one is given."""
        if vm_search:
            return []
        return [o for o in self.inv.objects.values() if o.type == "HostSystem"
                and (dc is None or self.inv.host_datacenter.get(o.id) == dc)]

    @staticmethod
    def _member(obj, *path):
        value = obj.props.get(path[0])
        for step in path[1:]:
            if value is None or not hasattr(value, "get"):
                return None
            value = value.get(step)
        return value

    def _by_uuid(self, op):
        dc = self._datacenter(op, False)
        uuid = op.require_text("uuid").strip().lower()
        member = "instanceUuid" if op.bool_of("instanceUuid") else "uuid"
        return [o.ref for o in self._vms(dc, op.bool_of("vmSearch"))
                if (self._member(o, "config", member) or "").lower() == uuid]

    def _by_ip(self, op):
        dc = self._datacenter(op, False)
        ip = op.require_text("ip").strip()
        vm_search = op.bool_of("vmSearch")
        return [o.ref for o in self._vms(dc, vm_search)
                if self._member(o, "guest", "ipAddress") == ip] + \
            [o.ref for o in self._hosts(dc, vm_search)
             if ip in self.inv.host_addresses.get(o.id, ())]

    # -- operations -------------------------------------------------------------------------------

    def op_find_by_uuid(self, op, ctx):
        found = self._by_uuid(op)
        return found[0] if found else None

    def op_find_all_by_uuid(self, op, ctx):
        return ListResult(self._by_uuid(op))

    def op_find_by_ip(self, op, ctx):
        found = self._by_ip(op)
        return found[0] if found else None

    def op_find_all_by_ip(self, op, ctx):
        return ListResult(self._by_ip(op))

    def op_find_all_by_dns_name(self, op, ctx):
        dc = self._datacenter(op, False)
        name = op.require_text("dnsName").strip().lower()
        vm_search = op.bool_of("vmSearch")
        # A host's DNS name is its name in the inventory.
        return ListResult([o.ref for o in self._vms(dc, vm_search)
                           if (self._member(o, "guest", "hostName") or "").lower() == name] +
                          [o.ref for o in self._hosts(dc, vm_search)
                           if o.props.get("name", "").lower() == name])

    def op_find_by_datastore_path(self, op, ctx):
        dc = self._datacenter(op, True)
        path = op.require_text("path")
        if not path.startswith("[") or "]" not in path:
            raise SoapFault("InvalidArgument", "The path %r is not a datastore path." % path,
                            {"invalidProperty": "path"})
        for o in self._vms(dc, True):
            if self._member(o, "config", "files", "vmPathName") == path:
                return o.ref
        return None

    def op_find_by_inventory_path(self, op, ctx):
        """Names from the root folder down, joined by "/": folders' children, a datacenter's
        four folders, a compute resource's hosts and root pool, a pool's pools and machines."""
        path = op.require_text("inventoryPath").strip("/")
        current = self.inv.get(self.inv.root_folder)
        for name in path.split("/") if path else ():
            current = next((c for c in self._children(current)
                            if c.props.get("name") == name), None)
            if current is None:
                return None
        return current.ref

    def _children(self, obj):
        if obj.type == "Folder":
            refs = obj.props.get("childEntity", [])
        elif obj.type == "Datacenter":
            refs = [obj.props[k] for k in ("vmFolder", "hostFolder", "datastoreFolder",
                                           "networkFolder") if obj.props.get(k) is not None]
        elif obj.type in ("ComputeResource", "ClusterComputeResource"):
            refs = list(obj.props.get("host", [])) + (
                [obj.props["resourcePool"]] if obj.props.get("resourcePool") else [])
        elif obj.type in ("ResourcePool", "VirtualApp"):
            refs = list(obj.props.get("resourcePool", [])) + list(obj.props.get("vm", []))
        else:
            refs = []
        return [self.inv.get(r.id) for r in refs if isinstance(r, MoRef) and self.inv.get(r.id)]


class ListResult(list):
    """An operation result sent as one returnval element per item."""

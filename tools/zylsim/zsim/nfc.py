"""The NFC service: hands out the tickets with which a client opens a disk or a datastore on the
host that serves it.

A ticket is made from defaults (the serving host's name and thumbprint, port 902, the service
of the server's kind, a numbered session id), then the inventory's "nfcTicket" template, then
the control document's; in a template a value replaces the field and null removes it, so a
test can send any field, or none, as it likes."""

from .soap import SoapFault, invalid_request, parse_moref
from .values import DataObject, MoRef

NFC_SERVICE_ID = "NfcService"
DEFAULT_PORT = 902

# In the order of the ticket's members on the wire.
TICKET_FIELDS = ("host", "port", "service", "serviceVersion", "sessionId", "sslThumbprint")


class TicketTemplateError(ValueError):
    pass


def check_ticket_template(doc, where):
    """A checked copy of a ticket template: field -> text (port: an integer) or None."""
    if not isinstance(doc, dict):
        raise TicketTemplateError("%s: expected an object" % where)
    out = {}
    for k, v in doc.items():
        if k not in TICKET_FIELDS:
            raise TicketTemplateError("%s: unknown key '%s' (%s)"
                                      % (where, k, ", ".join(TICKET_FIELDS)))
        if k == "port":
            ok = v is None or (isinstance(v, int) and not isinstance(v, bool) and
                               -(1 << 31) <= v < (1 << 31))
        else:
            ok = v is None or isinstance(v, str)
        if not ok:
            raise TicketTemplateError("%s.%s: expected %s or null" % (
                where, k, "a 32-bit integer" if k == "port" else "a text"))
        out[k] = v
    return out


class NfcService:
    def __init__(self, sim, not_found):
        self.sim = sim
        self.inv = sim.inventory
        self.not_found = not_found
        self.issued = 0

    def operations(self):
        return {
            ("NfcService", "RandomAccessOpenReadonly"): self.op_random_access_open_readonly,
            ("NfcService", "RandomAccessOpen"): self.op_random_access_open,
            ("NfcService", "FileManagement"): self.op_file_management,
            ("NfcService", "HarbexObjectOpenReadonly"): self.op_harbex_object_open,
            ("NfcService", "HarbexObjectOpen"): self.op_harbex_object_open,
        }

    # -- the ticket -----------------------------------------------------------------------------

    def ticket(self, host):
        self.issued += 1
        host_agent = self.sim.about_texts().get("apiType") == "HostAgent"
        fields = {"port": DEFAULT_PORT, "service": "nfc" if host_agent else "qela-nfc",
                  "serviceVersion": "1.0", "sessionId": "zylsim-ticket-%d" % self.issued}
        if host is not None:
            fields["host"] = host.props["name"]
            config = host.props.get("summary") and host.props["summary"].get("config")
            thumbprint = config.get("sslThumbprint") if config is not None else None
            if thumbprint:
                fields["sslThumbprint"] = thumbprint
        for template in (self.inv.nfc_ticket, self.sim.control.settings.nfc_ticket or {}):
            for k, v in template.items():
                if v is None:
                    fields.pop(k, None)
                else:
                    fields[k] = v
        return DataObject("NfcService.Ticket",
                          {k: fields[k] for k in TICKET_FIELDS if k in fields})

    # -- helpers --------------------------------------------------------------------------------

    def _object(self, op, name, type_name):
        ref = parse_moref(op.child(name), name)
        obj = self.inv.find(ref)
        if obj is None or self.inv.find(MoRef(type_name, ref.id)) is None:
            raise self.not_found(ref)
        return obj

    def _mounting_host(self, ds):
        """The first host that mounts the datastore and can reach it."""
        for mount in ds.props.get("host", []):
            host = self.inv.get(mount["key"].id)
            info = mount.get("mountInfo")
            if host is not None and (info is None or (info.get("mounted") is not False and
                                                      info.get("accessible") is not False)):
                return host
        return None

    def _vm_host(self, vm):
        runtime = vm.props.get("runtime")
        ref = runtime.get("host") if runtime is not None else None
        return self.inv.get(ref.id) if ref is not None else None

    # -- operations -----------------------------------------------------------------------------

    def op_random_access_open_readonly(self, op, ctx):
        vm = self._object(op, "vm", "VirtualMachine")
        return self.ticket(self._vm_host(vm))

    def op_random_access_open(self, op, ctx):
        vm = self._object(op, "vm", "VirtualMachine")
        text = op.require_text("diskDeviceKey").strip()
        try:
            key = int(text)
        except ValueError:
            raise invalid_request("'diskDeviceKey' is not an integer: %r." % text) from None
        config = vm.props.get("config")
        hardware = config.get("hardware") if config is not None else None
        devices = hardware.get("device", []) if hardware is not None else []
        if not any(d.type == "Vm.Device.VirtualDisk" and d.get("key") == key for d in devices):
            raise SoapFault("InvalidArgument",
                            "The virtual machine %s has no disk with the key %d." % (vm.id, key),
                            {"invalidProperty": "diskDeviceKey"})
        return self.ticket(self._vm_host(vm))

    def op_file_management(self, op, ctx):
        ds = self._object(op, "ds", "Datastore")
        if op.child("hostForAccess") is not None:
            host = self._object(op, "hostForAccess", "HostSystem")
        else:
            host = self._mounting_host(ds)
        return self.ticket(host)

    def op_harbex_object_open(self, op, ctx):
        id_node = op.child("id")
        if id_node is None:
            raise invalid_request("Missing argument 'id'.")
        disk_id = id_node.text_of("id") or ""
        ds = self._object(op, "datastore", "Datastore")
        if not any(f["id"] == disk_id and f["datastore"] == ds.id
                   for f in self.inv.first_class_disks):
            raise SoapFault("NotFound", "The object or item referred to could not be found.")
        return self.ticket(self._mounting_host(ds))

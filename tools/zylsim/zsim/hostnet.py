"""Hosts' virtual NIC managers: the network configuration of a NIC type (which virtual NICs a
host has for that kind of traffic, and which of them are selected), from the host's fixture
or the control document.

A net configuration is given per NIC type, in a short form

    {"selectedVnic": ["vmk1"], "multiSelectAllowed": true,
     "candidateVnic": [{"key": "vmk1", "device": "vmk1", "portgroup": "...", "mac": "...",
                        "ip": {"ipAddress": "10.0.0.5", "subnetMask": "...", "dhcp": false,
                               "ipV6": {"dhcpV6Enabled": true, "autoConfigurationEnabled": true,
                                        "addresses": [{"ipAddress": "fe80::1",
                                                       "prefixLength": 64,
                                                       "origin": "dhcp",
                                                       "state": "preferred"}]}}}]}

(a NIC without "ip" has no IP configuration), or as a raw data object in the JSON form of
values.py ({"_type": "Host.VirtualNicManager.NetConfig", ...}) for shapes the short form
cannot say."""

from .soap import invalid_request, parse_moref
from .values import DataObject, TypedArray, check_keys, from_json

VNIC_MANAGER_PREFIX = "vnicManager-"


class NetConfigError(ValueError):
    pass


def _check(d, where, allowed, required=()):
    check_keys(d, where, allowed, required, NetConfigError)


_KINDS = {str: "a text", bool: "a boolean", int: "an integer"}


def _copy(src, dst, where, fields):
    """Copies the given fields, [(key, type)] in the member order, that src sets."""
    for k, kind in fields:
        if src.get(k) is None:
            continue
        v = src[k]
        if not isinstance(v, kind) or (kind is int and isinstance(v, bool)):
            raise NetConfigError("%s.%s: expected %s" % (where, k, _KINDS[kind]))
        dst[k] = v


def _list(d, key, where):
    v = d.get(key, [])
    if not isinstance(v, list):
        raise NetConfigError("%s.%s: expected a list" % (where, key))
    return v


def parse_net_config(spec, where, nic_type):
    """The Host.VirtualNicManager.NetConfig of one NIC type from its fixture form."""
    if isinstance(spec, dict) and "_type" in spec:
        try:
            value = from_json(spec, where)
        except ValueError as e:
            raise NetConfigError(str(e)) from None
        if not isinstance(value, DataObject):
            raise NetConfigError("%s: expected a data object" % where)
        return value
    _check(spec, where, ("selectedVnic", "multiSelectAllowed", "candidateVnic"))
    config = DataObject("Host.VirtualNicManager.NetConfig", {"nicType": nic_type})
    _copy(spec, config, where, [("multiSelectAllowed", bool)])
    vnics = []
    for i, v in enumerate(_list(spec, "candidateVnic", where)):
        vw = "%s.candidateVnic[%d]" % (where, i)
        _check(v, vw, ("key", "device", "portgroup", "mac", "ip"), ("key",))
        nic = DataObject("Host.VirtualNic")
        _copy(v, nic, vw, [("device", str), ("key", str), ("portgroup", str)])
        nic_spec = DataObject("Host.VirtualNic.NicSpec")
        if "ip" in v:
            nic_spec["ip"] = _ip_config(v["ip"], vw + ".ip")
        _copy(v, nic_spec, vw, [("mac", str)])
        nic["spec"] = nic_spec
        vnics.append(nic)
    config["candidateVnic"] = TypedArray("Host.VirtualNic", vnics)
    selected = _list(spec, "selectedVnic", where)
    if not all(isinstance(k, str) for k in selected):
        raise NetConfigError("%s.selectedVnic: expected texts" % where)
    config["selectedVnic"] = TypedArray("string", selected)
    return config


def _ip_config(spec, where):
    _check(spec, where, ("dhcp", "ipAddress", "subnetMask", "ipV6"))
    ip = DataObject("Host.IpConfig")
    _copy(spec, ip, where, [("dhcp", bool), ("ipAddress", str), ("subnetMask", str)])
    if "ipV6" in spec:
        v6 = spec["ipV6"]
        vw = where + ".ipV6"
        _check(v6, vw, ("addresses", "autoConfigurationEnabled", "dhcpV6Enabled"))
        addresses = []
        for i, a in enumerate(_list(v6, "addresses", vw)):
            aw = "%s.addresses[%d]" % (vw, i)
            _check(a, aw, ("ipAddress", "prefixLength", "origin", "state"), ("ipAddress",))
            address = DataObject("Host.IpConfig.IpV6Address")
            _copy(dict(a, dadState=a.get("state")), address, aw,
                  [("ipAddress", str), ("prefixLength", int), ("origin", str),
                   ("dadState", str)])
            addresses.append(address)
        config = DataObject("Host.IpConfig.IpV6AddressConfiguration", {
            "ipV6Address": TypedArray("Host.IpConfig.IpV6Address", addresses)})
        _copy(v6, config, vw, [("autoConfigurationEnabled", bool), ("dhcpV6Enabled", bool)])
        ip["ipV6Config"] = config
    return ip


def parse_net_configs(spec, where):
    """{nic type: NetConfig or None} from {nic type: fixture form or null}."""
    if not isinstance(spec, dict):
        raise NetConfigError("%s: expected an object of NIC types" % where)
    return {t: None if c is None else parse_net_config(c, "%s.%s" % (where, t), t)
            for t, c in spec.items()}


class VirtualNicManagers:
    def __init__(self, sim):
        self.sim = sim
        self.inv = sim.inventory

    def operations(self):
        return {("Host.VirtualNicManager", "QueryNetConfig"): self.op_query_net_config}

    def op_query_net_config(self, op, ctx):
        nic_type = op.require_text("nicType")
        manager = parse_moref(op.child("_this"), "_this").id
        host = self.inv.vnic_manager_host.get(manager)
        if host is None:
            raise invalid_request("The virtual NIC manager %s belongs to no host." % manager)
        overrides = (self.sim.control.settings.net_configs or {}).get(host, {})
        if nic_type in overrides:
            return overrides[nic_type]
        return self.inv.net_configs.get(host, {}).get(nic_type)

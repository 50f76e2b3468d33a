import unittest

from simtest import NS, XSI_TYPE, LoggedInTestCase

PC = ("PropertyCollector", "propertyCollector")
BACKUP = "telvarBackupNFC"

NET_CONFIG = {
    "multiSelectAllowed": True, "selectedVnic": ["vmk1", "vmk9"],
    "candidateVnic": [
        {"key": "vmk1", "device": "vmk1", "mac": "00:50:56:00:00:01",
         "ip": {"dhcp": False, "ipAddress": "", "subnetMask": "255.255.255.0",
                "ipV6": {"dhcpV6Enabled": True, "autoConfigurationEnabled": False,
                         "addresses": [{"ipAddress": "fe80::1", "prefixLength": 64,
                                        "origin": "dhcp", "state": "preferred"},
                                       {"ipAddress": "fe80::2"}]}}},
        {"key": "vmk2"},
    ]}

INVENTORY = {
    "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
    "rootFolder": {"children": [{"kind": "datacenter", "id": "dc-1", "name": "dc",
                                 "hostFolder": {"children": [
                                     {"kind": "host", "id": "host-1", "name": "h1",
                                      "netConfig": {BACKUP: NET_CONFIG}},
                                     {"kind": "host", "id": "host-2", "name": "h2"}]}}]},
}


def members(element):
    return [(e.tag.split("}")[1], e.text if len(e) == 0 else members(e)) for e in element]


class NetConfigTest(LoggedInTestCase):
    inventory = INVENTORY

    def manager(self, host):
        spec = ("<specSet><propSet><type>HostSystem</type><pathSet>configManager</pathSet>"
                '</propSet><objectSet><obj type="HostSystem">%s</obj></objectSet></specSet>'
                % host)
        r = self.sim.soap("RetrievePropertiesEx", *PC, spec)
        val = r.returnval().find("z:objects/z:propSet/z:val", NS)
        self.assertEqual(val.get(XSI_TYPE), "Host.ConfigManager")
        ref = val.find("z:virtualNicManager", NS)
        return ref.get("type"), ref.text

    def query(self, manager, nic_type=BACKUP):
        return self.sim.soap("QueryNetConfig", *manager, "<nicType>%s</nicType>" % nic_type)

    def test_net_config_from_the_host_fixture(self):
        manager = self.manager("host-1")
        self.assertEqual(manager, ("Host.VirtualNicManager", "vnicManager-host-1"))
        r = self.query(manager)
        config = r.returnval()
        self.assertEqual(config.get(XSI_TYPE), "Host.VirtualNicManager.NetConfig")
        got = members(config)
        self.assertEqual([k for k, _ in got], ["nicType", "multiSelectAllowed", "candidateVnic",
                                               "candidateVnic", "selectedVnic", "selectedVnic"])
        self.assertEqual(got[2][1], [
            ("device", "vmk1"), ("key", "vmk1"), ("spec", [
                ("ip", [("dhcp", "false"), ("ipAddress", None),
                        ("subnetMask", "255.255.255.0"), ("ipV6Config", [
                            ("ipV6Address", [("ipAddress", "fe80::1"), ("prefixLength", "64"),
                                             ("origin", "dhcp"), ("dadState", "preferred")]),
                            ("ipV6Address", [("ipAddress", "fe80::2")]),
                            ("autoConfigurationEnabled", "false"),
                            ("dhcpV6Enabled", "true")])]),
                ("mac", "00:50:56:00:00:01")])])
        # A NIC without "ip" has a configuration without IP settings.
        self.assertEqual(got[3][1], [("key", "vmk2"), ("spec", None)])
        self.assertEqual([v for k, v in got if k == "selectedVnic"], ["vmk1", "vmk9"])
        # Another NIC type, or a host without a fixture: no configuration.
        self.assertEqual(self.query(manager, "management").returnvals(), [])
        self.assertEqual(self.query(self.manager("host-2")).returnvals(), [])
        entry = self.sim.log_entries()[-1]
        self.assertEqual((entry["operation"], entry["arguments"]),
                         ("QueryNetConfig", "nicType=" + BACKUP))

    def test_control_document_overrides_per_host_and_type(self):
        raw = {"_type": "Host.VirtualNicManager.NetConfig", "nicType": BACKUP,
               "selectedVnic": {"_array": "string", "items": ["odd"]}}
        status, _ = self.sim.control("config", {"netConfigs": {
            "host-1": {BACKUP: None}, "host-2": {BACKUP: raw}}})
        self.assertEqual(status, 200)
        self.assertEqual(self.query(self.manager("host-1")).returnvals(), [])
        got = members(self.query(self.manager("host-2")).returnval())
        self.assertEqual(got, [("nicType", BACKUP), ("selectedVnic", "odd")])
        self.sim.control("config", {"netConfigs": None})
        self.assertEqual(len(self.query(self.manager("host-1")).returnvals()), 1)
        for bad in ({"netConfigs": []}, {"netConfigs": {"host-1": []}},
                    {"netConfigs": {"host-1": {BACKUP: {"candidateVnic": [{}]}}}},
                    {"netConfigs": {"host-1": {BACKUP: {"candidateVnic": [
                        {"key": "k", "ip": {"ipV6": {"addresses": [{"ipAddress": 6}]}}}]}}}}):
            with self.subTest(doc=bad):
                self.assertEqual(self.sim.control("config", bad)[0], 400)

    def test_query_needs_its_nic_type(self):
        self.assertFault(self.sim.soap("QueryNetConfig", *self.manager("host-1")),
                         "InvalidRequest")


if __name__ == "__main__":
    unittest.main()

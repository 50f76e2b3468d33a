import unittest

from simtest import NS, XSI_TYPE, LoggedInTestCase, SimTestCase

SI = ("ServiceInstance", "ServiceInstance")
NFC = ("NfcService", "NfcService")
SX = ("SearchIndex", "SearchIndex")
PC = ("PropertyCollector", "propertyCollector")
TP1 = "3a:7f:22:91:0c:5e:b4:6d:18:e2:9f:40:cd:73:a1:58:06:bb:e4:2c"


def datacenter(dc_id, datastores, hosts, vms=()):
    return {"kind": "datacenter", "id": dc_id, "name": dc_id,
            "datastoreFolder": {"children": datastores},
            "hostFolder": {"children": hosts},
            "vmFolder": {"children": list(vms)}}


INVENTORY = {
    "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
    "rootFolder": {"children": [
        datacenter("dc-1", [
            {"kind": "datastore", "id": "ds-1", "name": "ds1", "clusteredTvdkSupported": True,
             "clusteredTvdkEnabled": True},
            {"kind": "datastore", "id": "ds-2", "name": "ds2"},
            {"kind": "datastore", "id": "ds-3", "name": "ds3", "clusteredTvdkSupported": None},
        ], [
            {"kind": "host", "id": "host-1", "name": "Hyx01.zyl.local", "datastores": ["ds-1"],
             "thumbprint": TP1, "ipAddress": ["192.0.2.21", "2001:db8::21"]},
            {"kind": "host", "id": "host-2", "name": "hyx02.zyl.local",
             "datastores": ["ds-2", "ds-1"], "maintenanceMode": True},
        ], [
            {"kind": "vm", "id": "vm-1", "name": "vm1", "host": "host-1",
             "guest": {"ipAddress": "192.0.2.21", "hostName": "hyx01.zyl.local"},
             "disks": [{"key": 2000, "backing": {"fileName": "[ds1] vm1/vm1.tvdk"}}],
             "devices": [{"_type": "Vm.Device.VirtualCdrom", "key": 3000}]},
        ]),
        datacenter("dc-2", [{"kind": "datastore", "id": "ds-9", "name": "ds9"}],
                   [{"kind": "host", "id": "host-9", "name": "hyx09.zyl.local",
                     "datastores": ["ds-9"], "ipAddress": "192.0.2.29"}]),
    ]},
    "firstClassDisks": [{"id": "fcd-1", "name": "d", "datastore": "ds-2",
                         "fileName": "[ds2] fcd/d.tvdk"}],
}


def ticket(reply):
    """The ticket's members in wire order: [(name, text)]."""
    rv = reply.returnval()
    assert rv.get(XSI_TYPE) == "NfcService.Ticket", reply.body[:300]
    return [(e.tag.split("}")[1], e.text) for e in rv]


def vm_arg(vm_id="vm-1"):
    return '<vm type="VirtualMachine">%s</vm>' % vm_id


class NfcTicketTest(LoggedInTestCase):
    inventory = INVENTORY

    def open_disk(self, key=2000, vm="vm-1"):
        return self.sim.soap("RandomAccessOpen", *NFC,
                             vm_arg(vm) + "<diskDeviceKey>%d</diskDeviceKey>" % key)

    def test_internal_content_names_the_nfc_service(self):
        r = self.sim.soap("RetrieveInternalContent", *SI)
        rv = r.returnval()
        self.assertEqual(rv.get(XSI_TYPE), "InternalServiceInstanceContent")
        service = rv.find("z:nfcService", NS)
        self.assertEqual((service.get("type"), service.text), NFC)
        self.sim.cookie = None
        self.assertFault(self.sim.soap("RetrieveInternalContent", *SI), "NotAuthenticated")

    def test_tickets_name_the_serving_host(self):
        first = ticket(self.open_disk())
        names = [k for k, _ in first]
        self.assertEqual(names, ["host", "port", "service", "serviceVersion", "sessionId",
                                 "sslThumbprint"])
        got = dict(first)
        self.assertEqual((got["host"], got["port"], got["service"], got["sslThumbprint"]),
                         ("Hyx01.zyl.local", "902", "qela-nfc", TP1))
        again = dict(ticket(self.sim.soap("RandomAccessOpenReadonly", *NFC, vm_arg())))
        self.assertNotEqual(again["sessionId"], got["sessionId"])
        # A datastore ticket: the first host that mounts it, or the one asked for; a host
        # without a thumbprint gives a ticket without one.
        ds2 = dict(ticket(self.sim.soap("FileManagement", *NFC, '<ds type="Datastore">ds-2</ds>')))
        self.assertEqual(ds2["host"], "hyx02.zyl.local")
        self.assertNotIn("sslThumbprint", ds2)
        ds1 = dict(ticket(self.sim.soap(
            "FileManagement", *NFC, '<ds type="Datastore">ds-1</ds>'
            '<hostForAccess type="HostSystem">host-2</hostForAccess>')))
        self.assertEqual(ds1["host"], "hyx02.zyl.local")
        fcd = dict(ticket(self.sim.soap("HarbexObjectOpen", *NFC, "<id><id>fcd-1</id></id>"
                                        '<datastore type="Datastore">ds-2</datastore>')))
        self.assertEqual(fcd["host"], "hyx02.zyl.local")

    def test_ticket_requests_check_their_objects(self):
        self.assertFault(self.open_disk(key=3000), "InvalidArgument")
        self.assertFault(self.open_disk(vm="vm-404"), "ManagedObjectNotFound")
        self.assertFault(self.sim.soap("FileManagement", *NFC, '<ds type="Datastore">vm-1</ds>'),
                         "ManagedObjectNotFound")
        self.assertFault(self.sim.soap("HarbexObjectOpenReadonly", *NFC,
                                       "<id><id>fcd-1</id></id>"
                                       '<datastore type="Datastore">ds-1</datastore>'),
                         "NotFound")
        self.assertFault(self.sim.soap("RandomAccessOpen", *NFC, vm_arg()), "InvalidRequest")

    def test_template_overrides_and_removes_every_field(self):
        status, _ = self.sim.control("config", {"nfcTicket": {
            "host": "127.0.0.1", "port": 40902, "service": "nfc", "serviceVersion": "7",
            "sessionId": "ticket-1", "sslThumbprint": "AA:BB"}})
        self.assertEqual(status, 200)
        self.assertEqual(ticket(self.open_disk()),
                         [("host", "127.0.0.1"), ("port", "40902"), ("service", "nfc"),
                          ("serviceVersion", "7"), ("sessionId", "ticket-1"),
                          ("sslThumbprint", "AA:BB")])
        self.sim.control("config", {"nfcTicket": {k: None for k in (
            "host", "port", "service", "serviceVersion", "sessionId", "sslThumbprint")}})
        self.assertEqual(self.open_disk().returnval().findall("*"), [])
        self.sim.control("config", {"nfcTicket": {"port": None}})
        self.assertEqual([k for k, _ in ticket(self.open_disk())],
                         ["host", "service", "serviceVersion", "sessionId", "sslThumbprint"])
        self.sim.control("config", {"nfcTicket": None})
        self.assertEqual(dict(ticket(self.open_disk()))["port"], "902")
        for bad in ({"nfcTicket": {"hots": "x"}}, {"nfcTicket": {"port": "902"}},
                    {"nfcTicket": {"service": 1}}, {"nfcTicket": []}):
            with self.subTest(doc=bad):
                self.assertEqual(self.sim.control("config", bad)[0], 400)

    def test_scripted_fault_carries_fault_messages(self):
        key = "com.tarnex.zyl.host.unavailableMode.noNFCTicket"
        self.sim.control("config", {"rules": [{"operation": "FileManagement", "fault": {
            "type": "SystemError", "message": "no tickets",
            "faultMessage": [key, {"key": "second", "message": "text"}],
            "members": {"reason": "maintenance"}}}]})
        detail = self.assertFault(self.sim.soap("FileManagement", *NFC,
                                                '<ds type="Datastore">ds-1</ds>'),
                                  "SystemError", "no tickets")
        self.assertEqual([e.tag.split("}")[1] for e in detail],
                         ["faultMessage", "faultMessage", "reason"])
        messages = detail.findall("z:faultMessage", NS)
        self.assertEqual([m.get(XSI_TYPE) for m in messages], ["LocalizableMessage"] * 2)
        self.assertEqual([(m.findtext("z:key", namespaces=NS),
                           m.findtext("z:message", namespaces=NS)) for m in messages],
                         [(key, None), ("second", "text")])
        for bad in ([1], "key", [{"key": "k", "other": 1}], [{"message": "m"}]):
            with self.subTest(faultMessage=bad):
                status, _ = self.sim.control("config", {"rules": [{
                    "operation": "Login", "fault": {"type": "SystemError",
                                                    "faultMessage": bad}}]})
                self.assertEqual(status, 400)

    def test_log_records_ticket_arguments_but_not_login_ones(self):
        self.sim.soap("RandomAccessOpenReadonly", *NFC, vm_arg())
        self.open_disk()
        self.sim.soap("FileManagement", *NFC, '<ds type="Datastore">ds-1</ds>'
                      '<hostForAccess type="HostSystem">host-1</hostForAccess><port>7</port>')
        entries = self.sim.log_entries()
        self.assertEqual([(e["operation"], e["arguments"]) for e in entries[-3:]], [
            ("RandomAccessOpenReadonly", "vm=VirtualMachine:vm-1"),
            ("RandomAccessOpen", "vm=VirtualMachine:vm-1; diskDeviceKey=2000"),
            ("FileManagement", "ds=Datastore:ds-1; hostForAccess=HostSystem:host-1; port=7")])
        login = [e for e in entries if e["operation"] == "Login"][-1]
        self.assertIsNone(login["arguments"])


class DatastoreTest(LoggedInTestCase):
    inventory = INVENTORY

    def prop(self, ds, path):
        spec = ("<specSet><propSet><type>Datastore</type><pathSet>%s</pathSet></propSet>"
                '<objectSet><obj type="Datastore">%s</obj></objectSet></specSet>' % (path, ds))
        r = self.sim.soap("RetrievePropertiesEx", *PC, spec)
        return r.returnval().find("z:objects/z:propSet/z:val", NS)

    def test_info_capability_and_clustered_disks(self):
        info = self.prop("ds-1", "info")
        self.assertEqual(info.get(XSI_TYPE), "Datastore.Info")
        self.assertEqual(info.findtext("z:name", namespaces=NS), "ds1")
        cases = (("ds-1", "true", "true"), ("ds-2", "false", "false"), ("ds-3", None, "false"))
        for ds, supported, enabled in cases:
            with self.subTest(ds=ds):
                cap = self.prop(ds, "capability")
                self.assertEqual(cap.get(XSI_TYPE), "Datastore.Capability")
                self.assertEqual(cap.findtext("z:clusteredTvdkSupported", namespaces=NS),
                                 supported)
                r = self.sim.soap("IsClusteredTvdkEnabled", "Datastore", ds)
                self.assertEqual(r.returnval().text, enabled)


class HostSearchTest(LoggedInTestCase):
    inventory = INVENTORY

    def find(self, op, args):
        r = self.sim.soap(op, *SX, args)
        self.assertEqual(r.status, 200, r.body[:300])
        return [(v.get("type"), v.text) for v in r.returnvals()]

    def test_hosts_by_dns_name_and_address(self):
        dc = '<datacenter type="Datacenter">%s</datacenter>'
        host1 = [("HostSystem", "host-1")]
        cases = (
            ("FindAllByDnsName", "<dnsName>hyx01.ZYL.local</dnsName><vmSearch>false</vmSearch>",
             host1),
            ("FindAllByDnsName", dc % "dc-1" +
             "<dnsName>hyx01.zyl.local</dnsName><vmSearch>false</vmSearch>", host1),
            ("FindAllByDnsName", dc % "dc-2" +
             "<dnsName>hyx01.zyl.local</dnsName><vmSearch>false</vmSearch>", []),
            ("FindAllByDnsName", "<dnsName>hyx01.zyl.local</dnsName><vmSearch>true</vmSearch>",
             [("VirtualMachine", "vm-1")]),
            ("FindAllByDnsName", "<dnsName>192.0.2.21</dnsName><vmSearch>false</vmSearch>", []),
            ("FindAllByIp", "<ip>2001:db8::21</ip><vmSearch>false</vmSearch>", host1),
            ("FindAllByIp", dc % "dc-2" + "<ip>192.0.2.29</ip><vmSearch>false</vmSearch>",
             [("HostSystem", "host-9")]),
            ("FindByIp", "<ip>192.0.2.21</ip><vmSearch>false</vmSearch>", host1),
            ("FindAllByIp", "<ip>hyx01.zyl.local</ip><vmSearch>false</vmSearch>", []),
        )
        for op, args, expected in cases:
            with self.subTest(op=op, args=args):
                self.assertEqual(self.find(op, args), expected)


class HostAgentTest(SimTestCase):
    inventory = {
        "server": {"apiType": "HostAgent"},
        "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
        "rootFolder": {"children": [datacenter("ha-datacenter", [
            {"kind": "datastore", "id": "ds-1", "name": "ds1"}], [
            {"kind": "host", "name": "hyx.zyl.local", "datastores": ["ds-1"]},
            {"kind": "host", "name": "second", "datastores": ["ds-1"]}])]},
    }

    def test_the_host_is_ha_host_and_gives_host_tickets(self):
        self.sim.login()
        spec = ("<specSet><propSet><type>HostSystem</type><pathSet>name</pathSet></propSet>"
                '<objectSet><obj type="HostSystem">ha-host</obj></objectSet></specSet>')
        r = self.sim.soap("RetrievePropertiesEx", *PC, spec)
        self.assertEqual(r.returnval().findtext("z:objects/z:propSet/z:val", namespaces=NS),
                         "hyx.zyl.local")
        got = dict(ticket(self.sim.soap("FileManagement", *NFC,
                                        '<ds type="Datastore">ds-1</ds>')))
        self.assertEqual((got["host"], got["service"]), ("hyx.zyl.local", "nfc"))


if __name__ == "__main__":
    unittest.main()

import unittest
import xml.etree.ElementTree as ET

from simtest import NS, XSI_TYPE, SimTestCase

SI = ("ServiceInstance", "ServiceInstance")
PC = ("PropertyCollector", "propertyCollector")


def spec(type_name, obj_type, obj_id, paths=(), all_=False):
    path_xml = "".join("<pathSet>%s</pathSet>" % p for p in paths)
    return ("<specSet><propSet><type>%s</type>%s%s</propSet><objectSet>"
            '<obj type="%s">%s</obj></objectSet></specSet>'
            % (type_name, "<all>true</all>" if all_ else "", path_xml, obj_type, obj_id))


def props(reply):
    """{obj id: {path: val element}} of a RetrievePropertiesEx reply."""
    out = {}
    for rv in reply.returnvals():
        for oc in rv.findall("z:objects", NS):
            out[oc.findtext("z:obj", namespaces=NS)] = {
                p.findtext("z:name", namespaces=NS): p.find("z:val", NS)
                for p in oc.findall("z:propSet", NS)}
    return out


class ServiceContentTest(SimTestCase):
    def test_about_information_of_a_management_server(self):
        r = self.sim.soap("RetrieveServiceContent", *SI, cookie=None)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.returnval().get(XSI_TYPE), "ServiceContent")
        about = r.returnval().find("z:about", NS)
        self.assertEqual(about.get(XSI_TYPE), "AboutInfo")
        got = {e.tag.split("}")[1]: e.text for e in about}
        self.assertEqual(list(got), ["name", "fullName", "vendor", "version", "build", "osType",
                                     "productLineId", "apiType", "apiVersion", "instanceUuid",
                                     "licenseProductName", "licenseProductVersion"])
        self.assertEqual(got["apiType"], "Morhallen")
        self.assertEqual(got["instanceUuid"], "5f0c9a52-3c1e-4b7d-9a41-2d6e8f1b7c30")
        for member, type_name in (("rootFolder", "Folder"),
                                  ("propertyCollector", "PropertyCollector"),
                                  ("sessionManager", "SessionManager")):
            self.assertEqual(r.returnval().find("z:" + member, NS).get("type"), type_name)

    def test_about_overrides_from_the_control_interface(self):
        self.sim.control("config", {"about": {"apiVersion": "6.7", "instanceUuid": None}})
        about = self.sim.soap("RetrieveServiceContent", *SI).returnval().find("z:about", NS)
        self.assertEqual(about.findtext("z:apiVersion", namespaces=NS), "6.7")
        self.assertIsNone(about.find("z:instanceUuid", NS))

    def test_version_documents(self):
        cases = (("/sdk", "urn:zyl", "8.0.0.1"), ("/sdk/zylService", "urn:zyl", "8.0.0.1"),
                 ("/lookupservice/sdk", "urn:lookup", "4.0"))
        for path, ns, version in cases:
            with self.subTest(path=path):
                r = self.sim.request("GET", path + "/zylServiceVersions.xml")
                self.assertEqual(r.status, 200)
                doc = ET.fromstring(r.body)
                self.assertEqual(doc.tag, "namespaces")
                self.assertEqual(doc.findtext("namespace/name"), ns)
                self.assertEqual(doc.findtext("namespace/version"), version)
                self.assertTrue(doc.findall("namespace/priorVersions/version"))
        self.sim.control("config", {"versions": {
            "/sdk": {"version": "7.0", "priorVersions": ["6.7"]}, "/lookupservice/sdk": None}})
        doc = ET.fromstring(self.sim.request("GET", "/sdk/zylServiceVersions.xml").body)
        self.assertEqual([v.text for v in doc.iter("version")], ["7.0", "6.7"])
        self.assertEqual(self.sim.request("GET", "/lookupservice/sdk/zylServiceVersions.xml")
                         .status, 404)

    def test_soap_action_must_name_the_endpoint_namespace_and_a_listed_version(self):
        cases = (("urn:zyl/8.0.0.1", 200), ("urn:zyl/6.7", 200), (None, 200),
                 ("urn:zyl/5.0", 500), ("urn:lookup/4.0", 500), ("garbage", 500))
        for action, status in cases:
            with self.subTest(action=action):
                r = self.sim.soap("RetrieveServiceContent", *SI, soap_action=action)
                self.assertEqual(r.status, status)
                if status == 500:
                    self.assertFault(r, "InvalidRequest")


class HostAgentTest(SimTestCase):
    inventory = {"server": {"apiType": "HostAgent"}}

    def test_a_host_reports_its_own_api_type_and_no_instance_id(self):
        about = self.sim.soap("RetrieveServiceContent", *SI).returnval().find("z:about", NS)
        self.assertEqual(about.findtext("z:apiType", namespaces=NS), "HostAgent")
        self.assertIsNone(about.find("z:instanceUuid", NS))


class MalformedRequestTest(SimTestCase):
    def post(self, body, content_type="text/xml; charset=utf-8"):
        return self.sim.request("POST", "/sdk", body, {"Content-Type": content_type})

    def test_bad_requests_get_invalid_request_faults(self):
        cases = {
            "not xml": b"<soapenv:Envelope",
            "no envelope": b"<a/>",
            "empty body": b'<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/">'
                          b"<e:Body/></e:Envelope>",
            "doctype": b'<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa">]>'
                       b'<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"/>',
            "no _this": b'<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/">'
                        b'<e:Body><RetrieveServiceContent xmlns="urn:zyl"/></e:Body></e:Envelope>',
            "wrong namespace": b'<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/">'
                               b'<e:Body><RetrieveServiceContent xmlns="urn:other"><_this '
                               b'type="ServiceInstance">ServiceInstance</_this>'
                               b"</RetrieveServiceContent></e:Body></e:Envelope>",
        }
        for name, body in cases.items():
            with self.subTest(name):
                self.assertFault(self.post(body), "InvalidRequest")
        self.assertFault(self.post(b"<a/>", "application/json"), "InvalidRequest")

    def test_unknown_objects_and_methods(self):
        r = self.sim.soap("Reboot", *SI, cookie=None)
        self.assertFault(r, "NotAuthenticated")
        self.sim.login()
        detail = self.assertFault(self.sim.soap("Reboot", *SI), "MethodNotFound")
        self.assertEqual(detail.findtext("z:method", namespaces=NS), "Reboot")
        self.assertEqual(detail.find("z:receiver", NS).get("type"), "ServiceInstance")
        detail = self.assertFault(self.sim.soap("CurrentTime", "ServiceInstance", "nope"),
                                  "ManagedObjectNotFound")
        self.assertEqual(detail.find("z:obj", NS).text, "nope")
        r = self.sim.soap("CurrentTime", *SI, path="/lookupservice/sdk",
                          soap_action="urn:lookup/4.0", ns="urn:lookup")
        self.assertEqual(r.status, 500)
        self.assertEqual(r.fault()[1], "MethodNotFound")

    def test_unknown_paths_and_methods(self):
        self.assertEqual(self.sim.request("GET", "/nothing").status, 404)
        self.assertEqual(self.sim.request("GET", "/sdk").status, 405)


class PropertyTest(SimTestCase):
    def setUp(self):
        super().setUp()
        self.sim.login()

    def retrieve(self, *specs, operation="RetrievePropertiesEx"):
        options = "<options/>" if operation == "RetrievePropertiesEx" else ""
        return self.sim.soap(operation, *PC, "".join(specs) + options)

    def test_paths_into_data_objects_references_and_arrays(self):
        r = self.retrieve(spec("VirtualMachine", "VirtualMachine", "vm-42",
                               ("name", "runtime.host", "config.hardware.device", "datastore",
                                "config.files.vmPathName", "no.such.path")))
        got = props(r)["vm-42"]
        self.assertNotIn("no.such.path", got)
        self.assertEqual(got["name"].get(XSI_TYPE), "xsd:string")
        self.assertEqual(got["name"].text, "web01")
        self.assertEqual((got["runtime.host"].get(XSI_TYPE), got["runtime.host"].get("type"),
                          got["runtime.host"].text),
                         ("ManagedObjectReference", "HostSystem", "host-21"))
        self.assertEqual(got["datastore"].get(XSI_TYPE), "ArrayOfManagedObjectReference")
        self.assertEqual([e.text for e in got["datastore"]], ["datastore-11"])
        devices = got["config.hardware.device"]
        self.assertEqual(devices.get(XSI_TYPE), "ArrayOfVm.Device.VirtualDevice")
        self.assertEqual([d.get(XSI_TYPE) for d in devices],
                         ["Vm.Device.VirtualSCSIController", "Vm.Device.VirtualNVMEController",
                          "Vm.Device.VirtualDisk", "Vm.Device.VirtualDisk",
                          "Vm.Device.VirtualCdrom"])
        disk = devices[2]
        backing = disk.find("z:backing", NS)
        self.assertEqual(backing.get(XSI_TYPE), "Vm.Device.VirtualDisk.SparseVer2BackingInfo")
        self.assertEqual(backing.find("z:parent", NS).findtext("z:fileName", namespaces=NS),
                         "[ds1] web01/web01.tvdk")

    def test_all_properties_several_objects_and_type_filtering(self):
        r = self.retrieve(spec("ManagedEntity", "Datacenter", "datacenter-2", all_=True),
                          spec("HostSystem", "VirtualMachine", "vm-42", ("name",)))
        got = props(r)
        self.assertEqual(set(got), {"datacenter-2"})
        self.assertEqual(got["datacenter-2"]["vmFolder"].text, "group-v3")
        self.assertEqual(got["datacenter-2"]["name"].text, "DC1")

    def test_unset_properties_and_missing_objects(self):
        r = self.retrieve(spec("VirtualMachine", "VirtualMachine", "vm-43", ("snapshot",)))
        self.assertEqual(props(r), {"vm-43": {}})
        r = self.retrieve(spec("VirtualMachine", "VirtualMachine", "vm-999", ("name",)))
        detail = self.assertFault(r, "ManagedObjectNotFound")
        self.assertEqual(detail.find("z:obj", NS).text, "vm-999")
        r = self.retrieve(spec("Vm.Snapshot", "Vm.Snapshot", "snapshot-gone", ("config",)))
        self.assertFault(r, "ManagedObjectNotFound")

    def test_empty_result_has_no_returnval(self):
        r = self.retrieve(spec("VirtualMachine", "VirtualMachine", "vm-42", ()).replace(
            "<objectSet>", "<objectSet><skip>true</skip>"))
        self.assertEqual(r.status, 200)
        self.assertEqual(r.returnvals(), [])

    def test_retrieve_properties_repeats_returnval(self):
        r = self.retrieve(spec("VirtualMachine", "VirtualMachine", "vm-42", ("name",)),
                          spec("VirtualMachine", "VirtualMachine", "vm-43", ("name",)),
                          operation="RetrieveProperties")
        self.assertEqual([rv.get(XSI_TYPE) for rv in r.returnvals()],
                         ["ObjectContent", "ObjectContent"])
        self.assertEqual([rv.findtext("z:obj", namespaces=NS) for rv in r.returnvals()],
                         ["vm-42", "vm-43"])

    def test_traversal_is_refused_clearly(self):
        s = spec("Folder", "Folder", "group-d1", ("name",)).replace(
            "</obj>", "</obj><selectSet><name>x</name></selectSet>")
        self.assertFault(self.retrieve(s), "NotSupported")


if __name__ == "__main__":
    unittest.main()

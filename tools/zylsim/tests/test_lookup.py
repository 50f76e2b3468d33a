"""The lookup service and the CEIP state document."""

import json
import unittest

from simtest import NS, SimTestCase

LS = {"path": "/lookupservice/sdk", "soap_action": "urn:lookup/4.0", "ns": "urn:lookup",
      "cookie": None}
L = "{urn:lookup}"
FILTER = ("<filterCriteria><siteId></siteId><serviceType><product>%s</product><type>%s</type>"
          "</serviceType><endpointType><type>%s</type></endpointType></filterCriteria>")


class LookupTest(SimTestCase):
    def list(self, product="com.tarnex.ph", stype="phservice", etype="telemetry.send"):
        r = self.sim.soap("List", "ServiceRegistration", "ServiceRegistration",
                          FILTER % (product, stype, etype), **LS)
        self.assertEqual(r.status, 200, r.body[:400])
        return r.root.find("soapenv:Body", NS)[0].findall(L + "returnval")

    def test_content_names_the_registration(self):
        r = self.sim.soap("RetrieveServiceContent", "ServiceInstance", "ServiceInstance", **LS)
        self.assertEqual(r.status, 200, r.body[:400])
        val = r.root.find("soapenv:Body", NS)[0].find(L + "returnval")
        reg = val.find(L + "serviceRegistration")
        self.assertEqual((reg.get("type"), reg.text), ("ServiceRegistration", "ServiceRegistration"))

    def test_list_gives_the_matching_endpoint_with_placeholders_filled(self):
        infos = self.list()
        self.assertEqual(len(infos), 1)
        eps = infos[0].findall(L + "serviceEndpoints")
        self.assertEqual(len(eps), 1)
        self.assertEqual(eps[0].findtext(L + "url"),
                         "https://127.0.0.1:%d/analytics/telemetry/send" % self.sim.port)
        trust = eps[0].findtext(L + "sslTrust")
        self.assertTrue(trust and "BEGIN" not in trust)
        self.assertEqual(infos[0].find(L + "serviceType").findtext(L + "product"), "com.tarnex.ph")

    def test_registrations_from_control_and_no_match(self):
        self.assertEqual(self.list(product="other"), [])
        status, _ = self.sim.control("config", {"lookupRegistrations": [
            {"product": "com.tarnex.ph", "type": "phservice",
             "endpoints": [{"type": "telemetry.send", "url": "https://x/y"}]}]})
        self.assertEqual(status, 200)
        ep = self.list()[0].find(L + "serviceEndpoints")
        self.assertEqual(ep.findtext(L + "url"), "https://x/y")
        self.assertIsNone(ep.find(L + "sslTrust"))
        # A registration without an endpoint of the asked type comes back without endpoints.
        self.assertEqual(self.list(etype="none")[0].findall(L + "serviceEndpoints"), [])
        status, _ = self.sim.control("config", {"lookupRegistrations": []})
        self.assertEqual(self.list(), [])

    def test_bad_settings_are_refused(self):
        for doc in ({"lookupRegistrations": [{"product": "p"}]}, {"ceip": {"value": 1}},
                    {"ceip": {"body": 3}}, {"lookupRegistrations": "x"}):
            status, reply = self.sim.control("config", doc)
            self.assertEqual(status, 400, doc)

    def test_ceip_state_document(self):
        r = self.sim.request("GET", "/ceip/api/state")
        self.assertEqual(r.status, 200)
        self.assertEqual(json.loads(r.body), {"value": {"ceip_enabled": True}})
        self.sim.control("config", {"ceip": {"enabled": "yes"}})
        self.assertEqual(json.loads(self.sim.request("GET", "/ceip/api/state").body),
                         {"value": {"ceip_enabled": "yes"}})
        self.sim.control("config", {"ceip": {"body": "not json"}})
        self.assertEqual(self.sim.request("GET", "/ceip/api/state").body, b"not json")
        self.assertEqual(self.sim.request("PUT", "/ceip/api/state", b"").status, 405)
        entry = self.sim.log_entries()[-1]
        self.assertEqual(entry["path"], "/ceip/api/state")


if __name__ == "__main__":
    unittest.main()

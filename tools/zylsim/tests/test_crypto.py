"""Hosts' crypto state and ConfigureCryptoKey, their crypto managers with the keys pushed per
tag, and the datastores' host mounts."""

import unittest

from simtest import NS, XSI_TYPE, LoggedInTestCase

PC = ("PropertyCollector", "propertyCollector")
KMS1 = ("Encryption.CryptoManagerHostKMS", "cryptoManager-host-1")

INVENTORY = {
    "users": [{"name": "administrator@zyl.local", "password": "demo-only-Pass1"}],
    "rootFolder": {"children": [{
        "kind": "datacenter", "id": "dc-1", "name": "DC",
        "datastoreFolder": {"children": [{"kind": "datastore", "id": "ds-1", "name": "ds1"}]},
        "hostFolder": {"children": [
            {"kind": "host", "id": "host-1", "name": "hyx01", "cryptoState": "prepared",
             "cryptoSafeAfterReads": 2,
             "datastores": [{"id": "ds-1", "mounted": False, "accessMode": None}]},
            {"kind": "host", "id": "host-2", "name": "hyx02", "cryptoState": "incapable",
             "cryptoSafeAfterReads": None, "cryptoManager": "plain",
             "datastores": [{"id": "ds-1", "mountInfo": False}]},
            {"kind": "host", "id": "host-3", "name": "hyx03", "cryptoManager": None,
             "datastores": ["ds-1"]}]}}]},
    "firstClassDisks": [{"id": "fcd-1", "name": "d", "datastore": "ds-1",
                         "fileName": "[ds1] fcd/d.tvdk"}],
}


def props(obj_type, obj_id, *paths):
    return ("RetrievePropertiesEx", *PC,
            "<specSet><propSet><type>%s</type>%s</propSet><objectSet><obj type=\"%s\">%s</obj>"
            "</objectSet></specSet><options/>" % (
                obj_type, "".join("<pathSet>%s</pathSet>" % p for p in paths), obj_type, obj_id))


def keys_arg(*key_ids, tag="Grix-1"):
    return "".join("<keys><keyId>%s</keyId><providerId><id>kms</id></providerId></keys>" % k
                   for k in key_ids) + "<tag>%s</tag>" % tag


def results(reply):
    return [(r.findtext("z:keyId/z:keyId", namespaces=NS), r.findtext("z:success", namespaces=NS),
             r.findtext("z:reason", namespaces=NS)) for r in reply.returnvals()]


class CryptoStateTest(LoggedInTestCase):
    inventory = INVENTORY

    def crypto_state(self, host):
        r = self.sim.soap(*props("HostSystem", host, "runtime"))
        return r.root.find(".//z:val", NS).findtext("z:cryptoState", namespaces=NS)

    def test_turns_safe_after_the_scripted_reads(self):
        # Reads before ConfigureCryptoKey do not count.
        self.assertEqual([self.crypto_state("host-1") for _ in range(3)], ["prepared"] * 3)
        r = self.sim.soap("ConfigureCryptoKey", "HostSystem", "host-1")
        self.assertEqual((r.status, r.returnvals()), (200, []))
        self.assertEqual([self.crypto_state("host-1") for _ in range(4)],
                         ["prepared", "prepared", "safe", "safe"])
        self.assertEqual(self.sim.control("state")[1]["cryptoHosts"]["host-1"],
                         {"state": "safe", "configureCalls": 1, "readsSinceConfigure": 3})

    def test_one_request_is_one_read(self):
        self.sim.soap("ConfigureCryptoKey", "HostSystem", "host-1")
        for _ in range(2):
            r = self.sim.soap(*props("HostSystem", "host-1", "runtime", "runtime.cryptoState",
                                     "name"))
            self.assertEqual(r.root.findall(".//z:val", NS)[1].text, "prepared")
        self.assertEqual(self.crypto_state("host-1"), "safe")

    def test_never_safe_unset_and_overridden(self):
        self.sim.soap("ConfigureCryptoKey", "HostSystem", "host-2",
                      "<keyId><keyId>k</keyId></keyId>")
        self.assertEqual([self.crypto_state("host-2") for _ in range(12)], ["incapable"] * 12)
        self.assertIsNone(self.crypto_state("host-3"))
        self.assertEqual(self.sim.control("config", {"cryptoStates": {
            "host-3": {"state": "pendingIncapable", "safeAfterReads": 0}}})[0], 200)
        self.assertEqual(self.crypto_state("host-3"), "pendingIncapable")
        self.sim.soap("ConfigureCryptoKey", "HostSystem", "host-3")
        self.assertEqual(self.crypto_state("host-3"), "safe")
        self.assertEqual(self.sim.control("config", {"cryptoStates": {"host-3": {
            "safeAfterReads": -1}}})[0], 400)
        # A key left out keeps the inventory's value; the host starts again.
        self.assertEqual(self.sim.control("config", {"cryptoStates": {"host-2": {
            "state": "prepared"}}})[0], 200)
        self.sim.soap("ConfigureCryptoKey", "HostSystem", "host-2")
        self.assertEqual([self.crypto_state("host-2") for _ in range(3)], ["prepared"] * 3)
        self.assertEqual(self.sim.control("state")[1]["cryptoHosts"]["host-2"]["configureCalls"],
                         1)
        self.assertEqual(self.sim.control("config", {"cryptoStates": None})[0], 200)
        self.assertEqual(self.crypto_state("host-2"), "incapable")
        logged = [e["arguments"] for e in self.sim.log_entries()
                  if e["operation"] == "ConfigureCryptoKey"]
        self.assertEqual(logged[-3:], ["keyId={keyId=k}", "", ""])

    def test_crypto_managers_and_mounts(self):
        managers = {}
        for host in ("host-1", "host-2", "host-3"):
            r = self.sim.soap(*props("HostSystem", host, "configManager"))
            cm = r.root.find(".//z:val", NS)
            self.assertEqual([c.tag.split("}")[1] for c in cm][-1], "virtualNicManager")
            ref = cm.find("z:cryptoManager", NS)
            managers[host] = None if ref is None else (ref.get("type"), ref.text)
        self.assertEqual(managers, {"host-1": KMS1,
                                    "host-2": ("Encryption.CryptoManager",
                                               "cryptoManager-host-2"),
                                    "host-3": None})
        r = self.sim.soap(*props("Datastore", "ds-1", "host"))
        mounts = r.root.find(".//z:val", NS).findall("z:Datastore.HostMount", NS)
        self.assertEqual([m.findtext("z:key", namespaces=NS) for m in mounts],
                         ["host-1", "host-2", "host-3"])
        info = [m.find("z:mountInfo", NS) for m in mounts]
        self.assertEqual(info[0].get(XSI_TYPE), "Host.MountInfo")
        self.assertEqual([(c.tag.split("}")[1], c.text) for c in info[0]],
                         [("path", "/zfs/volumes/ds-1"), ("mounted", "false"),
                          ("accessible", "true")])
        self.assertIsNone(info[1])
        self.assertEqual(info[2].findtext("z:mounted", namespaces=NS), "true")
        # A ticket goes to the first host that mounts the datastore and reaches it.
        t = self.sim.soap("HarbexObjectOpen", "NfcService", "NfcService",
                          '<id><id>fcd-1</id></id><datastore type="Datastore">ds-1</datastore>')
        self.assertEqual(t.returnval().findtext("z:host", namespaces=NS), "hyx02")


class CryptoKeysTest(LoggedInTestCase):
    inventory = INVENTORY

    def push(self, *keys, tag="Grix-1", manager=KMS1):
        return self.sim.soap("PushKeysWithTag", *manager, keys_arg(*keys, tag=tag))

    def remove(self, *keys, tag="Grix-1"):
        return self.sim.soap("RemoveKeysWithTag", *KMS1, keys_arg(*keys, tag=tag))

    def held(self):
        return self.sim.control("state")[1]["hostKeys"]

    def test_keys_are_held_per_tag(self):
        r = self.push("k1", "k2")
        self.assertEqual(r.returnvals()[0].get(XSI_TYPE), "Encryption.CryptoKeyResult")
        self.assertEqual(results(r), [("k1", "true", None), ("k2", "true", None)])
        self.push("k1", tag="Grix-2")
        self.assertEqual(self.held(), {"host-1": {"Grix-1": ["k1", "k2"], "Grix-2": ["k1"]}})
        self.assertEqual(results(self.remove("k1", "k2")), [("k1", "true", None),
                                                            ("k2", "true", None)])
        self.assertEqual(self.held(), {"host-1": {"Grix-2": ["k1"]}})
        self.remove("k1", tag="Grix-2")
        self.assertEqual(self.held(), {})
        logged = [e["arguments"] for e in self.sim.log_entries()
                  if e["operation"] in ("PushKeysWithTag", "RemoveKeysWithTag")]
        self.assertEqual(logged[-4:], [
            "keys=[{keyId=k1, providerId={id=kms}}, {keyId=k2, providerId={id=kms}}]; tag=Grix-1",
            "keys={keyId=k1, providerId={id=kms}}; tag=Grix-2",
            "keys=[{keyId=k1, providerId={id=kms}}, {keyId=k2, providerId={id=kms}}]; tag=Grix-1",
            "keys={keyId=k1, providerId={id=kms}}; tag=Grix-2"])

    def test_scripted_results(self):
        cases = [({"push": {"success": False, "reason": None}}, [("k1", "false", None)], {}),
                 ({"push": {"success": False, "reason": "no KMS"}}, [("k1", "false", "no KMS")],
                  {}),
                 ({"push": []}, [], {}),
                 ({"push": {"success": True, "reason": "fine"}}, [("k1", "true", "fine")],
                  {"host-1": {"Grix-1": ["k1"]}})]
        for doc, expected, held in cases:
            with self.subTest(doc=doc):
                self.sim.control("reset", {})
                self.assertEqual(self.sim.control("config", {"cryptoKeyResults": doc})[0], 200)
                self.assertEqual(results(self.push("k1")), expected)
                self.assertEqual(self.held(), held)
        # A refused removal keeps the key.
        self.sim.control("config", {"cryptoKeyResults": {"push": None, "remove": {
            "success": False, "reason": "busy"}}})
        self.assertEqual(results(self.remove("k1")), [("k1", "false", "busy")])
        self.assertEqual(self.held(), {"host-1": {"Grix-1": ["k1"]}})
        for bad in ({"push": [{"success": True}]}, {"push": {"reason": "x"}}, {"other": None}):
            self.assertEqual(self.sim.control("config", {"cryptoKeyResults": bad})[0], 400)

    def test_a_plain_crypto_manager_takes_no_keys(self):
        self.assertFault(self.push("k1", manager=("Encryption.CryptoManager",
                                                  "cryptoManager-host-2")), "MethodNotFound")


if __name__ == "__main__":
    unittest.main()

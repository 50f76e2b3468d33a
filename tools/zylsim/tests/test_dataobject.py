"""The data-object converter: one run reads a table of SOAP elements back into the JSON form."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERTER = os.path.join(os.path.dirname(HERE), "dataobject.py")

DEVICE_CHANGE = (
    '<deviceChange xsi:type="Vm.Device.VirtualDeviceSpec"><operation>add</operation>'
    '<device xsi:type="Vm.Device.VirtualDisk"><key>-1103</key>'
    '<backing xsi:type="Vm.Device.VirtualDisk.FlatVer2BackingInfo">'
    '<fileName>[ds1] vm/vm.tvdk</fileName><datastore type="Datastore">ds-1</datastore>'
    '<diskMode>independent_nonpersistent</diskMode><thinProvisioned>false</thinProvisioned>'
    '</backing><connectable xsi:type="Vm.Device.VirtualDevice.ConnectInfo">'
    '<startConnected>true</startConnected><allowGuestControl>false</allowGuestControl>'
    '<connected>true</connected></connectable><controllerKey>1000</controllerKey>'
    '<unitNumber>3</unitNumber><capacityInKB>2097152</capacityInKB></device>'
    '<backing xsi:type="Vm.Device.VirtualDeviceSpec.BackingSpec">'
    '<crypto xsi:type="Encryption.CryptoSpecRegister">'
    '<cryptoKeyId xsi:type="Encryption.CryptoKeyId"><keyId>1234</keyId></cryptoKeyId>'
    '</crypto></backing></deviceChange>')


def run(cases):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "cases.json")
        with open(path, "w") as f:
            json.dump(cases, f)
        p = subprocess.run([sys.executable, CONVERTER, path], capture_output=True, text=True,
                           timeout=60)
    return p.returncode, p.stdout, p.stderr


class ConverterTest(unittest.TestCase):
    def test_one_run_reads_a_table(self):
        code, out, err = run({
            "hotAdd": DEVICE_CHANGE,
            "declared": '<spec xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                        'xsi:type="Vm.ConfigSpec">'
                        '<deviceChange xsi:type="Vm.Device.VirtualDeviceSpec">'
                        '<operation>edit</operation></deviceChange><deviceChange '
                        'xsi:type="Vm.Device.VirtualDeviceSpec"><operation>remove</operation>'
                        '</deviceChange></spec>',
            "leaves": '<x xsi:type="T"><a>-12</a><b>12a</b><c></c><d xsi:type="xsd:string">7</d>'
                      '<e>True</e><f xsi:type="Empty"/><g><h>1</h></g></x>',
            "two": "<a/><b/>",
            "broken": "<a>",
            "doctype": '<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>',
        })
        self.assertEqual(code, 0, err)
        got = json.loads(out)
        self.assertEqual(list(got), ["hotAdd", "declared", "leaves", "two", "broken", "doctype"])
        self.assertEqual(got["hotAdd"], {
            "_type": "Vm.Device.VirtualDeviceSpec", "operation": "add",
            "device": {
                "_type": "Vm.Device.VirtualDisk", "key": -1103,
                "backing": {"_type": "Vm.Device.VirtualDisk.FlatVer2BackingInfo",
                            "fileName": "[ds1] vm/vm.tvdk",
                            "datastore": {"_moref": "Datastore:ds-1"},
                            "diskMode": "independent_nonpersistent", "thinProvisioned": False},
                "connectable": {"_type": "Vm.Device.VirtualDevice.ConnectInfo",
                                "startConnected": True, "allowGuestControl": False,
                                "connected": True},
                "controllerKey": 1000, "unitNumber": 3, "capacityInKB": 2097152},
            "backing": {"_type": "Vm.Device.VirtualDeviceSpec.BackingSpec",
                        "crypto": {"_type": "Encryption.CryptoSpecRegister",
                                   "cryptoKeyId": {"_type": "Encryption.CryptoKeyId",
                                                   "keyId": 1234}}}})
        # Member order is kept: the codec writes members in declared order.
        self.assertEqual(list(got["hotAdd"]["device"]),
                         ["_type", "key", "backing", "connectable", "controllerKey", "unitNumber",
                          "capacityInKB"])
        self.assertEqual(got["declared"], {"_type": "Vm.ConfigSpec", "deviceChange": [
            {"_type": "Vm.Device.VirtualDeviceSpec", "operation": "edit"},
            {"_type": "Vm.Device.VirtualDeviceSpec", "operation": "remove"}]})
        self.assertEqual(got["leaves"], {"_type": "T", "a": -12, "b": "12a", "c": "", "d": "7",
                                         "e": "True", "f": {"_type": "Empty"}, "g": {"h": 1}})
        self.assertIn("exactly one element", got["two"]["_error"])
        self.assertIn("malformed XML", got["broken"]["_error"])
        self.assertIn("document type", got["doctype"]["_error"])

    def test_input_that_is_no_table(self):
        for cases in ([DEVICE_CHANGE], "text"):
            with self.subTest(cases=cases):
                code, out, err = run(cases)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn("case names", err)


if __name__ == "__main__":
    unittest.main()

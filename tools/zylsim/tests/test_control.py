import http.client
import json
import os
import ssl
import unittest

from simtest import NS, SimTestCase

SI = ("ServiceInstance", "ServiceInstance")


def content(sim, **kw):
    return sim.soap("RetrieveServiceContent", *SI, **kw)


class ScriptedRuleTest(SimTestCase):
    def test_fault_with_members_after_and_times(self):
        self.sim.control("config", {"rules": [{
            "operation": "RetrieveServiceContent", "after": 1, "times": 2,
            "fault": {"type": "FileNotFound", "message": "gone",
                      "members": {"file": "[ds1] a.tvdk",
                                  "obj": {"_moref": "VirtualMachine:vm-42"}}}}]})
        statuses = [content(self.sim).status for _ in range(4)]
        self.assertEqual(statuses, [200, 500, 500, 200])
        r = self.sim.soap("RetrieveServiceContent", *SI)
        self.assertEqual(r.status, 200)
        self.sim.control("config", {"rules": [{"operation": "RetrieveServiceContent",
                                               "fault": {"type": "FileNotFound",
                                                         "message": "gone",
                                                         "members": {"file": "[ds1] a.tvdk"}}}]})
        detail = self.assertFault(content(self.sim), "FileNotFound", "gone")
        self.assertEqual(detail.findtext("z:file", namespaces=NS), "[ds1] a.tvdk")
        _, state = self.sim.control("state")
        self.assertEqual((state["rules"][0]["seen"], state["rules"][0]["fired"]), (1, 1))

    def test_scripted_faults_come_before_the_session_check(self):
        self.sim.control("config", {"rules": [{"operation": "Login",
                                               "fault": {"type": "NoPermission"}}]})
        detail = self.assertFault(self.sim.login(), "NoPermission", "Scripted NoPermission fault.")
        self.assertEqual(len(detail), 0)

    def test_drop_closes_the_connection_without_a_reply(self):
        self.sim.control("config", {"rules": [{"operation": "CurrentTime", "drop": True,
                                               "times": 1}]})
        self.sim.login()
        conn = self.sim.connection()
        try:
            with self.assertRaises((http.client.RemoteDisconnected, ConnectionError,
                                    ssl.SSLError)):
                self.sim.soap("CurrentTime", *SI, conn=conn)
        finally:
            conn.close()
        # Only that one request; the next one is answered.
        self.assertEqual(self.sim.soap("CurrentTime", *SI).status, 200)
        entries = [e for e in self.sim.log_entries() if e["operation"] == "CurrentTime"]
        self.assertEqual(entries[-2]["scripted"], "drop")
        self.assertIsNone(entries[-2]["status"])

    def test_http_status_and_delay_rules(self):
        self.sim.control("config", {"rules": [
            {"path": "/sdk/zylServiceVersions.xml", "status": 503,
             "reason": "Service Unavailable", "body": "busy"},
            {"operation": "RetrieveServiceContent", "delay": 0.05}]})
        r = self.sim.request("GET", "/sdk/zylServiceVersions.xml")
        self.assertEqual((r.status, r.reason, r.body), (503, "Service Unavailable", b"busy"))
        self.assertEqual(content(self.sim).status, 200)
        self.assertEqual(self.sim.log_entries()[-1]["scripted"], "delay")

    def test_keep_alive_connection_survives_faults(self):
        self.sim.control("config", {"rules": [{"operation": "CurrentTime",
                                               "fault": {"type": "SystemError"}}]})
        conn = self.sim.connection()
        try:
            for _ in range(3):
                self.assertEqual(content(self.sim, conn=conn).status, 200)
                self.assertEqual(self.sim.soap("CurrentTime", *SI, conn=conn).status, 500)
        finally:
            conn.close()

    def test_invalid_control_documents_change_nothing(self):
        self.sim.control("config", {"sspiChallenges": 1})
        bad = ({"rules": [{"fault": {"type": "X"}}]},
               {"rules": [{"operation": "Login", "drop": True, "status": 500}]},
               {"rules": [{"operation": "Login", "delay": -1}]},
               {"rules": [{"operation": "Login", "fault": {"type": "bad type<"}}]},
               {"sspiChallenges": 2, "nosuchkey": 1},
               {"versions": {"/elsewhere": None}},
               {"folderSetCookie": "a\r\nInjected: 1"},
               [])
        for doc in bad:
            with self.subTest(doc=doc):
                status, reply = self.sim.control("config", doc)
                self.assertEqual(status, 400)
                self.assertIn("error", reply)
        _, state = self.sim.control("state")
        self.assertEqual((state["rules"], state["settings"]["sspiChallenges"]), ([], 1))
        r = self.sim.request("POST", "/_control/config", b"{not json")
        self.assertEqual(r.status, 400)

    def test_request_log(self):
        self.sim.control("config", {"rules": [{"operation": "CurrentTime",
                                               "fault": {"type": "SystemError"}}]})
        content(self.sim, cookie=None)
        self.sim.login()
        self.sim.soap("CurrentTime", *SI)
        entries = self.sim.log_entries()[-3:]
        self.assertEqual([(e["path"], e["operation"], e["cookie"], e["status"], e["fault"])
                          for e in entries],
                         [("/sdk", "RetrieveServiceContent", False, 200, None),
                          ("/sdk", "Login", False, 200, None),
                          ("/sdk", "CurrentTime", True, 500, "SystemError")])
        for e in entries:
            self.assertEqual(e["userAgent"], "simtest/1")
            self.assertEqual(e["soapAction"], '"urn:zyl/8.0.0.1"')
            self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        with open(self.sim.log_path, encoding="utf-8") as f:
            text = f.read()
        # Neither the password nor the session's secret reaches the log.
        self.assertNotIn("demo-only-Pass1", text)
        self.assertNotIn(self.sim.cookie, text)
        # Control requests stay out of the log.
        self.assertNotIn("/_control/", text)

    def test_reset_clears_rules_and_settings(self):
        self.sim.control("config", {"rules": [{"operation": "Login", "drop": True}],
                                    "sspiChallenges": 3})
        self.sim.control("reset", {})
        _, state = self.sim.control("state")
        self.assertEqual((state["rules"], state["settings"]["sspiChallenges"]), ([], 0))


class ControlFileTest(SimTestCase):
    control_file_doc = {"rules": [{"operation": "CurrentTime", "fault": {"type": "SystemError"}}]}

    def write(self, doc):
        tmp = self.control_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))
        os.replace(tmp, self.control_file)

    def test_file_is_applied_at_start_and_reread_when_it_changes(self):
        self.sim.login()
        self.assertFault(self.sim.soap("CurrentTime", *SI), "SystemError")
        self.write({"rules": [{"operation": "CurrentTime", "fault": {"type": "NotSupported"}}]})
        self.assertFault(self.sim.soap("CurrentTime", *SI), "NotSupported")
        # An invalid file is reported and ignored; the last good state stays.
        self.write("{broken")
        self.assertFault(self.sim.soap("CurrentTime", *SI), "NotSupported")
        os.unlink(self.control_file)
        self.assertEqual(self.sim.soap("CurrentTime", *SI).status, 200)


if __name__ == "__main__":
    unittest.main()

"""Test helper: starts zylsim on a free loopback port with a throw-away certificate, and talks
to it with http.client over verified TLS."""

import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ZYLSIM = os.path.join(os.path.dirname(HERE), "zylsim.py")

NS = {"soapenv": "http://schemas.xmlsoap.org/soap/envelope/",
      "xsi": "http://www.w3.org/2001/XMLSchema-instance", "z": "urn:zyl"}
XSI_TYPE = "{http://www.w3.org/2001/XMLSchema-instance}type"
USER = "administrator@zyl.local"
PASSWORD = "demo-only-Pass1"


def make_certificate(directory):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body
        self._root = None

    @property
    def root(self):
        if self._root is None:
            self._root = ET.fromstring(self.body)
        return self._root

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def returnvals(self):
        body = self.root.find("soapenv:Body", NS)
        return body[0].findall("z:returnval", NS)

    def returnval(self):
        vals = self.returnvals()
        assert len(vals) == 1, "expected one returnval, got %d" % len(vals)
        return vals[0]

    def fault(self):
        """(faultstring, fault type from xsi:type, detail element) of a fault reply."""
        f = self.root.find("soapenv:Body/soapenv:Fault", NS)
        assert f is not None, "not a fault: %r" % self.body[:300]
        assert f.findtext("faultcode") == "ServerFaultCode"
        detail = f.find("detail")[0]
        return f.findtext("faultstring"), detail.get(XSI_TYPE), detail


def envelope(operation, this_type, this_id, args="", ns="urn:zyl"):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>'
            '<%s xmlns="%s"><_this type="%s">%s</_this>%s</%s>'
            "</soapenv:Body></soapenv:Envelope>" % (operation, ns, this_type, this_id, args,
                                                    operation)).encode("utf-8")


class Simulator:
    def __init__(self, workdir, inventory=None, control_file=None, folder_root=None):
        self.workdir = workdir
        self.cert, self.key = make_certificate(workdir)
        self.log_path = os.path.join(workdir, "requests.jsonl")
        args = [sys.executable, ZYLSIM, "--port", "0", "--cert", self.cert, "--key", self.key,
                "--log", self.log_path]
        if inventory is not None:
            args += ["--inventory", inventory]
        if control_file is not None:
            args += ["--control-file", control_file]
        if folder_root is not None:
            args += ["--folder-root", folder_root]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("LISTENING "):
            self.proc.kill()
            err = self.proc.stderr.read()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
            raise RuntimeError("zylsim did not start: %r %s" % (line, err))
        self.port = int(line.split()[1])
        self.tls = ssl.create_default_context(cafile=self.cert)
        self.cookie = None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        return err

    def connection(self):
        return http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=30)

    def request(self, method, path, body=None, headers=None, conn=None):
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return Reply(r.status, r.reason, r.getheaders(), r.read())
        finally:
            if own:
                conn.close()

    def soap(self, operation, this_type, this_id, args="", path="/sdk", cookie=True,
             soap_action="urn:zyl/8.0.0.1", ns="urn:zyl", conn=None):
        headers = {"Content-Type": "text/xml; charset=utf-8", "User-Agent": "simtest/1"}
        if soap_action:
            headers["SOAPAction"] = '"%s"' % soap_action
        if cookie is True and self.cookie:
            headers["Cookie"] = "tarnex_soap_session=%s" % self.cookie
        elif isinstance(cookie, str):
            headers["Cookie"] = cookie
        return self.request("POST", path, envelope(operation, this_type, this_id, args, ns),
                            headers, conn)

    def login(self, user=USER, password=PASSWORD):
        r = self.soap("Login", "SessionManager", "SessionManager",
                      "<userName>%s</userName><password>%s</password>" % (user, password))
        if r.status == 200:
            self.cookie = session_cookie(r)
        return r

    def control(self, name, doc=None):
        body = None if doc is None else json.dumps(doc).encode("utf-8")
        r = self.request("POST" if doc is not None or name != "state" else "GET",
                         "/_control/" + name, body)
        return r.status, json.loads(r.body)

    def log_entries(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


def session_cookie(reply):
    for value in reply.header_all("Set-Cookie"):
        name, _, rest = value.partition("=")
        if name == "tarnex_soap_session":
            return rest.split(";")[0]
    return None


class SimTestCase(unittest.TestCase):
    """One simulator per test class; the control state is reset before each test."""

    inventory = None
    folder_files = None          # {relative path: bytes} below the folder root, or None
    control_file_doc = None

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="zylsim-test-")
        folder_root = None
        if cls.folder_files is not None:
            folder_root = os.path.join(cls.workdir, "root")
            for rel, data in cls.folder_files.items():
                p = os.path.join(folder_root, rel)
                os.makedirs(os.path.dirname(p), exist_ok=True)
                with open(p, "wb") as f:
                    f.write(data)
        control_file = None
        if cls.control_file_doc is not None:
            control_file = os.path.join(cls.workdir, "control.json")
            with open(control_file, "w") as f:
                json.dump(cls.control_file_doc, f)
        cls.control_file = control_file
        cls.folder_root = folder_root
        inventory = cls.inventory
        if isinstance(inventory, dict):
            path = os.path.join(cls.workdir, "inventory.json")
            with open(path, "w") as f:
                json.dump(inventory, f)
            inventory = path
        cls.sim = Simulator(cls.workdir, inventory, control_file, folder_root)

    @classmethod
    def tearDownClass(cls):
        err = cls.sim.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)
        if "Traceback" in err:
            raise AssertionError("the simulator reported an internal error:\n" + err)

    def setUp(self):
        if self.control_file_doc is None:
            status, _ = self.sim.control("reset", {})
            self.assertEqual(status, 200)
        self.sim.cookie = None

    def assertFault(self, reply, fault_type, message=None):
        self.assertEqual(reply.status, 500, reply.body[:400])
        text, xsi_type, detail = reply.fault()
        self.assertEqual(xsi_type, fault_type)
        self.assertEqual(detail.tag, "{urn:zyl}%sFault" % fault_type)
        if message is not None:
            self.assertEqual(text, message)
        return detail


class LoggedInTestCase(SimTestCase):
    """A SimTestCase whose tests start logged in."""

    def setUp(self):
        super().setUp()
        self.sim.login()

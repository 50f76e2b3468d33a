"""The NFC server in daemon mode: the daemon's script, its connection log and the hand-over."""

import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NFCSERVER = os.path.join(os.path.dirname(HERE), "nfcserver.py")


class Daemon:
    def __init__(self, workdir, authd_script):
        self.cert = os.path.join(workdir, "cert.pem")
        key = os.path.join(workdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                        self.cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        script = os.path.join(workdir, "authd.json")
        with open(script, "w") as f:
            json.dump(authd_script, f)
        self.log = os.path.join(workdir, "authd.log")
        self.proc = subprocess.Popen(
            [sys.executable, NFCSERVER, "--authd", "--cert", self.cert, "--key", key,
             "--authd-script", script, "--authd-log", self.log, "--root", workdir],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = self.proc.stdout.readline()
        assert line.startswith("LISTENING "), line
        self.port = int(line.split()[1])

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def events(self, name):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f if json.loads(line)["event"] == name]


class LineClient:
    """The client side of the daemon's line dialogue, TLS over memory buffers so that the
    socket can be left without a close_notify, as the daemon leaves it at the hand-over."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.greeting = self._plain_line()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing)
        self._pump(self.tls.do_handshake)
        self.der = self.tls.getpeercert(binary_form=True)

    def _plain_line(self):
        data = b""
        while not data.endswith(b"\n"):
            data += self.sock.recv(1)
        return data.decode().rstrip("\r\n")

    def _pump(self, step):
        while True:
            try:
                result = step()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                self.incoming.write(self.sock.recv(4096))

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def send(self, line):
        """A line the daemon does not answer."""
        self._pump(lambda: self.tls.write((line + "\r\n").encode()))

    def command(self, line):
        self.send(line)
        return self._pump(lambda: self.tls.read(4096)).decode().rstrip("\r\n")

    def close(self):
        self.sock.close()


class DaemonModeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="nfcserver-test-")
        self.daemon = Daemon(self.dir.name, {"tickets": ["s-7"]})

    def tearDown(self):
        self.daemon.stop()
        self.dir.cleanup()

    def wait_for(self, name, count):
        for _ in range(500):
            if len(self.daemon.events(name)) >= count:
                return
            time.sleep(0.01)
        self.fail("the daemon did not log %d %r events" % (count, name))

    def test_scripted_ticket_and_connection_log(self):
        refused = LineClient(self.daemon.port)
        self.assertIn("SSL", refused.greeting)
        refused.send("SESSION ticket-1")  # not among the scripted tickets
        self.assertTrue(refused.command("PROXY nfcssl").startswith("550 "))
        refused.close()

        client = LineClient(self.daemon.port)
        self.assertEqual(client.command("THUMBPRINT x").split()[1],
                         ":".join("%02X" % b for b in hashlib.sha1(client.der).digest()))
        client.send("SESSION s-7")
        self.assertEqual(client.command("PROXY nfcssl"), "200 Connect nfcssl")
        client.close()

        # A connection that never gets through its TLS handshake is still counted.
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=10) as s:
            s.recv(4096)
            s.sendall(b"\x15\x03\x03\x00\x02\x02\x28")  # a fatal TLS alert
        self.wait_for("connect", 3)
        self.wait_for("handover", 1)
        self.assertEqual([e["service"] for e in self.daemon.events("handover")], ["nfcssl"])


if __name__ == "__main__":
    unittest.main()

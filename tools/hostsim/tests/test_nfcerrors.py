"""The NFC server's scripted errors: with a count, only the n-th request of a type fails."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NFCSERVER = os.path.join(os.path.dirname(HERE), "nfcserver.py")
MSG_SIZE = 264


def message(kind, fields=b"", at=4):
    body = bytearray(MSG_SIZE)
    struct.pack_into("<I", body, 0, kind)
    body[at:at + len(fields)] = fields
    return bytes(body)


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            assert chunk, "the server closed the connection"
            data += chunk
        return data

    def reply(self):
        """(type, error text or None) of the next reply."""
        msg = self.recv_exact(MSG_SIZE)
        kind = struct.unpack_from("<I", msg, 0)[0]
        if kind == 20:
            length = struct.unpack_from("<I", msg, 12)[0]
            return kind, self.recv_exact(length).rstrip(b"\0").decode()
        if kind == 28:
            self.recv_exact(struct.unpack_from("<I", msg, 4)[0])
        return kind, None

    def open(self, name, flags):
        data = name.encode() + b"\0"
        fields = struct.pack("<II", len(data), flags) + b"\0" * 4 + b"\1"
        self.sock.sendall(message(21, fields) + data)
        return self.reply()

    def ddb_set(self, key, value):
        data = key.encode() + b"\0" + value.encode() + b"\0"
        self.sock.sendall(message(30, struct.pack("<I", len(data))) + data)
        return self.reply()

    def close(self):
        self.sock.sendall(message(4))
        self.sock.close()


class CountedErrorsTest(unittest.TestCase):
    def start(self, script):
        self.dir = tempfile.TemporaryDirectory(prefix="nfcerrors-test-")
        self.addCleanup(self.dir.cleanup)
        with open(os.path.join(self.dir.name, "disk.tvdk"), "wb") as f:
            f.write(b"\0" * 4096)
        path = os.path.join(self.dir.name, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.log = os.path.join(self.dir.name, "nfc.log")
        proc = subprocess.Popen(
            [sys.executable, NFCSERVER, "--root", self.dir.name, "--script", path,
             "--log", self.log], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        line = proc.stdout.readline()

        def stop():
            proc.stdin.close()
            proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()
        self.addCleanup(stop)
        return proc, line

    def test_only_the_nth_request_of_a_type_fails(self):
        proc, line = self.start({"errors": {
            "NFC_FSSRVR_DDBSET": {"class": 1, "code": 4, "text": "refused", "count": 2},
            "NFC_FSSRVR_OPEN": {"text": "busy", "count": 2},
            "NFC_FSSRVR_CLOSE": {"text": "always"}}})
        self.assertTrue(line.startswith("LISTENING "), line)
        port = int(line.split()[1])

        first = Client(port)
        self.assertEqual(first.open("disk.tvdk", 3), (22, None))
        self.assertEqual([first.ddb_set(k, v) for k, v in (("k1", "a"), ("k2", "b"), ("k3", "c"))],
                         [(30, None), (20, "refused"), (30, None)])
        first.sock.sendall(message(24))
        self.assertEqual(first.reply(), (20, "always"))
        first.close()
        with open(os.path.join(self.dir.name, "disk.tvdk.ddb")) as f:
            self.assertEqual(json.load(f), {"k1": "a", "k3": "c"})

        # The count runs over the server's whole run: the second connection's open is the
        # second of its type, the third connection's the third.
        second = Client(port)
        self.assertEqual(second.open("disk.tvdk", 7), (20, "busy"))
        second.close()
        third = Client(port)
        self.assertEqual(third.open("disk.tvdk", 5), (22, None))
        third.close()

        with open(self.log) as f:
            opens = [json.loads(x)["flags"] for x in f if '"NFC_FSSRVR_OPEN"' in x]
        self.assertEqual(opens, [3, 7, 5])

    def test_count_must_be_positive(self):
        for count in (0, "2", True):
            with self.subTest(count=count):
                proc, line = self.start({"errors": {"NFC_FSSRVR_OPEN": {"count": count}}})
                self.assertEqual(line, "")
                proc.wait(timeout=10)
                self.assertIn("errors.NFC_FSSRVR_OPEN.count", proc.stderr.read())
                self.assertNotEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()

"""The NBD test server's wire, pinned byte for byte, and its script."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NBDSERVER = os.path.join(os.path.dirname(HERE), "nbdserver.py")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def open_request(path):
    return (bytes(12) + (280).to_bytes(4, "little") + bytes(8) + path + b"\0"
            + bytes(280 - 25 - len(path)))


def io_request(kind, offset, count):
    return (kind.to_bytes(4, "little") + bytes(8) + (40).to_bytes(4, "little") + bytes(8)
            + offset.to_bytes(8, "little") + count.to_bytes(4, "little") + bytes(4))


class NbdServerTest(unittest.TestCase):
    def start(self, script=None):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        with open(os.path.join(self.dir.name, "disk"), "wb") as f:
            f.write(bytes(range(256)) * 8 * 1024)  # 2 MiB
        argv = [sys.executable, NBDSERVER, "--root", self.dir.name, "--log",
                os.path.join(self.dir.name, "log")]
        if script is not None:
            with open(os.path.join(self.dir.name, "script"), "w") as f:
                json.dump(script, f)
            argv += ["--script", os.path.join(self.dir.name, "script")]
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.addCleanup(self.stop, proc)
        line = proc.stdout.readline()
        self.assertTrue(line.startswith("LISTENING "), line)
        sock = socket.create_connection(("127.0.0.1", int(line.split()[1])))
        sock.settimeout(10)
        self.addCleanup(sock.close)
        return sock

    @staticmethod
    def stop(proc):
        proc.stdin.close()
        proc.wait(10)
        proc.stdout.close()

    def log(self):
        with open(os.path.join(self.dir.name, "log")) as f:
            return [json.loads(line) for line in f]

    def test_open_read_and_write_bytes(self):
        sock = self.start({"chs": [4, 16, 63]})
        sock.sendall(open_request(b"disk"))
        expected = bytearray(80)
        expected[24:32] = (2 * 1024 * 1024).to_bytes(8, "little")
        expected[64:76] = b"".join(v.to_bytes(4, "little") for v in (4, 16, 63))
        self.assertEqual(recv_exact(sock, 80), bytes(expected))

        sock.sendall(io_request(3, 512, 4) + b"WXYZ")
        self.assertEqual(recv_exact(sock, 24), bytes(24))
        sock.sendall(io_request(2, 510, 6))
        reply = bytearray(24)
        reply[16:20] = (6).to_bytes(4, "little")
        self.assertEqual(recv_exact(sock, 30), bytes(reply) + bytes([254, 255]) + b"WXYZ")
        self.assertEqual(self.log(), [{"type": "open", "path": "disk"},
                                      {"type": "write", "offset": 512, "count": 4},
                                      {"type": "read", "offset": 510, "count": 6}])

    def test_refusals_and_faults(self):
        cases = [
            ({"open_status": 7}, b"disk", None, (7).to_bytes(4, "little")),
            (None, b"../disk", None, (2).to_bytes(4, "little")),
            ({"faults": [{"on": "read", "nth": 1, "kind": "error", "code": 9}]}, b"disk",
             io_request(2, 0, 8), bytes(8) + (9).to_bytes(4, "little") + bytes(12)),
            ({"faults": [{"on": "read", "nth": 1, "kind": "error", "length": 3}]}, b"disk",
             io_request(2, 0, 8), bytes(8) + (5).to_bytes(4, "little") + bytes(4)
             + (3).to_bytes(4, "little") + bytes(4) + bytes(3)),
            ({"faults": [{"on": "read", "nth": 1, "kind": "zero"}]}, b"disk",
             io_request(2, 0, 8), bytes(24)),
            ({"faults": [{"on": "read", "nth": 1, "kind": "overlong", "extra": 2}]}, b"disk",
             io_request(2, 0, 2), bytes(16) + (4).to_bytes(4, "little") + bytes(4)
             + bytes([0, 1, 2, 3])),
            ({"faults": [{"on": "read", "nth": 1, "kind": "short_close", "bytes": 10}]}, b"disk",
             io_request(2, 0, 2), bytes(10)),
            ({"faults": [{"on": "write", "nth": 1, "kind": "drop"}]}, b"disk",
             io_request(3, 0, 2) + b"ab", b""),
        ]
        for script, path, request, expected in cases:
            with self.subTest(script=script, path=path):
                sock = self.start(script)
                sock.sendall(open_request(path))
                reply = recv_exact(sock, 80)
                if request is None:
                    self.assertEqual(reply[8:12], expected)
                    self.assertEqual(recv_exact(sock, 1), b"")
                    continue
                sock.sendall(request)
                self.assertEqual(recv_exact(sock, len(expected)), expected)
                if script["faults"][0]["kind"] in ("short_close", "drop"):
                    self.assertEqual(recv_exact(sock, 1), b"")

    def test_late_dripped_and_stalled_replies(self):
        reply = bytes(16) + (6).to_bytes(4, "little") + bytes(4) + bytes(range(6))
        cases = [
            ({"kind": "late", "delay_ms": 100}, reply, 0.1),
            ({"kind": "drip", "interval_ms": 1}, reply, 0.0),
            ({"kind": "stall", "bytes": 27}, reply[:27], 0.0),
        ]
        for fault, expected, at_least in cases:
            with self.subTest(fault=fault):
                sock = self.start({"faults": [dict(fault, on="read", nth=1)]})
                sock.sendall(open_request(b"disk"))
                recv_exact(sock, 80)
                start = time.monotonic()
                sock.sendall(io_request(2, 0, 6))
                self.assertEqual(recv_exact(sock, len(expected)), expected)
                self.assertGreaterEqual(time.monotonic() - start, at_least)
                if fault["kind"] == "stall":
                    sock.settimeout(0.2)
                    with self.assertRaises(socket.timeout):
                        sock.recv(1)
                else:
                    sock.sendall(io_request(2, 6, 2))
                    self.assertEqual(recv_exact(sock, 26)[24:], bytes([6, 7]))


if __name__ == "__main__":
    unittest.main()

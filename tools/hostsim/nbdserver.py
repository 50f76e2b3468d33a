#!/usr/bin/env python3
"""nbdserver: a remote-disk server of the NBD client's TCP protocol, for tests.

Python 3 standard library only; its codec is its own (it shares no code with the C++ client).

Start-up contract (tools/testsupport/server_process.h): listens on 127.0.0.1 on a free port,
prints "LISTENING <port>" when ready, and exits when its standard input reaches end of file.

Wire (little-endian; every byte not listed is zero):
    open request   280 bytes: u32 type 0 at +0, u32 length 280 at +12, the path at +24
                   (NUL-terminated); the path names a file under --root (".." refused)
    open reply      80 bytes: i32 status at +8, u64 capacity in bytes at +24, u32 cylinders,
                   heads and sectors per track at +64, +68, +72
    read request    40 bytes: u32 type 2, u32 length 40 at +12, u64 byte offset at +24, u32
                   byte count at +32
    write request   the same with type 3, followed by the count of data bytes
    I/O reply       24 bytes: u32 error at +8, u32 data length at +16; a read reply is followed
                   by its data (bytes past the end of the file read as zeros)
The capacity is the file's size; the geometry is the script's "chs" or, by default, 16 heads
and 63 sectors per track with as many cylinders as fit.

Script (--script FILE, JSON object; every key optional):
    open_status    the status of every open reply (nonzero: refused)
    chs            [cylinders, heads, sectors per track] of the open reply
    faults         a list of {"on": "read" | "write", "nth": n, "kind": k, ...}: the n-th request
                   of that type (counted from 1 over the server's whole run) is answered as:
                     "error"       an I/O reply with error "code" (default 5) announcing
                                   "length" (default 0) bytes, followed by that many zeros; a
                                   write's data are read first and not written
                     "overlong"    a read reply announcing "extra" (default 1) bytes more than
                                   asked, with that much data
                     "zero"        a read reply announcing no data
                     "short_close" the first "bytes" (default 10) bytes of the reply, then the
                                   connection is closed
                     "drop"        the connection is closed without a reply
                     "silent"      no reply; the connection stays open and nothing more is read
                     "late"        the reply, "delay_ms" (default 500) after the request
                     "drip"        the reply one byte at a time, "interval_ms" (default 20) apart
                     "stall"       the first "bytes" (default 10) bytes of the reply, then
                                   nothing: the connection stays open and nothing more is read

Log (--log FILE): one JSON object a line for every request, written before the answer:
{"type": "open", "path": ...}, {"type": "read" | "write", "offset": o, "count": c}.
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

OPEN, READ, WRITE = 0, 2, 3
OPEN_REQUEST, OPEN_REPLY, IO_REQUEST, IO_REPLY = 280, 80, 40, 24


def open_reply(status, capacity, chs):
    reply = bytearray(OPEN_REPLY)
    struct.pack_into("<i", reply, 8, status)
    struct.pack_into("<Q", reply, 24, capacity)
    struct.pack_into("<III", reply, 64, *chs)
    return bytes(reply)


def io_reply(error, length):
    reply = bytearray(IO_REPLY)
    struct.pack_into("<I", reply, 8, error)
    struct.pack_into("<I", reply, 16, length)
    return bytes(reply)


def default_chs(capacity):
    return [capacity // (16 * 63 * 512), 16, 63]


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


class Server:
    def __init__(self, args):
        self.root = os.path.abspath(args.root)
        self.script = {}
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                self.script = json.load(f)
        self.log_file = open(args.log, "w", encoding="utf-8") if args.log else None
        self.lock = threading.Lock()
        self.counts = {"read": 0, "write": 0}

    def log(self, **record):
        if self.log_file:
            with self.lock:
                self.log_file.write(json.dumps(record) + "\n")
                self.log_file.flush()

    def fault(self, kind):
        """The scripted fault of this request of that kind, if any."""
        with self.lock:
            self.counts[kind] += 1
            n = self.counts[kind]
        for fault in self.script.get("faults", []):
            if fault.get("on") == kind and fault.get("nth") == n:
                return fault
        return None

    def resolve(self, path):
        full = os.path.abspath(os.path.join(self.root, path))
        if ".." in path.split("/") or not full.startswith(self.root + os.sep):
            return None
        return full if os.path.isfile(full) else None

    def serve(self, sock):
        try:
            self.serve_connection(sock)
        except OSError:
            pass
        finally:
            sock.close()

    def serve_connection(self, sock):
        request = recv_exact(sock, OPEN_REQUEST)
        if request is None:
            return
        path = request[24:].split(b"\0", 1)[0].decode("utf-8", "replace")
        self.log(type="open", path=path)
        full = self.resolve(path)
        status = self.script.get("open_status", 0) if full else 2
        capacity = os.path.getsize(full) if full else 0
        chs = self.script.get("chs") or default_chs(capacity)
        sock.sendall(open_reply(status, capacity, chs))
        if status != 0:
            return
        with open(full, "r+b") as disk:
            while True:
                header = recv_exact(sock, IO_REQUEST)
                if header is None:
                    return
                kind = {READ: "read", WRITE: "write"}.get(struct.unpack_from("<I", header, 0)[0])
                if kind is None:
                    return
                offset = struct.unpack_from("<Q", header, 24)[0]
                count = struct.unpack_from("<I", header, 32)[0]
                self.log(type=kind, offset=offset, count=count)
                if not self.answer(sock, disk, kind, offset, count):
                    return

    def answer(self, sock, disk, kind, offset, count):
        """Serves one request; False ends the connection."""
        fault = self.fault(kind)
        how = fault.get("kind") if fault else None
        if how == "drop":
            return False
        if how == "silent":
            while sock.recv(4096):
                pass
            return False
        data = recv_exact(sock, count) if kind == "write" else b""
        if data is None:
            return False
        if how == "error":
            length = fault.get("length", 0)
            sock.sendall(io_reply(fault.get("code", 5), length) + bytes(length))
            return True
        if kind == "write":
            disk.seek(offset)
            disk.write(data)
            disk.flush()
            reply = io_reply(0, 0)
        else:
            length = count
            if how == "overlong":
                length = count + fault.get("extra", 1)
            elif how == "zero":
                length = 0
            disk.seek(offset)
            body = disk.read(length)
            reply = io_reply(0, length) + body + bytes(length - len(body))
        return self.deliver(sock, reply, fault or {}, how)

    @staticmethod
    def deliver(sock, reply, fault, how):
        """Sends a reply the way the fault says; False ends the connection."""
        if how == "short_close":
            sock.sendall(reply[:fault.get("bytes", 10)])
            return False
        if how == "stall":
            sock.sendall(reply[:fault.get("bytes", 10)])
            while sock.recv(4096):
                pass
            return False
        if how == "late":
            time.sleep(fault.get("delay_ms", 500) / 1000)
        if how == "drip":
            for i in range(len(reply)):
                sock.sendall(reply[i:i + 1])
                time.sleep(fault.get("interval_ms", 20) / 1000)
            return True
        sock.sendall(reply)
        return True


def accept_loop(listener, server):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=server.serve, args=(sock,), daemon=True).start()


def main(argv=None):
    p = argparse.ArgumentParser(prog="nbdserver", description=__doc__.strip().splitlines()[0])
    p.add_argument("--root", default=".", help="directory the opened paths are taken under")
    p.add_argument("--script", help="JSON script")
    p.add_argument("--log", help="JSON-lines log of the requests received")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    server = Server(args)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=accept_loop, args=(listener, server), daemon=True).start()
    print("LISTENING %d" % listener.getsockname()[1], flush=True)
    while sys.stdin.buffer.read(4096):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""nfcserver: the host's NFC file server, classic request/reply side, for tests.

Python 3 standard library only; its message codec and its compressors are its own (it shares
no code with the C++ client).

Start-up contract (tools/testsupport/server_process.h): listens on 127.0.0.1 on a free port,
prints "LISTENING <port>" when ready, and exits when its standard input reaches end of file.

Direct mode (default): each connection starts with NFC_HANDSHAKE; the server answers with
NFC_HANDSHAKE carrying the client's secret (or --reply-secret), then serves messages.
Daemon mode (--authd, with --cert and --key): the authentication daemon of authdsim.py runs
the line dialogue; at the hand-over of an NFC service the socket carries NFC (over a new TLS
session for the "...ssl" services), beginning with NFC_CLIENTRANDOM. --authd-script gives the
daemon its script (authdsim.py: "tickets" the session ids it takes, "users", ...); its log
(--authd-log) holds, besides authdsim's events, {"event": "connect"} for every TCP connection
accepted, so a test can count the connection attempts (one that fails its TLS handshake
leaves only that line).

Messages: 264 bytes, little-endian, type at +0. Served: the version probe NFC_FILE_COPY
(+16 = 1 unless --version 0), NFC_VERSION (answered with --version), NFC_CONNECTION_DATA
(descriptors at +4 + 4*slot, then the payload bytes); NFC_CLIENTRANDOM, NFC_SESSION_PARAMS and
NFC_PING are recorded and never answered;
NFC_SESSION_COMPLETE (ends the connection), NFC_FSSRVR_OPEN (+4 name length, +16 is-file; the
name follows; paths are taken under --root, ".." refused), NFC_FSSRVR_CLOSE, the DDB requests
(ENUM, GET, SET, REMOVE; the DDB of a disk is kept beside it in "<path>.ddb" as JSON),
NFC_FSSRVR_IO_EX (+4 is-write, +6 flags, +8 compression, +12 offset in bytes, +20 wire length,
+24 uncompressed length; a read reply is followed by a 24-byte header: +4 compression, +16 data
length, then the data) and NFC_FSSRVR_ASMR_MAP (+4 first link, +8 last link, +12 chunk size
and +20 offset in 512-byte sectors, +28 chunks; a chunk is allocated when it holds a non-zero
byte; the reply has +28 chunks, +32 encoding 0, +36 words, then the words).
Compression types: 0 none, 1 zlib, 2 FastLZ, 3 SkipZ.

Script (--script FILE, JSON object; every key optional):
    errors          {"NFC_FSSRVR_OPEN": {"class": 0, "code": 40, "text": "..."}}: the request is
                    read in full and answered with NFC_ERROR; with "count": n only the n-th
                    request of that type (counted from 1 over the server's whole run, every
                    connection included) is, the others are served as usual
    silent          true: read and record messages, never answer
    silent_after    a message type name: after that message (itself unanswered) never answer
    reply_secret_flip  index of the byte flipped in the handshake reply
    ddb_enum_raw    hex text of the key block sent for DDBENUM
    ddb_get_announce   length announced in every DDBGET reply (no data follows)
    asmr            {"chunks": n, "encoding": e, "words": w}: override the reply fields

AIO side: NFC_AIO_SESSION_OPEN (52) is answered in kind (or with a scripted NFC_ERROR under
"errors"), and the connection then carries AIO frames: a 16-byte header (magic 0xA100DA7A,
type, body size, op id), the body, then trailing data whose length stands in the body. Every
request is answered by a reply of its own type with its op id (progress cancels and error
injections get none); NFC_AIO_MSG_CLOSE_SESSION returns the connection to classic messages.
Disks are files under --root as on the classic side (open type 2, 512-byte sectors); IO reads
go out in chunks of --aio-chunk bytes (default 65536), each compressed with the type asked when
that shrinks it; socket options are applied to the server's socket and read back.
AIO script keys:
    aio_errors      {"NFC_AIO_MSG_DDB_GET": {"code": 16, "detail": 5, "text": "..."}}: an
                    NFC_AIO_MSG_ERROR first, then the reply
    aio_silent      a list of AIO type names that are never answered
    aio_ack_batch   n: write acknowledgements are held and sent as one reply (header op id the
                    first, +40 the last) once n writes are complete
    aio_inject      [{"after": type name, "hex": bytes}]: raw bytes sent after the reply to the
                    first request of that type (or in its place with "instead": true)
    aio_progress    {"on": type name, "value1": a, "value2": b}: a progress report before the reply
    aio_drop_on     a type name: the connection is closed when such a request arrives
    aio_open_flags  file flags of the open reply (0x4: read-only)
    aio_handle_base the first file handle of each AIO session (default 1)
    aio_gate        {"on": type name, "file": name}: the first request of that type is answered
                    only once a file of that name stands under --root (at most 30 s)
    aio_gather      {"on": type name, "count": n, "seconds": s}: the first request of that type
                    is answered only once n of that type have arrived (at most s seconds,
                    default 10), the others after it in order; logged as {"event": "gather",
                    "type": name, "count": requests of the type that had arrived}

Log (--log FILE): one JSON object a line for every message received, written before the
answer: {"event": "msg", "type": name, ...fields} (the data of DDB requests as hex), and {"event": "payload", "slot": n,
"text": ...} for connection data; {"event": "frame", "type": name, "op": id, "body": hex,
"trailing": length, ...decoded fields} for every AIO frame received.
"""

import argparse
import errno
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import zlib

MSG_SIZE = 264
SECRET_SIZE = 128

TYPES = {
    0: "NFC_HANDSHAKE", 4: "NFC_SESSION_COMPLETE", 8: "NFC_PING", 20: "NFC_ERROR",
    21: "NFC_FSSRVR_OPEN", 22: "NFC_FSSRVR_DISKGEO", 24: "NFC_FSSRVR_CLOSE",
    28: "NFC_FSSRVR_DDBENUM", 29: "NFC_FSSRVR_DDBGET", 30: "NFC_FSSRVR_DDBSET",
    33: "NFC_FILE_COPY", 42: "NFC_FSSRVR_DDBREMOVE", 43: "NFC_CLIENTRANDOM",
    46: "NFC_FSSRVR_IO_EX", 49: "NFC_FSSRVR_ASMR_MAP", 51: "NFC_VERSION", 52: "NFC_AIO_SESSION_OPEN",
    54: "NFC_CONNECTION_DATA", 55: "NFC_SESSION_PARAMS",
}
# Messages that are never answered: the keep-alive, the credential and the session parameters.
NO_REPLY = (8, 43, 55)


class Closed(Exception):
    pass


# ---- compression ----------------------------------------------------------------------------

def fastlz_compress(data):
    """FastLZ level 1: literal runs of up to 32 bytes and matches of 3..264 bytes within 8 KiB."""
    out = bytearray()
    literals = bytearray()
    table = {}
    i = 0
    n = len(data)

    def flush_literals():
        while literals:
            run = literals[:32]
            del literals[:32]
            out.append(len(run) - 1)
            out.extend(run)

    while i < n:
        key = bytes(data[i:i + 3])
        ref = table.get(key) if len(key) == 3 else None
        if len(key) == 3:
            table[key] = i
        if ref is not None and i - ref - 1 < 8192 and i > 0:
            length = 3
            while i + length < n and length < 264 and data[ref + length] == data[i + length]:
                length += 1
            flush_literals()
            distance = i - ref - 1
            code = length - 2  # length - 3 + 1, the match type counts from 1
            if code < 7:
                out.append((code << 5) | (distance >> 8))
            else:
                out.append((7 << 5) | (distance >> 8))
                out.append(code - 7)
            out.append(distance & 0xff)
            i += length
        else:
            literals.append(data[i])
            i += 1
    flush_literals()
    return bytes(out)


def fastlz_decompress(data, limit):
    if not data:
        return b""
    level = (data[0] >> 5) + 1
    out = bytearray()
    i = 0
    first = True
    while i < len(data):
        ctrl = data[i] & 31 if first else data[i]
        first = False
        i += 1
        if ctrl < 32:
            out.extend(data[i:i + ctrl + 1])
            i += ctrl + 1
        else:
            length = (ctrl >> 5) - 1
            offset = (ctrl & 31) << 8
            if level == 1:
                if length == 6:
                    length += data[i]
                    i += 1
                ref = len(out) - offset - data[i] - 1
                i += 1
            else:
                if length == 6:
                    while True:
                        code = data[i]
                        i += 1
                        length += code
                        if code != 255:
                            break
                code = data[i]
                i += 1
                ref = len(out) - offset - code - 1
                if code == 255 and offset == (31 << 8):
                    far = (data[i] << 8) | data[i + 1]
                    i += 2
                    ref = len(out) - far - 8191 - 1
            if ref < 0:
                raise ValueError("FastLZ reference before the start")
            for _ in range(length + 3):
                out.append(out[ref])
                ref += 1
        if len(out) > limit:
            raise ValueError("FastLZ output too long")
    return bytes(out)


def skipz_compress(data):
    records = bytearray()
    i = 0
    n = len(data)
    while i < n:
        if data[i] == 0:
            i += 1
            continue
        start = i
        while i < n and data[i] != 0:
            i += 1
        records += struct.pack("<II", start, i - start) + data[start:i]
    body = records if len(records) < n else data
    return struct.pack("<Q", n) + bytes(body)


def skipz_decompress(data):
    total = struct.unpack_from("<Q", data, 0)[0]
    if len(data) - 8 == total:
        return bytes(data[8:])
    out = bytearray(total)
    i = 8
    while i < len(data):
        offset, length = struct.unpack_from("<II", data, i)
        i += 8
        out[offset:offset + length] = data[i:i + length]
        i += length
    return bytes(out)


def compress(kind, data):
    if kind == 1:
        return zlib.compress(data, 1)
    if kind == 2:
        return fastlz_compress(data)
    if kind == 3:
        return skipz_compress(data)
    return data


def decompress(kind, data, limit):
    if kind == 1:
        return zlib.decompress(data)
    if kind == 2:
        return fastlz_decompress(data, limit)
    if kind == 3:
        return skipz_decompress(data)
    return data


# ---- messages -------------------------------------------------------------------------------

def message(kind, fields=b"", at=4):
    body = bytearray(MSG_SIZE)
    struct.pack_into("<I", body, 0, kind)
    body[at:at + len(fields)] = fields
    return bytes(body)


def u32(msg, at):
    return struct.unpack_from("<I", msg, at)[0]


def u64(msg, at):
    return struct.unpack_from("<Q", msg, at)[0]


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "w", encoding="utf-8") if path else None

    def write(self, **record):
        if self.file:
            with self.lock:
                self.file.write(json.dumps(record) + "\n")
                self.file.flush()


def holds_data(f, offset, length):
    """Whether the file holds a non-zero byte in [offset, offset + length). Holes are skipped
    without reading them, so that a large thin disk is mapped quickly."""
    try:
        if os.lseek(f.fileno(), offset, os.SEEK_DATA) >= offset + length:
            return False
    except OSError as e:
        if e.errno == errno.ENXIO:  # nothing but a hole from offset to the end
            return False
        # no SEEK_DATA on this file system: read to know
    f.seek(offset)
    data = f.read(length)
    return data.count(0) != len(data)


def allocation_words(path, offset, chunks, chunk_bytes):
    """The allocation bitmap of chunks from offset, 32 chunks a word, lowest bit first."""
    words = [0] * ((chunks + 31) // 32)
    with open(path, "rb") as f:
        for i in range(chunks):
            if holds_data(f, offset + i * chunk_bytes, chunk_bytes):
                words[i // 32] |= 1 << (i % 32)
    return words


class Connection:
    def __init__(self, server, sock, direct):
        self.server = server
        self.sock = sock
        self.direct = direct
        self.silent = bool(server.get("silent", False))
        self.path = None
        self.ddb_path = None

    # -- I/O
    def recv_exact(self, n):
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return bytes(data)

    def send(self, data):
        if not self.silent:
            self.sock.sendall(data)

    def error(self, spec):
        text = spec.get("text", "scripted error").encode("utf-8") + b"\0"
        fields = struct.pack("<III", spec.get("class", 1), spec.get("code", 8), len(text))
        self.send(message(20, fields) + text)

    # -- files
    def local_path(self, name):
        relative = name.lstrip("/")
        if ".." in relative.split("/"):
            return None
        return os.path.join(self.server.root, relative)

    def load_ddb(self):
        try:
            with open(self.ddb_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def store_ddb(self, ddb):
        with open(self.ddb_path, "w", encoding="utf-8") as f:
            json.dump(ddb, f, sort_keys=True)

    # -- dialogue
    def run(self):
        try:
            while True:
                msg = self.recv_exact(MSG_SIZE)
                kind = u32(msg, 0)
                name = TYPES.get(kind, "UNKNOWN_%d" % kind)
                if not self.handle(kind, name, msg):
                    return
        except (Closed, OSError, ssl.SSLError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def read_data(self, kind, msg):
        """The data that follows a request, read before any answer."""
        if kind == 21:
            return self.recv_exact(u32(msg, 4))
        if kind in (29, 30, 42):
            return self.recv_exact(u32(msg, 4))
        if kind == 46 and msg[4]:
            return self.recv_exact(u32(msg, 20))
        return b""

    def handle(self, kind, name, msg):
        log = self.server.log
        if kind == 54:
            log.write(event="msg", type=name,
                      descriptors=[u32(msg, 4 + 4 * i) for i in range(65) if u32(msg, 4 + 4 * i)])
            for slot in range(65):
                descriptor = u32(msg, 4 + 4 * slot)
                if descriptor:
                    text = self.recv_exact(descriptor & 0xffff)
                    log.write(event="payload", slot=slot, text=text.decode("utf-8", "replace"))
            return True
        data = self.read_data(kind, msg)
        record = {"event": "msg", "type": name}
        if kind == 0:
            record["secret"] = msg[4:4 + SECRET_SIZE].hex()
        elif kind == 43:
            record["credential"] = msg[4:36].split(b"\0")[0].decode("utf-8", "replace")
        elif kind in (4, 51, 55):
            record["value"] = u32(msg, 4)
        elif kind == 21:
            record["name"] = data.rstrip(b"\0").decode("utf-8", "replace")
            record["is_file"] = msg[16]
            record["flags"] = u32(msg, 8)
        elif kind in (29, 30, 42):
            record["data"] = data.hex()
        elif kind == 46:
            record.update(write=msg[4], flags=struct.unpack_from("<H", msg, 6)[0],
                          compression=u32(msg, 8), offset=u64(msg, 12), wire=u32(msg, 20),
                          uncompressed=u32(msg, 24))
        elif kind == 49:
            record.update(first=u32(msg, 4), last=u32(msg, 8), chunk=u64(msg, 12),
                          offset=u64(msg, 20), chunks=u32(msg, 28))
        log.write(**record)

        if name == self.server.get("silent_after", None):
            self.silent = True
            return True
        if kind == 4:
            return False
        if self.silent or kind in NO_REPLY:
            return True
        if kind == 52:
            scripted = self.server.get("errors", {}).get(name)
            if scripted is not None:
                self.error(scripted)
                return True
            self.send(message(52))
            return AioSession(self).run()
            return True
        scripted = self.server.get("errors", {}).get(name)
        if scripted is not None and self.server.scripted_error_due(name, scripted):
            self.error(scripted)
            return True
        self.answer(kind, msg, data)
        return True

    def answer(self, kind, msg, data):
        version = self.server.version
        if kind == 0:
            secret = bytearray(self.server.reply_secret or msg[4:4 + SECRET_SIZE])
            flip = self.server.get("reply_secret_flip", None)
            if flip is not None:
                secret[flip] ^= 0x01
            self.send(message(0, bytes(secret)))
        elif kind == 33:
            self.send(message(33, b"\1" if version > 0 else b"\0", at=16))
        elif kind == 51:
            self.send(message(51, struct.pack("<I", version)))
        elif kind == 21:
            self.open(msg, data)
        elif kind == 24:
            self.path = None
            self.send(message(24))
        elif kind in (28, 29, 30, 42):
            self.ddb(kind, data)
        elif kind == 46:
            self.io(msg, data)
        elif kind == 49:
            self.asmr(msg)
        else:
            self.error({"class": 1, "code": 2, "text": "unsupported request"})

    def open(self, msg, data):
        name = data.rstrip(b"\0").decode("utf-8", "replace")
        path = self.local_path(name)
        if path is None or not os.path.isfile(path):
            self.error({"class": 1, "code": 16, "text": "file not found: %s" % name})
            return
        self.path = path
        self.ddb_path = path + ".ddb"
        size = os.path.getsize(path)
        sectors = size // 512
        fields = struct.pack("<QIIII", sectors, 0, sectors // (255 * 63), 255, 63)
        self.send(message(22, fields))

    def ddb(self, kind, data):
        if self.path is None:
            self.error({"class": 1, "code": 8, "text": "no file open"})
            return
        ddb = self.load_ddb()
        parts = data.split(b"\0")
        if kind == 28:
            raw = self.server.get("ddb_enum_raw", None)
            block = bytes.fromhex(raw) if raw is not None else b"".join(
                k.encode("utf-8") + b"\0" for k in sorted(ddb))
            self.send(message(28, struct.pack("<I", len(block))) + block)
        elif kind == 29:
            announce = self.server.get("ddb_get_announce", None)
            if announce is not None:
                self.send(message(29, struct.pack("<I", announce)))
                return
            key = parts[0].decode("utf-8", "replace")
            if key in ddb:
                value = ddb[key].encode("utf-8") + b"\0"
                self.send(message(29, struct.pack("<I", len(value))) + value)
            else:
                self.send(message(29, struct.pack("<I", 0)))
        elif kind == 30:
            key = parts[0].decode("utf-8", "replace")
            value = parts[1].decode("utf-8", "replace") if len(parts) > 1 else ""
            ddb[key] = value
            self.store_ddb(ddb)
            self.send(message(30))
        else:
            ddb.pop(parts[0].decode("utf-8", "replace"), None)
            self.store_ddb(ddb)
            self.send(message(42))

    def io(self, msg, data):
        if self.path is None:
            self.error({"class": 1, "code": 8, "text": "no file open"})
            return
        is_write = msg[4]
        kind = u32(msg, 8)
        offset = u64(msg, 12)
        length = u32(msg, 20)
        if is_write:
            plain = decompress(kind, data, u32(msg, 24))
            with open(self.path, "r+b") as f:
                f.seek(offset)
                f.write(plain)
            self.send(message(46))
            return
        with open(self.path, "rb") as f:
            f.seek(offset)
            plain = f.read(length)
        packed = compress(kind, plain)
        if kind == 0 or len(packed) >= len(plain):
            kind, packed = 0, plain
        header = bytearray(24)
        struct.pack_into("<I", header, 4, kind)
        struct.pack_into("<I", header, 16, len(packed))
        self.send(message(46) + bytes(header) + packed)

    def asmr(self, msg):
        chunk_bytes = u64(msg, 12) * 512
        offset = u64(msg, 20) * 512
        chunks = u32(msg, 28)
        override = self.server.get("asmr", {})
        words = allocation_words(self.path, offset, chunks, chunk_bytes)
        count = override.get("words", len(words))
        words = (words + [0] * count)[:count]
        fields = struct.pack("<III", override.get("chunks", chunks), override.get("encoding", 0),
                             count)
        self.send(message(49, fields, at=28) + b"".join(struct.pack("<I", w) for w in words))


# ---- AIO side -------------------------------------------------------------------------------

AIO_MAGIC = 0xA100DA7A
AIO_TYPES = {
    1: "NFC_AIO_MSG_ERROR", 2: "NFC_AIO_MSG_OPEN_SESSION", 3: "NFC_AIO_MSG_CLOSE_SESSION",
    4: "NFC_AIO_MSG_OPEN_FILE", 5: "NFC_AIO_MSG_CLOSE_FILE", 6: "NFC_AIO_MSG_CREATE",
    7: "NFC_AIO_MSG_IO", 8: "NFC_AIO_MSG_EXTENT_CHECKSUM", 9: "NFC_AIO_MSG_SOCKET_OPTIONS",
    10: "NFC_AIO_MSG_DDB_SET", 11: "NFC_AIO_MSG_DDB_GET", 12: "NFC_AIO_MSG_GET_FILE_INFO",
    13: "NFC_AIO_MSG_GET_ALLOCATED_CHUNKS", 14: "NFC_AIO_MSG_DDB_ENUM", 15: "NFC_AIO_MSG_PROGRESS",
    16: "NFC_AIO_MSG_SNAPSHOT", 17: "NFC_AIO_MSG_INJECT_ERROR", 18: "NFC_AIO_MSG_CONTROL_VESK",
    19: "NFC_AIO_MSG_ABORT_SESSION", 22: "NFC_AIO_MSG_RESOURCE_POOL",
}
# Reply body sizes.
AIO_REPLY_SIZE = {2: 16, 3: 4, 4: 60, 5: 8, 6: 33, 7: 44, 8: 21, 9: 12, 10: 16, 11: 16, 12: 36,
                  13: 48, 14: 12, 16: 37, 18: 22, 22: 4}


def frame(kind, op, body=b"", trailing=b""):
    return struct.pack("<IIII", AIO_MAGIC, kind, len(body), op) + bytes(body) + bytes(trailing)


def body_of(kind):
    return bytearray(AIO_REPLY_SIZE.get(kind, 0))


class AioSession:
    """One AIO stretch of a connection, from the session open to CLOSE_SESSION."""

    def __init__(self, conn):
        self.conn = conn
        self.server = conn.server
        self.files = {}
        self.next_handle = int(self.server.get("aio_handle_base", 1))
        self.acks = []
        self.injected = set()
        self.gated = False
        self.gathered = False

    def send(self, data):
        self.conn.sock.sendall(data)

    def trailing_length(self, kind, b):
        if kind == 4:
            return u32(b, 0) + u32(b, 4)
        if kind == 6:
            return u32(b, 28)
        if kind == 7:
            return 0 if u32(b, 8) & 3 else u32(b, 36)
        if kind == 8:
            return u32(b, 16)
        if kind in (10,):
            return u32(b, 8) + u32(b, 12)
        if kind == 11:
            return u32(b, 8)
        if kind == 12:
            return u32(b, 8)
        if kind == 16:
            return u32(b, 20) + u32(b, 24) + u32(b, 28) + u32(b, 32)
        if kind == 17:
            return u32(b, 12) + u32(b, 16)
        if kind == 18:
            return u32(b, 5) + u32(b, 13)
        return 0

    def read_frame(self):
        """The next frame as (kind, op, body, data, type name), logged; None for a bad magic."""
        header = self.conn.recv_exact(16)
        magic, kind, size, op = struct.unpack("<IIII", header)
        if magic != AIO_MAGIC:
            self.server.log.write(event="frame", type="BAD_MAGIC", op=op, body="", trailing=0)
            return None
        b = self.conn.recv_exact(size)
        data = self.conn.recv_exact(self.trailing_length(kind, b))
        name = AIO_TYPES.get(kind, "NFC_AIO_MSG_%d" % kind)
        record = {"event": "frame", "type": name, "op": op, "body": b.hex(),
                  "trailing": len(data)}
        if kind == 7:
            record.update(handle=u64(b, 0), flags=u32(b, 8), compression=u32(b, 12),
                          offset=u64(b, 16), total=u32(b, 24), chunk_offset=u32(b, 28),
                          chunk_length=u32(b, 32), data_length=u32(b, 36))
        self.server.log.write(**record)
        return kind, op, b, data, name

    def run(self):
        """Serves frames; True when the client closed the AIO session (classic again)."""
        queued = []
        while True:
            got = queued.pop(0) if queued else self.read_frame()
            if got is None:
                return False
            kind, op, b, data, name = got
            if name == self.server.get("aio_drop_on", None):
                self.conn.sock.shutdown(socket.SHUT_RDWR)
                return False
            if kind in (15, 17) or name in self.server.get("aio_silent", []):
                continue
            self.wait_at_gate(name)
            queued += self.gather(name)
            inject = self.injection(name)
            if inject is not None and inject.get("instead"):
                self.send(bytes.fromhex(inject["hex"]))
                continue
            progress = self.server.get("aio_progress", None)
            if progress is not None and progress.get("on") == name:
                self.send(frame(15, 0, struct.pack("<IQQ", op, progress.get("value1", 1),
                                                   progress.get("value2", 2))))
            scripted = self.server.get("aio_errors", {}).get(name)
            if scripted is not None:
                text = scripted.get("text", "scripted error").encode("utf-8")
                self.send(frame(1, op, struct.pack("<IQI", scripted.get("code", 8),
                                                   scripted.get("detail", 0), len(text)), text))
                if kind == 4:
                    self.send(frame(kind, op, body_of(kind)))
                else:
                    self.answer(kind, op, b, data)
            else:
                if kind == 3:
                    self.flush_acks()
                    self.send(frame(3, op, body_of(3)))
                    return True
                self.answer(kind, op, b, data)
            if inject is not None:
                self.send(bytes.fromhex(inject["hex"]))

    def wait_at_gate(self, name):
        gate = self.server.get("aio_gate", None)
        if gate is None or self.gated or gate.get("on") != name:
            return
        self.gated = True
        path = self.conn.local_path(gate["file"])
        deadline = time.monotonic() + 30
        while path is not None and not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)

    def gather(self, name):
        """With aio_gather on name: the frames that came before the first one's answer."""
        spec = self.server.get("aio_gather", None)
        if spec is None or self.gathered or spec.get("on") != name:
            return []
        self.gathered = True
        frames, count = [], 1
        deadline = time.monotonic() + spec.get("seconds", 10)
        while count < spec.get("count", 2) and self.frame_arrives(deadline):
            got = self.read_frame()
            frames.append(got)
            if got is None:
                break
            count += got[4] == name
        self.server.log.write(event="gather", type=name, count=count)
        return frames

    def frame_arrives(self, deadline):
        sock = self.conn.sock
        if isinstance(sock, ssl.SSLSocket) and sock.pending():
            return True
        remaining = deadline - time.monotonic()
        return remaining > 0 and bool(select.select([sock], [], [], remaining)[0])

    def injection(self, name):
        for i, spec in enumerate(self.server.get("aio_inject", [])):
            if spec.get("after") == name and i not in self.injected:
                self.injected.add(i)
                return spec
        return None

    def flush_acks(self):
        if self.acks:
            reply = body_of(7)
            struct.pack_into("<I", reply, 40, self.acks[-1])
            self.send(frame(7, self.acks[0], reply))
            self.acks = []

    def answer(self, kind, op, b, data):
        reply = body_of(kind)
        trailing = b""
        if kind == 4:
            self.open_file(op, b, data)
            return
        if kind == 5:
            self.files.pop(u64(b, 0), None)
        elif kind == 7:
            self.io(op, b, data)
            return
        elif kind == 8 and u32(b, 12) & 1:
            trailing = bytes(16 * u32(b, 8))
        elif kind == 9:
            reply[0:12] = self.socket_options(b)
        elif kind in (10, 11, 14):
            trailing = self.ddb(kind, b, data, reply)
        elif kind == 13:
            trailing = self.chunks(b, reply)
        elif kind == 18:
            struct.pack_into("<I", reply, 0, u32(b, 0))
        elif kind == 22:
            struct.pack_into("<I", reply, 0, u32(b, 0))
        self.send(frame(kind, op, reply, trailing))

    def error(self, op, code, text):
        text = text.encode("utf-8")
        self.send(frame(1, op, struct.pack("<IQI", code, 0, len(text)), text))

    def open_file(self, op, b, data):
        name = data[:u32(b, 0)].decode("utf-8", "replace")
        path = self.conn.local_path(name)
        reply = body_of(4)
        if path is None or not os.path.isfile(path):
            self.error(op, 16, "file not found: %s" % name)
            self.send(frame(4, op, reply))
            return
        handle = self.next_handle
        self.next_handle += 1
        self.files[handle] = path
        size = os.path.getsize(path)
        sectors = size // 512
        struct.pack_into("<QII", reply, 8, handle, u32(b, 16), self.server.get("aio_open_flags", 0))
        struct.pack_into("<QIIII", reply, 28, size, 512, sectors // (255 * 63), 255, 63)
        self.send(frame(4, op, reply))

    def io(self, op, b, data):
        path = self.files.get(u64(b, 0))
        flags, kind, offset = u32(b, 8), u32(b, 12), u64(b, 16)
        total, chunk_offset, chunk_length = u32(b, 24), u32(b, 28), u32(b, 32)
        if path is None:
            self.error(op, 2, "no such file")
            self.send(frame(7, op, body_of(7)))
            return
        if flags & 2:
            self.send(frame(7, op, body_of(7)))
            return
        if flags & 1:
            with open(path, "rb") as f:
                f.seek(offset)
                plain = f.read(total)
            plain += bytes(total - len(plain))
            step = int(self.server.get("aio_chunk", 65536))
            for at in range(0, max(total, 1), step):
                piece = plain[at:at + step]
                packed = compress(kind, piece) if kind else piece
                used = kind
                if not kind or len(packed) >= len(piece):
                    packed, used = piece, 0
                reply = body_of(7)
                struct.pack_into("<IIQIIII", reply, 8, 1, used, offset, total, at, len(piece),
                                 len(packed))
                self.send(frame(7, op, reply, packed))
            return
        plain = decompress(kind, data, chunk_length) if kind else data
        with open(path, "r+b") as f:
            f.seek(offset + chunk_offset)
            f.write(plain)
        if chunk_offset + chunk_length < total:
            return
        batch = int(self.server.get("aio_ack_batch", 0))
        if batch:
            self.acks.append(op)
            if len(self.acks) >= batch:
                self.flush_acks()
            return
        reply = body_of(7)
        struct.pack_into("<I", reply, 40, op)
        self.send(frame(7, op, reply))

    def socket_options(self, b):
        sock = self.conn.sock
        rcv, snd, nagle = struct.unpack_from("<iii", b, 0)
        if rcv > 0:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcv)
        if snd > 0:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, snd)
        if nagle in (1, 2):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1 if nagle == 1 else 0)
        mode = 1 if sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) else 2
        return struct.pack("<III", sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF),
                           sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF), mode)

    def ddb(self, kind, b, data, reply):
        path = self.files.get(u64(b, 0))
        self.conn.ddb_path = (path or os.path.join(self.server.root, "none")) + ".ddb"
        ddb = self.conn.load_ddb()
        key_length = u32(b, 8)
        key = data[:key_length].decode("utf-8", "replace")
        if kind == 10:
            ddb[key] = data[key_length:].decode("utf-8", "replace")
            self.conn.store_ddb(ddb)
            return b""
        if kind == 11:
            value = ddb.get(key)
            if value is None:
                return b""
            value = value.encode("utf-8")
            struct.pack_into("<I", reply, 12, len(value))
            return value
        block = b"".join(k.encode("utf-8") + b"\0" for k in sorted(ddb))
        struct.pack_into("<I", reply, 8, len(block))
        return block

    def chunks(self, b, reply):
        path = self.files.get(u64(b, 0))
        chunk_bytes, offset, count = u64(b, 16), u64(b, 24), u64(b, 32)
        words = allocation_words(path, offset, count, chunk_bytes)
        struct.pack_into("<I", reply, 32, count)
        struct.pack_into("<II", reply, 40, 0, len(words))
        return b"".join(struct.pack("<I", w) for w in words)


class Server:
    def __init__(self, args):
        self.script = json.load(open(args.script, encoding="utf-8")) if args.script else {}
        self.log = Log(args.log)
        self.version = args.version
        self.root = os.path.abspath(args.root)
        self.reply_secret = bytes.fromhex(args.reply_secret) if args.reply_secret else None
        self.script.setdefault("aio_chunk", args.aio_chunk)
        self.counts_lock = threading.Lock()
        self.counts = {}   # message type name -> requests of that type with a scripted error
        for name, spec in self.script.get("errors", {}).items():
            count = spec.get("count")
            if count is not None and (isinstance(count, bool) or not isinstance(count, int) or
                                      count < 1):
                raise SystemExit("nfcserver: errors.%s.count must be an integer of at least 1"
                                 % name)

    def get(self, key, default):
        return self.script.get(key, default)

    def scripted_error_due(self, name, spec):
        """Whether this request of a type with a scripted error gets it."""
        with self.counts_lock:
            self.counts[name] = self.counts.get(name, 0) + 1
            seen = self.counts[name]
        return spec.get("count") is None or spec["count"] == seen

    def serve_direct(self, sock):
        Connection(self, sock, True).run()


def accept_loop(listener, handler):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def authd_daemon(args, server):
    """authdsim's daemon whose hand-over of an NFC service runs this NFC server."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import authdsim

    if args.scramble_header is None:
        args.scramble_header = authdsim.KEY_HEADER

    class NfcDaemon(authdsim.Daemon):
        def serve_tcp(self, sock):
            self.log.write(event="connect")
            super().serve_tcp(sock)

        def hand_over(self, channel, service):
            self.log.write(event="handover", service=service)
            channel.drop_tls()
            sock = channel.sock
            if service.endswith("ssl"):
                sock = self.context.wrap_socket(sock, server_side=True)
            Connection(server, sock, False).run()

    return NfcDaemon(args)


def main(argv=None):
    p = argparse.ArgumentParser(prog="nfcserver", description=__doc__.strip().splitlines()[0])
    p.add_argument("--version", type=int, default=9, help="NFC protocol version served")
    p.add_argument("--root", default=".", help="directory the opened paths are taken under")
    p.add_argument("--script", help="JSON script")
    p.add_argument("--log", help="JSON-lines log of the NFC messages received")
    p.add_argument("--reply-secret", help="hex secret of the handshake reply")
    p.add_argument("--authd", action="store_true", help="run behind the authentication daemon")
    p.add_argument("--cert", help="PEM certificate (daemon mode)")
    p.add_argument("--key", help="PEM private key (daemon mode)")
    p.add_argument("--authd-log", help="log of the daemon's line dialogue")
    p.add_argument("--authd-script", help="JSON script of the daemon (authdsim.py)")
    p.add_argument("--aio-chunk", type=int, default=65536, help="bytes of each AIO read reply chunk")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    server = Server(args)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    if args.authd:
        import types
        daemon_args = types.SimpleNamespace(
            script=args.authd_script, log=args.authd_log, cert=args.cert, key=args.key,
            scramble_header=None)
        daemon = authd_daemon(daemon_args, server)
        daemon.port = listener.getsockname()[1]
        handler = daemon.serve_tcp
    else:
        handler = server.serve_direct
    threading.Thread(target=accept_loop, args=(listener, handler), daemon=True).start()
    print("LISTENING %d" % listener.getsockname()[1], flush=True)
    while sys.stdin.buffer.read(4096):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

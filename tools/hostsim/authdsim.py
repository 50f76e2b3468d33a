#!/usr/bin/env python3
"""authdsim: the host authentication daemon's side of its line protocol, for tests.

Python 3 standard library only, written apart from the C++ client (it shares no code with it;
the one shared setting, the "XPAS " scrambler key, is read from lib/connect/authdScrambleKey.h).

Start-up contract (tools/testsupport/server_process.h): listens on 127.0.0.1 on a free port,
prints "LISTENING <port>" when ready, and exits when its standard input reaches end of file.

TCP dialogue (each line ends with CR LF):
    greeting (220 ...)            TLS starts on the same socket when the greeting names "SSL"
    USER u -> 331, PASS p | XPAS s -> 230 | 530
    TOKENKEY t -> 230 | 530       t handed out by "tlocalconnect", good once
    SESSION t                     no reply
    BANNER -> 220 banner
    THUMBPRINT n -> 200 <SHA-1>, THUMBPRINT_SHA2 n -> 200 <SHA-256> of the certificate
    GLOBAL name | CONNECT_QELA name | PROXY name | CONNECT_NOSTART path name[,id:n]
        -> "200 Connect <name>": the socket is handed over. Both sides drop their TLS session
        without a close_notify (the client's context shuts down quietly), then, with
        after_connect "tls-echo" (the default), the daemon starts a new TLS server session on
        the plain socket with the same certificate, reads one line and answers "echo: <line>";
        with after_connect "splice" it connects to 127.0.0.1:<--splice-port> (a real NFC server
        with the same certificate, such as nfc_aio_server) and passes the bytes both ways
        unchanged until either side ends, so the client's NFC session runs with that server.
    anything else -> 500

Local rendezvous (--pipe PATH, a Unix-domain SOCK_SEQPACKET socket, one packet a message):
    localconnect      -> "LOCALCONNECT <port>"
    tlocalconnect     -> "TLOCALCONNECT <port> <token>"
    openvmautomation <pid> <arg> <path>
                      -> "VMAUTOMATION " + 4-byte big-endian 628 + 628-byte socket record, with
                         one end of a new socket pair passed by SCM_RIGHTS; the daemon writes
                         "VMAUTOMATION READY <arg> <path>\\n" on its end
    startservice tag  -> "OK" for a known tag, else "ERROR Unknown service tag"

Script (--script FILE, JSON object; every key optional):
    greeting, banner        reply texts ("\\n" separates lines)
    silent                  true: accept and never say anything
    silent_after            a command word after which nothing more is answered
    close_after             a command word after which the daemon closes the connection
    users                   {"name": "password"}        default {"alice": "secret"}
    tickets                 ["ticket"]                  default ["ticket-1"]
    services                [names]                     default: the NFC services and "echo"
    configs                 [paths] for CONNECT_NOSTART default ["/vm/a/a.cfg"]
    start_tags              [tags] for startservice     default ["svc"]
    thumbprint              text sent instead of the certificate's thumbprint
    replies                 {"COMMAND": text or {"raw": bytes as text}}; a text beginning
                            with "200 Connect " also hands the socket over
    pipe_replies            {"localconnect" | "tlocalconnect" | "startservice": text or
                            {"raw": ...}; "openvmautomation": {"raw": ...} or any of
                            {"length": n, "record_bytes": n, "pass_fd": bool, "family": n}}
    after_connect           "tls-echo" (default; "splice" with --splice-port) or "close"
    splice_drop_after       with "splice": the bytes passed on to the client after which the
                            daemon shuts both sockets, as a host that drops the connection

Log (--log FILE): one JSON object a line, written before the answer goes out:
    {"event": "line", "transport": "tcp", "tls": bool, "text": ...}
    {"event": "pipe", "text": ...}, {"event": "handover", "service": ...},
    {"event": "login", "user": ..., "scrambled": bool, "ok": bool},
    {"event": "echo", "text": ...},
    {"event": "splice", "port": ..., "toClient": bytes, "toServer": bytes, "dropped": bool}
        (written when a spliced connection ends)
"""

import argparse
import array
import base64
import hashlib
import json
import os
import re
import secrets
import socket
import ssl
import struct
import sys
import threading

DEFAULT_GREETING = ("220 Tarnex Authentication Daemon Version 1.10 SSL NFCSSL supported/t "
                    "SHA256 supported PlixDisplayProtocol: VNC")
DEFAULT_SERVICES = ["nfc", "nfcssl", "ha-nfc", "ha-nfcssl", "qela-nfc", "qela-nfcssl", "echo"]
SOCKET_RECORD_SIZE = 628
HERE = os.path.dirname(os.path.abspath(__file__))
KEY_HEADER = os.path.join(HERE, "..", "..", "lib", "connect", "authdScrambleKey.h")


class Closed(Exception):
    pass


def read_scramble_setting(path):
    text = open(path, encoding="utf-8").read()
    key = re.search(r'CNX_AUTHD_SCRAMBLE_KEY\[\] = "([^"\\]*)";', text)
    addend = re.search(r"CNX_AUTHD_SCRAMBLE_ADDEND = (0x[0-9a-fA-F]+|[0-9]+);", text)
    if not key or not addend:
        raise ValueError("no scrambler setting in %s" % path)
    return key.group(1).encode("latin-1"), int(addend.group(1), 0)


def descramble(text, key, addend):
    try:
        data = bytearray(base64.b64decode(text.encode("ascii"), validate=True))
    except (ValueError, UnicodeEncodeError):
        return None
    for i in range(len(data)):
        data[i] ^= (key[i % len(key)] + addend) & 0xFF
    return bytes(data).rstrip(b"\0").decode("utf-8", "replace")


def thumbprint(der, name):
    return ":".join("%02X" % b for b in hashlib.new(name, der).digest())


def reply_bytes(value):
    """A scripted reply: text lines each ended with CR LF, or raw bytes."""
    if isinstance(value, dict):
        return value.get("raw", "").encode("latin-1")
    return b"".join(line.encode("utf-8") + b"\r\n" for line in value.split("\n"))


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "w", encoding="utf-8") if path else None

    def write(self, **record):
        if self.file:
            with self.lock:
                self.file.write(json.dumps(record) + "\n")
                self.file.flush()


class Channel:
    """A socket read and written plain or through TLS over memory BIOs.

    TLS records are fed one at a time, so that nothing after the last request is taken off
    the socket: the bytes that follow the hand-over belong to the next owner of the socket.
    """

    def __init__(self, sock):
        self.sock = sock
        self.tls = None
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.buffer = b""

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def feed_record(self):
        header = self.recv_exact(5)
        length = struct.unpack(">H", header[3:5])[0]
        self.incoming.write(header + self.recv_exact(length))

    def start_tls(self, context):
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                self.feed_record()

    def send(self, data):
        if self.tls:
            self.tls.write(data)
            self.flush()
        else:
            self.sock.sendall(data)

    def readline(self):
        """One line without CR LF; raises Closed at the end."""
        while b"\n" not in self.buffer:
            if self.tls:
                try:
                    data = self.tls.read(4096)
                    if not data:
                        raise Closed()
                    self.buffer += data
                except ssl.SSLWantReadError:
                    self.flush()
                    self.feed_record()
                except ssl.SSLZeroReturnError:
                    raise Closed()
            else:
                byte = self.sock.recv(1)
                if not byte:
                    raise Closed()
                self.buffer += byte
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def drop_tls(self):
        """Leaves TLS without a close_notify; the socket is plain afterwards."""
        self.tls = None


class Daemon:
    def __init__(self, args):
        self.script = json.load(open(args.script, encoding="utf-8")) if args.script else {}
        self.log = Log(args.log)
        self.key, self.addend = read_scramble_setting(args.scramble_header)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(args.cert, args.key)
        der = ssl.PEM_cert_to_DER_cert(open(args.cert, encoding="ascii").read())
        self.sha1 = thumbprint(der, "sha1")
        self.sha256 = thumbprint(der, "sha256")
        self.tokens = set()
        self.lock = threading.Lock()
        self.port = 0
        self.splice_port = getattr(args, "splice_port", 0)

    def get(self, key, default):
        return self.script.get(key, default)

    # ---- TCP dialogue -------------------------------------------------------------------

    def serve_tcp(self, sock):
        try:
            self.dialogue(sock)
        except (Closed, OSError, ssl.SSLError):
            pass
        finally:
            sock.close()

    def wait_for_close(self, sock):
        while sock.recv(4096):
            pass

    def dialogue(self, sock):
        if self.get("silent", False):
            self.wait_for_close(sock)
            return
        channel = Channel(sock)
        greeting = self.get("greeting", DEFAULT_GREETING)
        channel.send(reply_bytes(greeting))
        if "SSL" in greeting:
            channel.start_tls(self.context)
        state = {"user": None, "logged": False, "ticket": None}
        while True:
            line = channel.readline()
            self.log.write(event="line", transport="tcp", tls=channel.tls is not None, text=line)
            word, _, arg = line.partition(" ")
            if word == self.get("silent_after", None):
                self.wait_for_close(sock)
                return
            if word == self.get("close_after", None):
                return
            replies = self.get("replies", {})
            if word in replies:
                reply = replies[word]
                if isinstance(reply, str) and reply.startswith("230"):
                    state["logged"] = True
                channel.send(reply_bytes(reply))
                if isinstance(reply, str) and reply.startswith("200 Connect "):
                    self.hand_over(channel, word)
                    return
                continue
            answer, service = self.answer(state, word, arg)
            if answer is None:
                continue
            channel.send(reply_bytes(answer))
            if service is not None:
                self.hand_over(channel, service)
                return

    def check_password(self, state, given, scrambled):
        users = self.get("users", {"alice": "secret"})
        password = descramble(given, self.key, self.addend) if scrambled else given
        ok = state["user"] in users and users[state["user"]] == password
        state["logged"] = ok
        self.log.write(event="login", user=state["user"], scrambled=scrambled, ok=ok)
        return "230 User %s logged in." % state["user"] if ok else "530 Login incorrect."

    def answer(self, state, word, arg):
        """(reply text or None, service name when the socket is to be handed over)."""
        if word == "USER":
            state["user"] = arg
            return "331 Password required for %s." % arg, None
        if word in ("PASS", "XPAS"):
            return self.check_password(state, arg, word == "XPAS"), None
        if word == "TOKENKEY":
            with self.lock:
                ok = arg in self.tokens
                self.tokens.discard(arg)
            state["logged"] = ok
            return ("230 Token accepted." if ok else "530 Token refused."), None
        if word == "SESSION":
            state["ticket"] = arg
            return None, None
        if word == "BANNER":
            return self.get("banner", self.get("greeting", DEFAULT_GREETING)), None
        if word in ("THUMBPRINT", "THUMBPRINT_SHA2"):
            value = self.get("thumbprint", self.sha256 if word == "THUMBPRINT_SHA2" else self.sha1)
            return "200 " + value, None
        if word in ("GLOBAL", "CONNECT_QELA", "PROXY", "CONNECT_NOSTART"):
            return self.service(state, word, arg)
        return "500 Unknown command '%s'." % word, None

    def service(self, state, word, arg):
        allowed = state["logged"] or (word == "PROXY" and
                                      state["ticket"] in self.get("tickets", ["ticket-1"]))
        name = arg
        if word == "CONNECT_NOSTART":
            path, _, name = arg.rpartition(" ")
            name = name.split(",id:")[0]
            if allowed and path not in self.get("configs", ["/vm/a/a.cfg"]):
                return "553 Config file %s not found." % path, None
        if not allowed:
            return "550 Not logged in.", None
        if name not in self.get("services", DEFAULT_SERVICES):
            return "550 Unknown service %s." % name, None
        return "200 Connect %s" % name, name

    def hand_over(self, channel, service):
        self.log.write(event="handover", service=service)
        channel.drop_tls()
        after = self.get("after_connect", "splice" if self.splice_port else "tls-echo")
        if after == "splice" and self.splice_port:
            self.splice(channel.sock)
            return
        if after != "tls-echo":
            return
        with self.context.wrap_socket(channel.sock, server_side=True) as tls:
            line = b""
            while not line.endswith(b"\n"):
                chunk = tls.recv(1)
                if not chunk:
                    return
                line += chunk
            text = line.decode("utf-8", "replace").rstrip("\r\n")
            self.log.write(event="echo", text=text)
            tls.sendall(("echo: %s\n" % text).encode("utf-8"))
            tls.recv(1)  # until the client goes

    def splice(self, client):
        """Passes the handed-over socket's bytes to and from the NFC server's port."""
        try:
            server = socket.create_connection(("127.0.0.1", self.splice_port), timeout=10)
        except OSError:
            return
        server.settimeout(None)
        # The relay passes on small requests and answers one at a time: without no-delay each
        # side's Nagle waits for the other's delayed acknowledgement on every request.
        for s in (client, server):
            no_delay(s)
        limit = self.get("splice_drop_after", None)
        counts = {"toClient": 0, "toServer": 0, "dropped": False}

        def pump(src, dst, key, limit):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if limit is not None and counts[key] + len(data) >= limit:
                        dst.sendall(data[:limit - counts[key]])
                        counts[key] = limit
                        counts["dropped"] = True
                        for s in (client, server):
                            s.shutdown(socket.SHUT_RDWR)
                        return
                    dst.sendall(data)
                    counts[key] += len(data)
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                for s in (client, server):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        up = threading.Thread(target=pump, args=(client, server, "toServer", None), daemon=True)
        up.start()
        pump(server, client, "toClient", limit)
        up.join()
        server.close()
        self.log.write(event="splice", port=self.splice_port, **counts)

    # ---- local rendezvous ---------------------------------------------------------------

    def serve_pipe(self, conn):
        try:
            request = conn.recv(4096).decode("utf-8", "replace")
            self.log.write(event="pipe", text=request)
            word = request.split(" ")[0]
            scripted = self.get("pipe_replies", {}).get(word)
            if word == "openvmautomation":
                self.vm_automation(conn, request, scripted)
            elif scripted is not None:
                conn.send(reply_bytes(scripted) if isinstance(scripted, dict)
                          else scripted.encode("utf-8"))
            else:
                conn.send(self.pipe_answer(word, request).encode("utf-8"))
        except OSError:
            pass
        finally:
            conn.close()

    def pipe_answer(self, word, request):
        if word == "localconnect":
            return "LOCALCONNECT %d" % self.port
        if word == "tlocalconnect":
            token = self.get("token", secrets.token_hex(12))
            with self.lock:
                self.tokens.add(token)
            return "TLOCALCONNECT %d %s" % (self.port, token)
        if word == "startservice":
            tag = request.partition(" ")[2]
            return "OK" if tag in self.get("start_tags", ["svc"]) else "ERROR Unknown service tag"
        return "ERROR Unknown request"

    def vm_automation(self, conn, request, scripted):
        scripted = scripted or {}
        if "raw" in scripted:
            conn.send(reply_bytes(scripted))
            return
        parts = request.split(" ", 3)
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        record = bytearray(SOCKET_RECORD_SIZE)
        struct.pack_into("<iii", record, 76, scripted.get("family", 1), 0, 0)
        struct.pack_into("<ii", record, 88, socket.SOCK_STREAM, 0)
        length = scripted.get("length", SOCKET_RECORD_SIZE)
        body = bytes(record[:scripted.get("record_bytes", SOCKET_RECORD_SIZE)])
        message = b"VMAUTOMATION " + struct.pack(">I", length) + body
        fds = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [theirs.fileno()]))]
        conn.sendmsg([message], fds if scripted.get("pass_fd", True) else [])
        theirs.close()
        arg = parts[2] if len(parts) > 2 else ""
        path = parts[3] if len(parts) > 3 else ""
        mine.sendall(("VMAUTOMATION READY %s %s\n" % (arg, path)).encode("utf-8"))
        threading.Thread(target=self.drain, args=(mine,), daemon=True).start()

    def drain(self, sock):
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass
        sock.close()


def no_delay(sock):
    """Sends small writes at once; a socket that is not TCP (a socket pair) is left as it is."""
    if sock.family in (socket.AF_INET, socket.AF_INET6):
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass


def accept_loop(listener, handler):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def main(argv=None):
    p = argparse.ArgumentParser(prog="authdsim", description=__doc__.strip().splitlines()[0])
    p.add_argument("--cert", required=True, help="PEM certificate of the daemon")
    p.add_argument("--key", required=True, help="PEM private key of the daemon")
    p.add_argument("--pipe", help="path of the local rendezvous socket")
    p.add_argument("--script", help="JSON script of replies")
    p.add_argument("--log", help="JSON-lines log of what the daemon received")
    p.add_argument("--splice-port", type=int, default=0,
                   help="after a hand-over, pass the socket on to this port of 127.0.0.1")
    p.add_argument("--scramble-header", default=KEY_HEADER,
                   help="header holding the XPAS scrambler setting")
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    daemon = Daemon(args)

    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", 0))
    tcp.listen(16)
    daemon.port = tcp.getsockname()[1]
    threading.Thread(target=accept_loop, args=(tcp, daemon.serve_tcp), daemon=True).start()
    if args.pipe:
        if os.path.exists(args.pipe):
            os.unlink(args.pipe)
        pipe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        pipe.bind(args.pipe)
        pipe.listen(16)
        threading.Thread(target=accept_loop, args=(pipe, daemon.serve_pipe), daemon=True).start()

    print("LISTENING %d" % daemon.port, flush=True)
    while sys.stdin.buffer.read(4096):
        pass
    if args.pipe and os.path.exists(args.pipe):
        os.unlink(args.pipe)
    return 0


if __name__ == "__main__":
    sys.exit(main())

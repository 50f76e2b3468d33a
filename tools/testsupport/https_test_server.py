#!/usr/bin/env python3
"""HTTPS peer for the HTTP client tests: Python standard library only.

Start-up contract shared with tools/testsupport/server_process.cpp: the server listens on
loopback on a free port, then prints one line "LISTENING <port>" (followed by " ipv6" when it also
listens on ::1 with the same port) on standard output and prints nothing more there; it exits when
its standard input reaches end of file, so it never outlives the test that started it.

Every request is appended to the log file as one line of tab-separated fields:
    method, path, Cookie header, body length, SHA-256 of the body (hex), peer "address:port"
written before the response goes out, so a client that has its response finds its line there.

Paths:
    GET  /set-cookie/<name>/<value>  200 with "Set-Cookie: <name>=<value>; Path=/"
    GET  /status/<code>              that status code with its usual reason
    GET  /bytes/<n>                  n bytes, byte i being i % 251
    PUT  /store/<key>                keeps the body; 200 "stored <length>"
    GET  /store/<key>                the kept body, or 404 Not Found
    POST <any>                       echoes the body
    GET  /raw/truncated              announces 100 bytes, sends 5, closes
    GET  /raw/bad-status             a status line that is no HTTP status line
    GET  /raw/bad-code               "HTTP/1.1 2x0 OK"
    GET  /raw/no-response            closes without a byte
    GET  /raw/silent                 sends nothing and waits until the client closes
    GET  /raw/trickle/<ms>           a status line announcing 1000 bytes, then one byte every <ms>
    GET  /raw/unsized/<n>            n bytes without Content-Length, ended by closing
    GET  <anything else>             200 "hello <path>"
"""

import argparse
import hashlib
import http.server
import socket
import ssl
import sys
import threading
import time

STORE = {}
LOCK = threading.Lock()
LOG = None

RAW = {
    "/raw/truncated": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
    "/raw/bad-status": b"HTXP/1.1 two hundred\r\n\r\n",
    "/raw/bad-code": b"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
    "/raw/no-response": b"",
}


def clean(text):
    return "".join("?" if c in "\t\r\n" else c for c in text)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out as separate writes

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self, body):
        fields = [
            self.command,
            clean(self.path),
            clean(self.headers.get("Cookie", "")),
            str(len(body)),
            hashlib.sha256(body).hexdigest(),
            "%s:%s" % (self.client_address[0], self.client_address[1]),
        ]
        with LOCK:
            LOG.write("\t".join(fields) + "\n")
            LOG.flush()

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record(b"")
        path = self.path
        if path in RAW:
            self.wfile.write(RAW[path])
            self.wfile.flush()
            self.close_connection = True
            return
        parts = path.split("/")
        if path == "/raw/silent":
            self.rfile.read(1)
            self.close_connection = True
            return
        if path.startswith("/raw/trickle/") and len(parts) == 4 and parts[3].isdigit():
            self.close_connection = True
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
                for _ in range(1000):
                    time.sleep(int(parts[3]) / 1000.0)
                    self.wfile.write(b"x")
            except OSError:
                pass
            return
        if path.startswith("/raw/unsized/") and len(parts) == 4 and parts[3].isdigit():
            self.close_connection = True
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                left = int(parts[3])
                while left > 0:
                    piece = min(left, 65536)
                    self.wfile.write(b"u" * piece)
                    left -= piece
            except OSError:
                pass
            return
        if path.startswith("/set-cookie/") and len(parts) == 4:
            self.reply(200, b"cookie set", [("Set-Cookie", "%s=%s; Path=/" % (parts[2], parts[3]))])
        elif path.startswith("/status/") and len(parts) == 3 and parts[2].isdigit():
            self.reply(int(parts[2]), b"status " + parts[2].encode())
        elif path.startswith("/bytes/") and len(parts) == 3 and parts[2].isdigit():
            self.reply(200, bytes(i % 251 for i in range(int(parts[2]))))
        elif path.startswith("/store/"):
            with LOCK:
                body = STORE.get(path)
            if body is None:
                self.reply(404, b"no such file")
            else:
                self.reply(200, body)
        else:
            self.reply(200, b"hello " + path.encode())

    def do_PUT(self):
        body = self.read_body()
        self.record(body)
        if self.path.startswith("/store/"):
            with LOCK:
                STORE[self.path] = body
            self.reply(200, b"stored %d" % len(body))
        else:
            self.reply(404, b"not a store path")

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        self.reply(200, body, [("Content-Type", self.headers.get("Content-Type", "application/octet-stream"))])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are what the tests provoke


class Server6(Server):
    address_family = socket.AF_INET6


def bind_both():
    """127.0.0.1 on a free port and ::1 on the same port, when the machine has IPv6."""
    for _ in range(50):
        server4 = Server(("127.0.0.1", 0), Handler)
        port = server4.server_address[1]
        try:
            server6 = Server6(("::1", port), Handler)
        except OSError:
            server4.server_close()
            continue
        return server4, server6, port
    server4 = Server(("127.0.0.1", 0), Handler)
    return server4, None, server4.server_address[1]


def main():
    global LOG
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    LOG = open(args.log, "a", encoding="utf-8")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    servers = [s for s in bind_both()[:2] if s is not None]
    for s in servers:
        s.socket = context.wrap_socket(s.socket, server_side=True, do_handshake_on_connect=False)
        threading.Thread(target=s.serve_forever, daemon=True).start()
    port = servers[0].server_address[1]
    sys.stdout.write("LISTENING %d%s\n" % (port, " ipv6" if len(servers) == 2 else ""))
    sys.stdout.flush()
    sys.stdin.buffer.read()  # end of file: the test is gone


if __name__ == "__main__":
    main()

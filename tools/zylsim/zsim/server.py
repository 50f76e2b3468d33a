"""HTTPS front of the simulator: routes requests to SOAP, version documents, the datastore
file interface and the control interface, and applies the scripted rules."""

import json
import socket
import ssl
import sys
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import folder, soap
from .control import ControlError
from .lookup import CEIP_STATE_PATH
from .service import ENDPOINTS, LOGGED_ARGUMENTS, VERSIONS_DOCUMENT, RequestContext
from .sessions import cookie_value
from .soap import SoapFault

SOAP_BODY_LIMIT = 16 << 20
FILE_BODY_LIMIT = 256 << 20
CONTROL_BODY_LIMIT = 1 << 20
HANDSHAKE_TIMEOUT = 30
IDLE_TIMEOUT = 120
CONTROL_PREFIX = "/_control/"


class _HttpError(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def make_tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


class SimServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, sim, tls_context):
        self.sim = sim
        self.tls_context = tls_context
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a slow or broken
        # client cannot hold up the accepting loop.
        request.settimeout(HANDSHAKE_TIMEOUT)
        # Replies go out as header and body writes; without this, Nagle's algorithm and the
        # peer's delayed acknowledgement hold every reply back by tens of milliseconds.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        if isinstance(exc, (OSError, ssl.SSLError)):
            return      # the peer went away; nothing to tell
        super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT

    def version_string(self):
        return "zylsim/1.0"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    # -- plumbing -------------------------------------------------------------------------------

    def read_body(self, limit):
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            return self._read_chunked(limit)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            raise _HttpError(400, "Bad Request") from None
        if n < 0:
            raise _HttpError(400, "Bad Request")
        if n > limit:
            raise _HttpError(413, "Payload Too Large")
        data = self.rfile.read(n)
        if len(data) != n:
            raise _HttpError(400, "Bad Request")
        return data

    def _read_chunked(self, limit):
        parts = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise _HttpError(400, "Bad Request") from None
            if size < 0:
                raise _HttpError(400, "Bad Request")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(parts)
            total += size
            if total > limit:
                raise _HttpError(413, "Payload Too Large")
            chunk = self.rfile.read(size)
            if len(chunk) != size:
                raise _HttpError(400, "Bad Request")
            parts.append(chunk)
            self.rfile.readline(1024)

    def reply(self, status, reason, body=b"", headers=()):
        self.send_response(status, reason)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def drop(self):
        # Shut the socket down without a TLS close_notify and without any reply bytes: to the
        # client the connection breaks in the middle of its request.
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- routing --------------------------------------------------------------------------------

    def dispatch(self, method):
        sim = self.server.sim
        raw_path, _, raw_query = self.path.partition("?")
        if raw_path.startswith(CONTROL_PREFIX):
            return self.control(method, raw_path)
        with sim.lock:
            if sim.control.control_file is not None:
                sim.control.reload_file(strict=False)
        cookie = cookie_value(self.headers)
        entry = {"method": method, "path": raw_path, "query": raw_query, "operation": None,
                 "arguments": None, "cookie": cookie is not None,
                 "userAgent": self.headers.get("User-Agent"),
                 "soapAction": self.headers.get("SOAPAction"), "status": None, "fault": None,
                 "scripted": None}
        try:
            self.route(method, raw_path, raw_query, cookie, entry)
        except _HttpError as e:
            self.close_connection = True
            self.finish_entry(entry, e.status)
            self.reply(e.status, e.reason, (e.reason + "\n").encode("utf-8"))
        except (OSError, ssl.SSLError):
            raise
        except Exception:
            # A fault of the simulator itself: tell the client and the test's output, and go on.
            traceback.print_exc(file=sys.stderr)
            f = SoapFault("SystemError", "Internal error of the simulator.")
            self.close_connection = True
            entry["fault"] = f.type
            self.finish_entry(entry, 500)
            self.reply(500, "Internal Server Error", soap.fault(f, "urn:zyl"),
                       [("Content-Type", "text/xml; charset=utf-8")])

    def finish_entry(self, entry, status):
        entry["status"] = status
        log = self.server.sim.log
        if log is not None:
            log.write(entry)

    def route(self, method, raw_path, raw_query, cookie, entry):
        sim = self.server.sim
        limit = FILE_BODY_LIMIT if method == "PUT" else SOAP_BODY_LIMIT
        body = self.read_body(limit)
        is_soap = method == "POST" and raw_path in ENDPOINTS
        op = None
        fault = None
        if is_soap:
            try:
                op = soap.parse_request(body)
                entry["operation"] = op.name
                if op.name in LOGGED_ARGUMENTS:
                    entry["arguments"] = soap.argument_text(op)
            except SoapFault as f:
                fault = f

        with sim.lock:
            rule = sim.control.match(method, raw_path, entry["operation"])
        if rule is not None:
            entry["scripted"] = rule.action or "delay"
            if rule.delay:
                time.sleep(rule.delay)
            if rule.action == "drop":
                self.finish_entry(entry, None)
                return self.drop()
            if rule.action == "status":
                self.finish_entry(entry, rule.status)
                return self.reply(rule.status, rule.reason, rule.body,
                                  [("Content-Type", "text/plain; charset=utf-8")])
            if rule.action == "fault":
                fault = SoapFault(rule.fault_type, rule.fault_message, rule.fault_members)

        if is_soap or fault is not None:
            return self.soap(raw_path, op, fault, cookie, entry)
        for service_path in ENDPOINTS:
            if raw_path == "%s/%s" % (service_path, VERSIONS_DOCUMENT):
                if method != "GET":
                    return self.plain(entry, 405, "Method Not Allowed")
                with sim.lock:
                    doc = sim.versions_document(service_path)
                if doc is None:
                    return self.plain(entry, 404, "Not Found")
                self.finish_entry(entry, 200)
                return self.reply(200, "OK", doc, [("Content-Type", "text/xml; charset=utf-8")])
        if raw_path.startswith(folder.PREFIX):
            if method not in ("GET", "PUT"):
                return self.plain(entry, 405, "Method Not Allowed")
            with sim.lock:
                session = sim.sessions.get(cookie)
                if session is None:
                    return self.plain(entry, 401, "Unauthorized")
                if method == "GET":
                    r = folder.get(sim, raw_path, raw_query)
                else:
                    r = folder.put(sim, raw_path, raw_query, body)
            self.finish_entry(entry, r.status)
            return self.reply(r.status, r.reason, r.body, r.headers)
        if raw_path == CEIP_STATE_PATH:
            # Read by the client with a plain GET: no session cookie, no credentials.
            if method != "GET":
                return self.plain(entry, 405, "Method Not Allowed")
            with sim.lock:
                doc = sim.ceip_state_body()
            self.finish_entry(entry, 200)
            return self.reply(200, "OK", doc, [("Content-Type", "application/json")])
        if raw_path in ENDPOINTS:
            return self.plain(entry, 405, "Method Not Allowed")
        return self.plain(entry, 404, "Not Found")

    def plain(self, entry, status, reason):
        self.finish_entry(entry, status)
        self.reply(status, reason, (reason + "\n").encode("utf-8"),
                   [("Content-Type", "text/plain; charset=utf-8")])

    def soap(self, service_path, op, fault, cookie, entry):
        sim = self.server.sim
        ns = ENDPOINTS.get(service_path, ("urn:zyl",))[0]
        headers = [("Content-Type", "text/xml; charset=utf-8")]
        ctype = self.headers.get("Content-Type") or ""
        if fault is None and not ctype.lower().startswith("text/xml"):
            fault = soap.invalid_request("The Content-Type must be text/xml, not %r." % ctype)
        body = None
        if fault is None:
            ctx = RequestContext(cookie, self.client_address[0], self.headers.get("User-Agent"))
            try:
                with sim.lock:
                    sim.check_soap_action(service_path, self.headers.get("SOAPAction"))
                    body = sim.call(service_path, op, ctx)
            except SoapFault as f:
                fault = f
            headers += [("Set-Cookie", c) for c in ctx.set_cookies]
        if fault is not None:
            entry["fault"] = fault.type
            self.finish_entry(entry, 500)
            return self.reply(500, "Internal Server Error", soap.fault(fault, ns), headers)
        self.finish_entry(entry, 200)
        return self.reply(200, "OK", body, headers)

    # -- control interface ----------------------------------------------------------------------

    def control(self, method, raw_path):
        sim = self.server.sim
        try:
            body = self.read_body(CONTROL_BODY_LIMIT)
        except _HttpError as e:
            self.close_connection = True
            return self.json_reply(e.status, e.reason, {"error": e.reason})
        name = raw_path[len(CONTROL_PREFIX):]
        with sim.lock:
            if method == "GET" and name == "state":
                return self.json_reply(200, "OK", self.state())
            if method == "POST" and name == "config":
                try:
                    doc = json.loads(body.decode("utf-8"))
                    sim.control.apply(doc)
                except (UnicodeDecodeError, json.JSONDecodeError, ControlError) as e:
                    return self.json_reply(400, "Bad Request", {"error": str(e)})
                return self.json_reply(200, "OK", {"ok": True})
            if method == "POST" and name == "reset":
                sim.control.reset()
                sim.sspi_issued = 0
                sim.sspi_tokens = []
                if sim.sspi_acceptor is not None:
                    sim.sspi_acceptor.reset()
                return self.json_reply(200, "OK", {"ok": True})
            if method == "POST" and name == "sessions/expire":
                sim.sessions.clear()
                return self.json_reply(200, "OK", {"ok": True})
        return self.json_reply(404, "Not Found", {"error": "no such control request"})

    def state(self):
        sim = self.server.sim
        out = sim.control.state()
        out["sessions"] = [s.state() for s in sim.sessions.all()]
        out["sspi"] = {"challengesIssued": sim.sspi_issued, "tokens": list(sim.sspi_tokens)}
        out["disabledMethods"] = sim.authz.state()
        out["controlFlags"] = sim.fcd.state()
        out["cryptoHosts"], out["hostKeys"] = sim.crypto.state()
        return out

    def json_reply(self, status, reason, doc):
        self.reply(status, reason, (json.dumps(doc) + "\n").encode("utf-8"),
                   [("Content-Type", "application/json")])

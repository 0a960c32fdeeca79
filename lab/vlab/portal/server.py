"""The lab portal's process: HTTPS listeners (generation "2", behind OpenVPN's port-share) and the
plain HTTP listener inside the tunnel, with the fault switches that tests turn on (delay, failing
pages, reset connections).

    python3 -m vlab.portal.server --run DIR --data FILE [--pki DIR] [--client-config FILE]
        [--https ADDR:PORT ...] [--http ADDR:PORT ...]

Port 0 picks a free port; the line "READY https=ADDR:PORT,... http=ADDR:PORT,..." on standard
output says where it listens once every listener is open.
"""

import argparse
import http.server
import os
import socket
import ssl
import struct
import sys
import threading
import time
from http.cookies import SimpleCookie

from ..state import State
from .app import PortalApp, Request

MAX_BODY = 64 * 1024
SOCKET_TIMEOUT = 30
MASKED = ("password=", "passwd=")


def masked(target):
    """The request target for the log, with password values blanked out."""
    out = target
    for key in MASKED:
        start = out.find(key)
        while start >= 0:
            end = out.find("&", start)
            end = len(out) if end < 0 else end
            out = out[:start + len(key)] + "***" + out[end:]
            start = out.find(key, start + len(key) + 3)
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmoraLabPortal/1"
    timeout = SOCKET_TIMEOUT

    def do_GET(self):
        self._serve("GET")

    def do_HEAD(self):
        self._serve("HEAD")

    def do_POST(self):
        self._serve("POST")

    def log_message(self, fmt, *args):
        pass

    def _serve(self, method):
        srv = self.server
        faults = srv.app.state.read()["faults"]
        delay = int(faults.get("delay_ms") or 0)
        if delay > 0:
            time.sleep(min(delay, 600000) / 1000.0)
        for rule in faults.get("page_fail") or []:
            if rule.get("pattern") and rule["pattern"] in self.path:
                if rule.get("times") and not self._take_fault(srv, rule["pattern"]):
                    continue
                if rule.get("status") == "reset":
                    self._reset()
                    srv.log(self, method, "reset")
                    return
                self._send(int(rule.get("status") or 500), b"lab fault: page fails\n",
                           [("Content-Type", "text/plain")], method)
                return
        length = self.headers.get("Content-Length")
        try:
            length = int(length) if length else 0
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self._send(413, b"request body too large\n", [("Content-Type", "text/plain")], method)
            self.close_connection = True
            return
        body = self.rfile.read(length) if length else b""
        cookies = {}
        try:
            for name, morsel in SimpleCookie(self.headers.get("Cookie", "")).items():
                cookies[name] = morsel.value
        except Exception:   # a malformed cookie header only loses the session
            cookies = {}
        req = Request(method, self.path, body, cookies, srv.origin, self.client_address[0])
        try:
            resp = srv.app.handle(req)
        except Exception as e:   # one bad request must not take the portal down
            print("portal: error on %s %s: %r" % (method, masked(self.path), e), file=sys.stderr)
            self._send(500, b"internal error\n", [("Content-Type", "text/plain")], method)
            return
        self._send(resp.status, resp.body, resp.headers, method)

    @staticmethod
    def _take_fault(srv, pattern):
        """A page-fail rule with a count: one of its requests is used up under the state's lock,
        the rule goes with its last; False when another request took the last one first."""
        with srv.app.state.edit() as doc:
            rules = doc["faults"]["page_fail"]
            for rule in rules:
                if rule.get("pattern") == pattern and rule.get("times"):
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        rules.remove(rule)
                    return True
        return False

    def _send(self, status, body, headers, method):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(body)
        first = body.split(b"\n", 1)[0][:80].decode("latin-1") if self.path.find("info.php") >= 0 else ""
        self.server.log(self, method, status, first)

    def _reset(self):
        """Ends the connection with a TCP reset and no answer."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Closed here, before the server's orderly shutdown could send a FIN first.
            self.connection.close()
        except OSError:
            pass


class PortalServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, addr, app, origin, contexts=None, request_log=None):
        self.app = app
        self.origin = origin
        self.contexts = contexts
        self.request_log = request_log
        self._log_lock = threading.Lock()
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        request.settimeout(SOCKET_TIMEOUT)
        if self.contexts is None:
            return super().finish_request(request, client_address)
        # The TLS handshake runs here, in the connection's own thread, so that a slow or silent
        # client never blocks the accepting loop. The certificate is chosen per connection:
        # `labctl portal cert` switches it without a restart.
        mode = self.app.state.read().get("portal_cert", "self")
        ctx = self.contexts.get(mode) or self.contexts["self"]
        try:
            tls = ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass    # broken connections are the clients' business, not the log's

    def log(self, handler, method, status, extra=""):
        if not self.request_log:
            return
        line = "%s %s %s %s %s %s %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), self.origin,
                                           handler.client_address[0], method, masked(handler.path),
                                           status, extra)
        with self._log_lock:
            with open(self.request_log, "a", encoding="utf-8") as f:
                f.write(line)


def tls_contexts(pki):
    out = {}
    for mode in ("self", "ca"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(os.path.join(pki, "portal-%s.crt" % mode),
                            os.path.join(pki, "portal-%s.key" % mode))
        out[mode] = ctx
    return out


def _addr(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main(argv=None):
    p = argparse.ArgumentParser(description="Velmora lab portal")
    p.add_argument("--run", required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--pki")
    p.add_argument("--client-config")
    p.add_argument("--https", action="append", default=[])
    p.add_argument("--http", action="append", default=[])
    args = p.parse_args(argv)
    state = State(os.path.join(args.run, "state.json"))
    app = PortalApp(state, args.data, args.client_config)
    app.data()      # refuse to start on a broken data file
    log = os.path.join(args.run, "logs", "portal-requests.log")
    os.makedirs(os.path.dirname(log), exist_ok=True)
    servers = []
    if args.https:
        if not args.pki:
            p.error("--https needs --pki")
        contexts = tls_contexts(args.pki)
        servers += [PortalServer(_addr(a), app, "https", contexts, log) for a in args.https]
    servers += [PortalServer(_addr(a), app, "tunnel", None, log) for a in args.http]
    if not servers:
        p.error("nothing to listen on")
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    ready = {"https": [], "http": []}
    for s in servers:
        ready["https" if s.origin == "https" else "http"].append("%s:%d" % s.server_address[:2])
    print("READY https=%s http=%s" % (",".join(ready["https"]), ",".join(ready["http"])), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The maker's update service, as the lab has it: HTTPS on 198.18.0.10:443 in the portal namespace
with a certificate from the lab authority. `GET /api?app=…&appversion=…[&channel=beta]` answers
JSON from the table (vlab.updates, changed with `labctl update`); `/files/…` serves the package,
a generated file of the table's size. Every request is logged to logs/update-requests.log."""

import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from vlab import layout, pki, updates

CHUNK = 256 * 1024
SLOW_CHUNK = 16 * 1024


class Packages:
    """One generated package per size, with its SHA-256; made once, kept in the run directory."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.made = {}

    def get(self, size):
        with self.lock:
            if size not in self.made:
                self.folder.mkdir(parents=True, exist_ok=True)
                for old in self.folder.glob("*.deb"):
                    old.unlink()
                self.made.clear()
                path = self.folder / ("package-%d.deb" % size)
                digest = hashlib.sha256()
                with open(path, "wb") as f:
                    left = size
                    while left:
                        block = os.urandom(min(left, 1048576))
                        digest.update(block)
                        f.write(block)
                        left -= len(block)
                self.made[size] = (path, digest.hexdigest())
            return self.made[size]


def reply_for(case, channel, base, checksum):
    version = updates.VERSIONS[channel]
    offer = {"status": "1", "newappversion": version,
             "dl_path": "%s/files/%s/%s/velmora_%s_amd64.deb" % (base, channel, case, version),
             "changelog_link": "%s/notes/%s.html" % (base, version), "checksum": checksum}
    if case in ("newer", "slow", "cut"):
        return offer
    if case == "current":
        return {"status": "0"}
    if case == "ahead":
        return {"status": "-1"}
    if case == "error-msg":
        return {"status": "500", "msg": "Package database offline"}
    if case == "error":
        return {"status": "500"}
    if case == "mismatch":
        return {"status": "500", "msg": "Version mismatch error"}
    if case == "missing-checksum":
        del offer["checksum"]
        return offer
    if case == "no-status":
        return {"msg": "nothing to say"}
    if case == "bad-version":
        offer["newappversion"] = "../../velmora"
        return offer
    if case == "bad-checksum":
        offer["checksum"] = hashlib.sha256(b"another package").hexdigest()
        return offer
    if case == "file-404":
        offer["dl_path"] = "%s/files/%s/missing/velmora_%s_amd64.deb" % (base, channel, version)
        return offer
    raise ValueError(case)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Small answers (a HEAD, the api's JSON) go out at once, as a production web server sends them:
    # with Nagle on they wait for the client's delayed ACK of the TLS session tickets, 40 ms each.
    disable_nagle_algorithm = True
    server_version = "VelmoraLabUpdates/1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        entry = {"time": time.time(), "method": self.command, "path": self.path,
                 "accept": self.headers.get("Accept"),
                 "accept_charset": self.headers.get("Accept-Charset"),
                 "host": self.headers.get("Host")}
        with self.server.log_lock, open(self.server.request_log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def do_HEAD(self):
        self.handle_request(head=True)

    def do_GET(self):
        self.handle_request(head=False)

    def send_body(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_request(self, head):
        self.record()
        url = urlsplit(self.path)
        table = updates.read(self.server.run)
        if url.path == "/api":
            query = parse_qs(url.query)
            channel = "beta" if query.get("channel") == ["beta"] else "release"
            _, checksum = self.server.packages.get(table["size"])
            reply = reply_for(table[channel], channel, self.server.base, checksum)
            self.send_body(200, json.dumps(reply).encode(), "application/json")
            return
        parts = url.path.split("/")
        # /files/<channel>/<case>/<name>
        if len(parts) == 5 and parts[1] == "files" and parts[2] in updates.VERSIONS \
                and parts[3] in updates.CASES and parts[3] != "file-404":
            self.send_package(table, parts[3], head)
            return
        if url.path.startswith("/notes/"):
            self.send_body(200, b"<html><body><h1>Change notes</h1></body></html>", "text/html")
            return
        self.send_body(404, b"<html><body>404 Not Found</body></html>", "text/html")

    def send_package(self, table, case, head):
        path, _ = self.server.packages.get(table["size"])
        size = path.stat().st_size
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.debian.binary-package")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if head:
            return
        limit = size // 2 if case == "cut" else size
        chunk = SLOW_CHUNK if case == "slow" else CHUNK
        rate = max(1, int(table["rate"]))
        start = time.monotonic()
        sent = 0
        with open(path, "rb") as f:
            while sent < limit:
                block = f.read(min(chunk, limit - sent))
                if not block:
                    break
                self.wfile.write(block)
                sent += len(block)
                if case == "slow":
                    due = start + sent / rate
                    pause = due - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
        if case == "cut":
            self.wfile.flush()
            # Gone without a TLS close: the connection simply breaks mid-transfer.
            self.close_connection = True
            raw = socket.socket(fileno=os.dup(self.connection.fileno()))
            raw.shutdown(socket.SHUT_RDWR)
            raw.close()


def certificate(run):
    """The service's certificate, signed by the lab authority, made once per run."""
    folder = Path(run) / "pki"
    crt, key = folder / "update.crt", folder / "update.key"
    if not crt.exists() or not key.exists():
        pki._sign(folder, "update", layout.UPDATE_HOSTNAME,
                  ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,keyAgreement",
                   "extendedKeyUsage=serverAuth",
                   "subjectAltName=DNS:%s,IP:%s" % (layout.UPDATE_HOSTNAME, layout.UPDATE_IP)])
        key.chmod(0o600)
    return crt, key


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--listen", default=layout.UPDATE_IP)
    ap.add_argument("--port", type=int, default=updates.PORT)
    ap.add_argument("--run", default=os.environ.get("VELMORA_LAB_RUN"))
    ap.add_argument("--base", default=updates.base_url(), help="the address the replies name")
    a = ap.parse_args(argv)
    run = Path(a.run)
    (run / "logs").mkdir(parents=True, exist_ok=True)
    crt, key = certificate(run)
    server = ThreadingHTTPServer((a.listen, a.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(crt), str(key))
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.run = run
    server.base = a.base.rstrip("/")
    server.request_log = run / "logs" / "update-requests.log"
    server.log_lock = threading.Lock()
    server.packages = Packages(run / "update-service" / "files")
    server.packages.get(updates.read(run)["size"])
    print("update service on %s:%d" % (a.listen, server.server_address[1]), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

"""A host on the machine network behind the device: it answers HTTP and TCP echo.

    python3 -m vlab.machine [--http PORT] [--echo PORT]
"""

import argparse
import http.server
import socketserver
import sys
import threading


class Page(http.server.BaseHTTPRequestHandler):
    timeout = 30

    def do_GET(self):
        body = ("velmora lab machine %s\n" % self.connection.getsockname()[0]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        pass


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(60)
        try:
            while True:
                chunk = self.request.recv(65536)
                if not chunk:
                    return
                self.request.sendall(chunk)
        except OSError:
            return


class Threaded(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    p = argparse.ArgumentParser(description="lab machine host")
    p.add_argument("--http", type=int, default=80)
    p.add_argument("--echo", type=int, default=7)
    args = p.parse_args(argv)
    servers = [Threaded(("0.0.0.0", args.http), Page), Threaded(("0.0.0.0", args.echo), Echo)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("READY http=%d echo=%d" % (args.http, args.echo), flush=True)
    threading.Event().wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())

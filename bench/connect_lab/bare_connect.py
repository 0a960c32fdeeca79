#!/usr/bin/python3
"""The bare baseline of bench_connect_lab, run in the lab's PC namespace: openvpn with the client's
profile (the one the portal hands out, with the options the client adds) to "Initialization
Sequence Completed", then one request to the portal through the tunnel, then the three routes to
the device's networks with `ip route add`. The credentials come from a file instead of the
management interface: nothing but openvpn itself is between the start and the tunnel.

    bare_connect.py PROFILE PORT USER PASSWORD   ->  one JSON line with the milliseconds
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time

ROUTES = ["192.168.100.0/24", "10.0.1.2/32", "192.168.101.0/24"]
MANAGEMENT_LINES = ("management-hold", "management-query-passwords", "auth-user-pass")
LIMIT_S = 60


def main():
    profile, port, user, password = sys.argv[1:5]
    work = tempfile.mkdtemp(prefix="bare-connect-")
    auth = os.path.join(work, "auth")
    with open(os.open(auth, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(user + "\n" + password + "\n")
    with open(profile) as f:
        lines = [l for l in f.read().splitlines() if l.strip() not in MANAGEMENT_LINES]
    config = os.path.join(work, "bare.ovpn")
    with open(config, "w") as f:
        f.write("\n".join(lines + ["auth-user-pass " + auth]) + "\n")
    command = ["openvpn", "--config", config, "--remote", "portal.velmora.lab", "--port", port,
               "--proto", "tcp-client", "--tls-cipher", "DEFAULT:@SECLEVEL=0"]
    out = {}
    deadline = time.monotonic() + LIMIT_S
    start = time.monotonic()
    vpn = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        up = False
        for line in vpn.stdout:
            if "Initialization Sequence Completed" in line:
                up = True
                break
            if time.monotonic() > deadline:
                break
        if not up:
            print(json.dumps({"error": "openvpn did not complete its initialization"}))
            return 1
        tunnel = time.monotonic()
        s = socket.create_connection(("10.0.1.1", 80), 5)
        s.sendall(("GET /portal/getinfo.php?user=%s&extrainfo=1 HTTP/1.1\r\nHost: 10.0.1.1\r\n"
                   "Connection: close\r\n\r\n" % user).encode())
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        s.close()
        request = time.monotonic()
        for net in ROUTES:
            subprocess.run(["ip", "route", "add", net, "via", "10.0.1.1"], check=True)
        routes = time.monotonic()
        out = {"openvpn_ms": (tunnel - start) * 1000, "request_ms": (request - tunnel) * 1000,
               "routes_ms": (routes - request) * 1000, "total_ms": (routes - start) * 1000,
               "reply": reply.split(b"\r\n\r\n", 1)[-1].decode("latin-1").strip()}
        print(json.dumps(out))
        return 0
    finally:
        for net in ROUTES:
            subprocess.run(["ip", "route", "del", net], stderr=subprocess.DEVNULL)
        vpn.terminate()
        try:
            vpn.wait(10)
        except subprocess.TimeoutExpired:
            vpn.kill()
            vpn.wait()
        for name in (auth, config):
            os.unlink(name)
        os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())

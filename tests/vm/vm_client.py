#!/usr/bin/env python3
"""The technician's client process in the VM system test, run as the technician: it holds its
connections to the service (127.0.0.1:7800) and to the OpenVPN launcher as the windowed client
does, and does what the checks (vm_checks.py, root) tell it on stdin, one command a line,
answering one JSON line on stdout each:

  pid                         its own pid
  open                        a new connection to the service; answers its number
  close N                     closes connection N
  svc N LINE                  sends LINE on connection N; answers the reply's lines and the
                              monotonic time just before the send
  ovpn WORKDIR|CMDLINE|STDIN  a start request to the launcher on a connection that stays open
"""
import json
import os
import select
import socket
import sys
import time

SERVICE = ("127.0.0.1", 7800)
LAUNCHER = "/run/velmora/ovpn-launcher-Orvane.sock"

conns = {}
launcher_conns = []


def read_reply(sock, first_wait=20.0, quiet=0.4):
    """The service's reply: every line that arrives until it has been quiet for a moment."""
    data = b""
    deadline = time.monotonic() + first_wait
    while True:
        wait = deadline - time.monotonic() if not data else quiet
        if wait <= 0:
            break
        r, _, _ = select.select([sock], [], [], wait)
        if not r:
            break
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace")


def answer(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def main():
    for raw in sys.stdin:
        cmd = raw.rstrip("\n")
        word, _, rest = cmd.partition(" ")
        try:
            if word == "pid":
                answer(pid=os.getpid())
            elif word == "open":
                s = socket.create_connection(SERVICE, timeout=10)
                s.setblocking(True)
                banner = read_reply(s, quiet=0.1)
                n = len(conns) + 1
                conns[n] = s
                answer(conn=n, banner=banner)
            elif word == "close":
                conns.pop(int(rest)).close()
                answer(ok=True)
            elif word == "svc":
                n, _, line = rest.partition(" ")
                s = conns[int(n)]
                t = time.monotonic()
                s.sendall(line.encode() + b"\r\n")
                answer(reply=read_reply(s), sent=t)
            elif word == "ovpn":
                workdir, cmdline, stdin = rest.split("|")
                s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                s.connect(LAUNCHER)
                msg = (workdir + "\0" + cmdline + "\0" + stdin.replace("\\n", "\n") + "\0").encode("utf-16-le")
                s.send(msg)
                s.settimeout(15)
                reply = s.recv(4096).decode("utf-16-le", "replace")
                launcher_conns.append(s)
                answer(reply=reply)
            else:
                answer(error="unknown command " + word)
        except Exception as e:  # the checks read the failure
            answer(error="%s: %s" % (type(e).__name__, e))


if __name__ == "__main__":
    main()

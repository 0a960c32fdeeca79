"""Sockets inside a lab namespace, for tests written in Python.

A socket belongs to the network namespace of the thread that creates it. `ns_socket` creates it
in a short-lived thread that has entered the namespace (setns affects only that thread), and
hands it back to the caller, who then uses it like any other socket.
"""

import ctypes
import os
import socket
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ns_socket(ns, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
    result = {}

    def make():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, "setns(%s): %s" % (ns, os.strerror(err)))
            finally:
                os.close(fd)
            result["sock"] = socket.socket(family, type, proto)
        except BaseException as e:
            result["error"] = e

    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["sock"]


def ns_connect(ns, addr, timeout=5.0):
    """A TCP connection from inside namespace ns to addr = (host, port)."""
    s = ns_socket(ns)
    s.settimeout(timeout)
    try:
        s.connect(addr)
    except BaseException:
        s.close()
        raise
    return s


def http_request(ns, host, port, method, target, body=b"", headers=None, tls_context=None,
                 timeout=10.0, server_name=None):
    """One HTTP/1.1 request from inside ns; returns (status, headers dict lower-case, body).
    Connection: close keeps the reading simple: the body ends where the connection ends."""
    s = ns_connect(ns, (host, port), timeout)
    if tls_context is not None:
        s = tls_context.wrap_socket(s, server_hostname=server_name or host)
    try:
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: %s:%d" % (host, port),
                 "Connection: close", "Content-Length: %d" % len(body)]
        for k, v in (headers or {}).items():
            lines.append("%s: %s" % (k, v))
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    head_lines = head.decode("latin-1").split("\r\n")
    status = int(head_lines[0].split()[1])
    hdrs = {}
    for line in head_lines[1:]:
        k, _, v = line.partition(":")
        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
    return status, {k: v if len(v) > 1 else v[0] for k, v in hdrs.items()}, rest

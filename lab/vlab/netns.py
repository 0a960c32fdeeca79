"""Network namespaces, links and addresses of the lab, built with iproute2.

Links are created directly inside the namespaces (`ip -n A link add … peer … netns B`), so the
host's own namespace never holds a lab interface, not even for a moment.
"""

import os
import subprocess

from .procs import LabError


def run(argv, check=True, timeout=20):
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        raise LabError("%s did not finish within %d s" % (" ".join(argv), timeout))
    if check and r.returncode != 0:
        raise LabError("%s failed: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r


def ip(*args, ns=None, check=True):
    argv = ["ip"] + (["-n", ns] if ns else []) + list(args)
    return run(argv, check=check)


def in_ns(ns, *argv, check=True, timeout=20):
    return run(["ip", "netns", "exec", ns] + list(argv), check=check, timeout=timeout)


def exists(ns):
    return os.path.exists("/run/netns/" + ns)


def listed():
    r = run(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def add(ns):
    ip("netns", "add", ns)
    ip("link", "set", "lo", "up", ns=ns)


def delete(ns):
    if exists(ns):
        ip("netns", "del", ns, check=False)


def pids(ns):
    if not exists(ns):
        return []
    r = run(["ip", "netns", "pids", ns], check=False)
    return [int(x) for x in r.stdout.split() if x.isdigit()]


def veth(ns_a, name_a, ns_b, name_b):
    ip("link", "add", name_a, "type", "veth", "peer", "name", name_b, "netns", ns_b, ns=ns_a)
    ip("link", "set", name_a, "up", ns=ns_a)
    ip("link", "set", name_b, "up", ns=ns_b)


def addr(ns, dev, cidr):
    ip("addr", "add", cidr, "dev", dev, ns=ns)


def route(ns, *args):
    ip("route", "add", *args, ns=ns)


def sysctl(ns, key, value):
    in_ns(ns, "sysctl", "-q", "-w", "%s=%s" % (key, value))


def tap(ns, name):
    """A persistent TAP device: it exists before OpenVPN opens it, so addresses and bridge ports
    can be set up front."""
    ip("tuntap", "add", "dev", name, "mode", "tap", ns=ns)
    ip("link", "set", name, "up", ns=ns)

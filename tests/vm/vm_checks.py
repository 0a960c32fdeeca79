#!/usr/bin/env python3
"""The checks of the VM system test, run as root inside the booted Debian 12 machine (systemd as
PID 1) from the test disk, mounted read-only at /mnt/velmora-test. Each check writes one line on
the serial console, which the host test (vm_test.sh) reads:

  VMPLAN <name>...               the checks this boot runs
  VMCHECK PASS|FAIL <name> <detail>
  VMMEASURE <name> <value>

Two boots: the first installs the package and asks for a reboot (exit 10), so the second finds
vhci_hcd loaded by the package's modules-load.d entry at boot, and runs the rest. The checks are
the tables FIRST_BOOT and SECOND_BOOT below; EXTRA_CHECKS is the place for checks of other
subsystems (name resolution through systemd-resolved, …): (name, function) pairs, a function
returning (ok, detail), run on the second boot with the package installed and both units up.
"""
import glob
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

DISK = "/mnt/velmora-test"
STATE = "/var/lib/velmora-vm-test"
UNITS = ("orvaneserv.service", "velmora-ovpn-launcher@Orvane.service")
DATA = "/var/lib/Brakstad/Velmora"
# The OpenVPN server that plays the router lives in a network namespace of its own ("router"),
# reached over a veth pair; behind its TAP address (the gateway) is the machine network with
# the device address, where Debian's usbipd serves. The technician's client reaches it as the
# windowed client does: a host route to the device address through the tunnel, added through
# the service by the same process that attaches (the service imports only from such an address).
ROUTER_NS = "router"
ROUTER_LINK = "192.168.77.2"
ROUTER_TUNNEL = "10.77.0.1"
CLIENT_TUNNEL = "10.77.0.2"
MACHINE_NET = "10.78.0.0"
DEVICE = "10.78.0.10"
# QEMU's emulated devices (vendor, product): on its xHCI controller the keyboard runs at high
# speed (480 Mbit/s, vhci_hcd's hs hub), the stick at super speed (5000, the ss hub).
DEVICES = {"kbd": ("0627", "0001"), "stick": ("46f4", "0001")}
VHCI = "/sys/devices/platform/vhci_hcd.0"

ctx = {}


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def measure(name, value):
    out("VMMEASURE %s %s" % (name, value))


def sh(cmd, timeout=120, check=False, **kw):
    p = subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True,
                       timeout=timeout, **kw)
    if check and p.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (cmd, p.returncode, (p.stdout + p.stderr)[-400:]))
    return p


def wait_for(pred, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def one_line(text):
    return " ".join(str(text).split())[:600]


# --- the package and its units ---------------------------------------------------------------

def apt_install(deb):
    # From a local copy that apt's own user may read (the machine is offline: apt downloads nothing).
    local = "/var/cache/apt/archives/" + os.path.basename(deb)
    with open(deb, "rb") as src, open(local, "wb") as dst:
        dst.write(src.read())
    os.chmod(local, 0o644)
    p = sh(["apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confnew", local],
           timeout=600, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return p.returncode == 0, "apt-get exit %d %s" % (p.returncode, one_line(p.stdout[-300:] + p.stderr[-300:]))


def check_vhci_absent_before_install():
    return not os.path.exists("/sys/module/vhci_hcd"), "vhci_hcd loaded: %s" % os.path.exists("/sys/module/vhci_hcd")


def check_install():
    return apt_install(DISK + "/velmora.deb")


def unit_states():
    return {u: sh(["systemctl", "is-active", u]).stdout.strip() for u in UNITS}


def check_units_active():
    st = wait_for(lambda: (lambda s: s if all(v == "active" for v in s.values()) else None)(unit_states()), 30) \
        or unit_states()
    return all(v == "active" for v in st.values()), " ".join("%s=%s" % kv for kv in st.items())


def check_vhci_loaded_at_boot():
    pkg_files = sh(["dpkg", "-L", "velmora"]).stdout.split()
    entries = [f for f in pkg_files if "/modules-load.d/" in f and f.endswith(".conf")]
    named = [f for f in entries if "vhci-hcd" in open(f).read() or "vhci_hcd" in open(f).read()]
    others = []
    for f in glob.glob("/etc/modules-load.d/*") + glob.glob("/run/modules-load.d/*") + \
            glob.glob("/usr/lib/modules-load.d/*") + glob.glob("/lib/modules-load.d/*") + ["/etc/modules"]:
        if os.path.isfile(f) and os.path.realpath(f) not in [os.path.realpath(e) for e in entries]:
            if re.search(r"^\s*vhci[-_]hcd", open(f).read(), re.M):
                others.append(f)
    journal = sh(["journalctl", "-b", "-o", "cat", "-u", "systemd-modules-load.service"]).stdout
    inserted = "Inserted module 'vhci_hcd'" in journal
    files = all(os.path.exists(os.path.join(VHCI, f)) for f in ("attach", "detach", "status"))
    # Nothing else names the module: the package's entry loaded it (the journal's line of
    # systemd-modules-load is reported, not required: it may be dropped before journald runs).
    ok = bool(named) and not others and files and os.path.exists("/sys/module/vhci_hcd")
    return ok, "package entry %s, other entries %s, systemd-modules-load inserted it: %s, %s/attach: %s" % (
        named, others, inserted, VHCI, files)


# The directives of a unit's sandbox whose value systemctl show reports back.
SANDBOX_KEYS = (
    "User", "CapabilityBoundingSet", "NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp",
    "PrivateDevices", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
    "ProtectControlGroups", "ProtectClock", "ProtectHostname", "ProtectProc", "RestrictNamespaces",
    "RestrictRealtime", "RestrictSUIDSGID", "LockPersonality", "MemoryDenyWriteExecute", "RemoveIPC",
    "PrivateMounts", "KeyringMode", "RestrictAddressFamilies", "SystemCallArchitectures",
    "SystemCallErrorNumber", "LimitNOFILE", "TasksMax", "MemoryMax", "DevicePolicy", "DeviceAllow",
    "UMask", "ReadWritePaths", "LogsDirectory", "RuntimeDirectory", "KillMode", "Type")
CAPS = {"CAP_KILL": 5, "CAP_SETGID": 6, "CAP_SETUID": 7, "CAP_SETPCAP": 8, "CAP_NET_ADMIN": 12,
        "CAP_NET_RAW": 13}


def unit_directives(unit):
    text = sh(["systemctl", "cat", unit]).stdout
    section, d = None, {}
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            d.setdefault(k, []).append(v)
    return d


def norm(key, values):
    """Tokens of a directive's value as systemctl show writes them."""
    tokens = set()
    for v in values:
        for t in v.split():
            m = re.fullmatch(r"(\d+)([KMG])", t)
            if m:
                t = str(int(m.group(1)) << {"K": 10, "M": 20, "G": 30}[m.group(2)])
            t = {"true": "yes", "false": "no", "1": "yes" if key != "LimitNOFILE" else "1"}.get(t, t)
            tokens.add(t.lower())
    return tokens


def show(unit, key):
    return sh(["systemctl", "show", unit, "-p", key, "--value"]).stdout.strip()


def check_sandbox(unit):
    d = unit_directives(unit)
    bad = []
    compared = 0
    for k in SANDBOX_KEYS:
        if k not in d:
            continue
        want = norm(k, d[k])
        got_text = show(unit, k)
        got = norm(k, [got_text])
        if k == "RestrictNamespaces" and want == {"yes"}:
            ok = got_text in ("yes", "") or got == {"yes"}
        elif k == "DeviceAllow":
            # ProtectClock= adds read access to the clock devices on its own.
            lines = set(l.strip() for l in got_text.splitlines()) - {"char-rtc r"}
            ok = lines == set(v.strip() for v in d[k])
        elif k == "SystemCallErrorNumber":
            ok = got_text.upper() in ("EPERM", "1") if want == {"eperm"} else got == want
        else:
            ok = got == want
        compared += 1
        if not ok:
            bad.append("%s: unit %r, in force %r" % (k, " ".join(d[k]), got_text))
    # What the kernel holds for the running process.
    pid = int(show(unit, "MainPID") or 0)
    status = open("/proc/%d/status" % pid).read() if pid else ""
    field = lambda n: (re.search(r"^%s:\s*(\S+)" % n, status, re.M) or [None, ""])[1]
    want_bnd = sum(1 << CAPS[c] for v in d.get("CapabilityBoundingSet", []) for c in v.split())
    if int(field("CapBnd") or "0", 16) != want_bnd:
        bad.append("CapBnd %s, unit wants %x" % (field("CapBnd"), want_bnd))
    if field("NoNewPrivs") != "1":
        bad.append("NoNewPrivs %s" % field("NoNewPrivs"))
    if "SystemCallFilter" in d and field("Seccomp") != "2":
        bad.append("Seccomp %s" % field("Seccomp"))
    mounts = {}
    for line in open("/proc/%d/mountinfo" % pid).read().splitlines() if pid else []:
        f = line.split()
        mounts[f[4]] = f[5].split(",")[0]
    if "ro" != mounts.get("/usr", mounts.get("/")):
        bad.append("/usr is %s in its mounts" % mounts.get("/usr", mounts.get("/")))
    for rw in (p.lstrip("-") for v in d.get("ReadWritePaths", []) for p in v.split()):
        if os.path.isdir(rw) and mounts.get(rw) != "rw":
            bad.append("%s is %s in its mounts" % (rw, mounts.get(rw, "not a mount")))
    if "ProtectKernelTunables" in d and mounts.get("/sys") != "ro":
        bad.append("/sys is %s in its mounts" % mounts.get("/sys"))
    limits = open("/proc/%d/limits" % pid).read() if pid else ""
    m = re.search(r"^Max open files\s+(\d+)\s+(\d+)", limits, re.M)
    if "LimitNOFILE" in d and (not m or m.group(2) != d["LimitNOFILE"][-1]):
        bad.append("open-file limit %s" % (m.groups() if m else None))
    return not bad and compared > 10, "%d directives and the process (pid %d) compared; %s" % (
        compared, pid, "; ".join(bad) or "all in force")


def check_security(unit):
    p = sh(["systemd-analyze", "security", "--no-pager", unit])
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\S+)", p.stdout)
    if m:
        measure("security-" + unit.split("@")[0].split(".")[0], "%s %s" % (m.group(1), m.group(2)))
    return bool(m), m.group(0) if m else one_line(p.stdout[-300:] + p.stderr[-300:])


def check_service_open_files():
    log = open("/var/log/velmora/vpnservicelog.txt", errors="replace").read()
    complaint = re.findall(r".*at most \d+ open files.*", log)
    return not complaint, "service log: %s" % (one_line(complaint[-1]) if complaint else "no open-file complaint")


# --- the technician, the router, the tunnel ---------------------------------------------------

class Client:
    """The technician's client process (vm_client.py) run as a user."""

    def __init__(self, user):
        self.user = user
        self.p = subprocess.Popen(["setpriv", "--reuid", user, "--regid", user, "--init-groups",
                                   "--reset-env", "python3", "-u", DISK + "/vm_client.py"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pid = self.p.pid

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def recv(self, timeout=120):
        if not select.select([self.p.stdout], [], [], timeout)[0]:
            return {"error": "no answer from the client in %d s" % timeout}
        return json.loads(self.p.stdout.readline() or '{"error": "client gone"}')

    def ask(self, line):
        self.send(line)
        return self.recv()

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait(10)


def uid_of(user):
    return int(sh(["id", "-u", user], check=True).stdout)


def check_accounts():
    sh(["useradd", "-m", "-G", "velmora", "tech"], check=True)
    sh(["useradd", "-m", "other"], check=True)
    # The technicians' runtime directories, as logind makes them at login.
    for u in ("tech", "other"):
        sh(["install", "-d", "-m", "0700", "-o", u, "-g", u, "/run/user/%d" % uid_of(u)], check=True)
    groups = sh(["id", "-nG", "tech"]).stdout.split()
    return "velmora" in groups and "velmora" not in sh(["id", "-nG", "other"]).stdout.split(), \
        "tech: %s" % " ".join(groups)


def router_conf():
    return "\n".join([
        "mode server", "tls-server", "dev tap", "dev-type tap", "proto udp", "local " + ROUTER_LINK,
        "port 1194", "topology subnet", "ifconfig %s 255.255.255.0" % ROUTER_TUNNEL,
        "ifconfig-pool %s 10.77.0.20 255.255.255.0" % CLIENT_TUNNEL,
        "push \"topology subnet\"", "push \"route-gateway %s\"" % ROUTER_TUNNEL,
        "ca %s/pki/ca.crt" % DISK, "cert %s/pki/server.crt" % DISK, "key %s/server.key" % STATE,
        "dh none", "keepalive 10 60", "verb 3", "disable-dco", "log %s/router-openvpn.log" % STATE,
        "writepid %s/router-openvpn.pid" % STATE, ""])


def bus_devices():
    """Bus id -> (vendor, product, speed, on vhci_hcd) of every USB device."""
    devs = {}
    for path in glob.glob("/sys/bus/usb/devices/*"):
        name = os.path.basename(path)
        try:
            vendor = open(path + "/idVendor").read().strip()
            product = open(path + "/idProduct").read().strip()
            speed = open(path + "/speed").read().strip()
        except OSError:
            continue
        devs[name] = (vendor, product, speed, "vhci_hcd" in os.path.realpath(path))
    return devs


def on_vhci(dev):
    vendor, product = DEVICES[dev]
    return [b for b, d in bus_devices().items() if d[3] and d[0] == vendor and d[1] == product]


def check_router_up():
    """The router: an OpenVPN server and Debian's usbipd exporting both emulated devices."""
    os.makedirs(STATE, exist_ok=True)
    key = STATE + "/server.key"
    with open(DISK + "/pki/server.key") as src, open(key, "w") as dst:
        dst.write(src.read())
    os.chmod(key, 0o600)
    with open(STATE + "/router.conf", "w") as f:
        f.write(router_conf())
    for cmd in (["ip", "netns", "add", ROUTER_NS],
                ["ip", "link", "add", "vrouter", "type", "veth", "peer", "name", "vpc"],
                ["ip", "link", "set", "vrouter", "netns", ROUTER_NS],
                ["ip", "addr", "add", "192.168.77.1/24", "dev", "vpc"],
                ["ip", "link", "set", "vpc", "up"],
                ["ip", "-n", ROUTER_NS, "addr", "add", ROUTER_LINK + "/24", "dev", "vrouter"],
                ["ip", "-n", ROUTER_NS, "link", "set", "vrouter", "up"],
                ["ip", "-n", ROUTER_NS, "link", "set", "lo", "up"],
                ["ip", "-n", ROUTER_NS, "addr", "add", DEVICE + "/32", "dev", "lo"],
                ["ip", "netns", "exec", ROUTER_NS, "openvpn", "--daemon", "--config", STATE + "/router.conf"],
                ["modprobe", "usbip-host"],
                ["ip", "netns", "exec", ROUTER_NS, "usbipd", "-D", "-4"]):
        sh(cmd, check=True)
    devs = bus_devices()
    found = {}
    for dev, (vendor, product) in DEVICES.items():
        ids = [b for b, d in devs.items() if not d[3] and d[0] == vendor and d[1] == product]
        if ids:
            found[dev] = ids[0]
            ctx.setdefault("speed", {})[dev] = devs[ids[0]][2]
            sh(["usbip", "bind", "-b", ids[0]], check=True)
    ctx["busid"] = found
    listed = wait_for(lambda: (lambda o: o if all(b in o for b in found.values()) else None)(
        sh(["usbip", "list", "-r", ROUTER_LINK]).stdout), 10, 0.5) or ""
    ok = len(found) == len(DEVICES) and bool(listed)
    return ok, "bus ids %s, speeds %s, exported on %s:3240: %s" % (found, ctx.get("speed"), ROUTER_LINK, bool(listed))


def tap_with(address):
    o = sh(["ip", "-4", "-o", "addr", "show"]).stdout
    for line in o.splitlines():
        f = line.split()
        if f[3].startswith(address + "/") and os.path.exists("/sys/class/net/%s/tun_flags" % f[1]):
            return f[1]
    return None


def check_launcher_member():
    tech = Client("tech")
    ctx["tech"] = tech
    uid = uid_of("tech")
    runtime = "/run/user/%d" % uid
    # What the windowed client makes in the data directory for the portal's configuration.
    config = DATA + "/ovpn/config"
    sh(["setpriv", "--reuid", "tech", "--regid", "tech", "--init-groups", "mkdir", "-p", config], check=True)
    ca, cert = open(DISK + "/pki/ca.crt").read(), open(DISK + "/pki/client.crt").read()
    key = open(DISK + "/pki/client.key").read()
    conf = "\n".join(["client", "dev tap", "dev-type tap", "nobind", "remote-cert-tls server",
                      "verify-x509-name vm-server name", "disable-dco", "verb 3",
                      "<ca>", ca.strip(), "</ca>", "<cert>", cert.strip(), "</cert>",
                      "<key>", key.strip(), "</key>", ""])
    path = config + "/vm.ovpn"
    sh(["setpriv", "--reuid", "tech", "--regid", "tech", "--init-groups", "sh", "-c",
        "umask 022; cat > '%s'" % path], input=conf, check=True)
    cmdline = ('--config vm.ovpn --remote %s --port 1194 --proto udp --log-append "%s/ovpn/openvpn.log" '
               '--management "%s/ovpn-management.sock" unix stdin' % (ROUTER_LINK, DATA, runtime))
    r = tech.ask("ovpn %s|%s|secret\\n" % (config, cmdline))
    reply = r.get("reply", r.get("error", ""))
    m = re.match(r"0x00000000\n0x([0-9a-fA-F]+)\nProcess ID", reply)
    if not m:
        return False, "launcher: %s" % one_line(reply)
    ctx["openvpn_pid"] = int(m.group(1), 16)
    tap = wait_for(lambda: tap_with(CLIENT_TUNNEL), 120, 0.5)
    sock = runtime + "/ovpn-management.sock"
    st = os.stat(sock) if os.path.exists(sock) else None
    import stat as st_mod
    sock_ok = bool(st) and st_mod.S_ISSOCK(st.st_mode) and st.st_uid == uid
    proc_uid = re.search(r"^Uid:\s+(\d+)", open("/proc/%d/status" % ctx["openvpn_pid"]).read(), re.M)
    ok = bool(tap) and sock_ok and proc_uid and int(proc_uid.group(1)) == uid
    return ok, "openvpn pid %d as uid %s, TAP %s with %s, management socket %s (%s)" % (
        ctx["openvpn_pid"], proc_uid and proc_uid.group(1), tap, CLIENT_TUNNEL, sock,
        "the member's socket" if sock_ok else "missing or not the member's")


def check_launcher_nonmember():
    other = Client("other")
    r = other.ask("ovpn %s/ovpn/config|--config vm.ovpn|secret\\n" % DATA)
    other.kill()
    reply = r.get("reply", "")
    return reply.startswith("0x00000001\nCheckCaller"), "launcher: %s" % one_line(reply)


def route_present(net=MACHINE_NET + "/24"):
    shown = sh(["ip", "route", "show", net]).stdout
    return (net.replace("/32", "") + " via " + ROUTER_TUNNEL) in shown


def check_route_member():
    tech = ctx["tech"]
    c = tech.ask("open")["conn"]
    ctx["tech_conn"] = c
    line = "route %%s %s mask 255.255.255.0 %s" % (MACHINE_NET, ROUTER_TUNNEL)
    add = tech.ask("svc %d %s" % (c, line % "add"))["reply"]
    added = route_present()
    delete = tech.ask("svc %d %s" % (c, line % "delete"))["reply"]
    deleted = not route_present()
    # The host route to the device address stays for the USB checks.
    host = tech.ask("svc %d route add %s mask 255.255.255.255 %s" % (c, DEVICE, ROUTER_TUNNEL))["reply"]
    ok = add.startswith("OK, ") and added and delete.startswith("OK, ") and deleted and \
        host.startswith("OK, ") and route_present(DEVICE + "/32")
    return ok, "add %r (present %s), delete %r (gone %s), host route to %s %r" % (
        add, added, delete, deleted, DEVICE, host)


def check_nonmember_refused():
    other = Client("other")
    c = other.ask("open")["conn"]
    route = other.ask("svc %d route add 10.79.0.0 mask 255.255.255.0 %s" % (c, ROUTER_TUNNEL))["reply"]
    usb = other.ask("svc %d usbip_attach %s 3240 %s" % (c, DEVICE, ctx["busid"]["kbd"]))["reply"]
    other.kill()
    present = "10.79.0.0" in sh(["ip", "route"]).stdout
    ok = route.strip() == "FAIL" and usb.strip() == "FAIL,-100" and not present and not on_vhci("kbd")
    return ok, "route %r (route present %s), usbip_attach %r" % (route, present, usb)


def stub_available(busid):
    try:
        return open("/sys/bus/usb/devices/%s/usbip_status" % busid).read().strip() == "1"
    except OSError:
        return False


def service_attach(client, conn, dev):
    """usbip_attach through the service; seconds from the send to the device enumerated."""
    busid = ctx["busid"][dev]
    wait_for(lambda: stub_available(busid), 10)
    client.send("svc %d usbip_attach %s 3240 %s" % (conn, DEVICE, busid))
    seen = wait_for(lambda: on_vhci(dev) and time.monotonic(), 60, 0.002)
    r = client.recv()
    sent = r.get("sent")
    return r.get("reply", r.get("error", "")).strip(), (seen - sent) if seen and sent else None


def debian_attach(dev):
    busid = ctx["busid"][dev]
    wait_for(lambda: stub_available(busid), 10)
    t = time.monotonic()
    p = subprocess.Popen(["usbip", "attach", "-r", DEVICE, "-b", busid],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen = wait_for(lambda: on_vhci(dev) and time.monotonic(), 60, 0.002)
    p.wait(30)
    return (seen - t) if seen else None


def debian_detach_all():
    for port in re.findall(r"Port (\d+): <Port in Use>", sh(["usbip", "port"]).stdout):
        sh(["usbip", "detach", "-p", port])


def check_usb(dev):
    tech = ctx["tech"]
    a = tech.ask("open")["conn"]
    reply, took = service_attach(tech, a, dev)
    m = re.match(r"OK,(\d+),(\d+),(\d+),(\d+)$", reply)
    vendor, product = DEVICES[dev]
    speed = ctx["speed"][dev]
    ids = on_vhci(dev)
    devinfo = bus_devices().get(ids[0]) if ids else None
    status = tech.ask("svc %d usbip_status" % a)["reply"]
    listed = "%s 3240 %s" % (DEVICE, ctx["busid"][dev]) in status
    # The attaching connection ends; its process lives on, so the device stays.
    tech.ask("close %d" % a)
    time.sleep(2.5)
    stays = bool(on_vhci(dev))
    b = tech.ask("open")["conn"]
    detach = tech.ask("svc %d usbip_detach %s 3240 %s" % (b, DEVICE, ctx["busid"][dev]))["reply"].strip()
    gone = wait_for(lambda: not on_vhci(dev), 15)
    tech.ask("close %d" % b)
    ok = bool(m) and devinfo is not None and devinfo[2] == speed and listed and stays and \
        detach == "OK" and gone
    return ok, ("attach %r, enumerated on vhci as %s (%s:%s, %s Mbit/s) %s s after the send, "
                "usbip_status lists it: %s, stays while its client lives: %s, detach %r, gone: %s") % (
        reply, ids, vendor, product, devinfo and devinfo[2], took and round(took, 3), listed, stays,
        detach, gone)


def check_usb_attach_time():
    """The time from usbip_attach to the device enumerated, against Debian's usbip attach."""
    tech = ctx["tech"]
    ratios = []
    details = []
    for dev in DEVICES:
        ours, theirs = [], []
        for _ in range(3):
            c = tech.ask("open")["conn"]
            reply, took = service_attach(tech, c, dev)
            if took is not None:
                ours.append(took)
            tech.ask("svc %d usbip_detach %s 3240 %s" % (c, DEVICE, ctx["busid"][dev]))
            tech.ask("close %d" % c)
            wait_for(lambda: not on_vhci(dev), 15)
            took = debian_attach(dev)
            if took is not None:
                theirs.append(took)
            debian_detach_all()
            wait_for(lambda: not on_vhci(dev), 15)
        if len(ours) == 3 and len(theirs) == 3:
            ratio = sorted(ours)[1] / sorted(theirs)[1]
            ratios.append(ratio)
            measure("usb-attach-%s" % dev, "orvaneserv %.3f s, usbip attach %.3f s, ratio %.2f (goal <= 1.2)"
                    % (sorted(ours)[1], sorted(theirs)[1], ratio))
        details.append("%s: ours %s theirs %s" % (dev, [round(x, 3) for x in ours], [round(x, 3) for x in theirs]))
    return len(ratios) == len(DEVICES), "; ".join(details)


def check_usb_client_killed():
    tech = ctx["tech"]
    c = tech.ask("open")["conn"]
    reply, _ = service_attach(tech, c, "kbd")
    attached = bool(on_vhci("kbd"))
    pid = tech.pid
    tech.kill()
    gone = wait_for(lambda: not on_vhci("kbd"), 15)
    route_gone = wait_for(lambda: not route_present(DEVICE + "/32"), 15)
    ovpn_gone = wait_for(lambda: not os.path.exists("/proc/%d" % ctx["openvpn_pid"]), 15)
    log = open("/var/log/velmora/vpnservicelog.txt", errors="replace").read()
    owner = bool(re.search(r"belongs to process %d\b" % pid, log))
    ok = reply.startswith("OK,") and attached and gone and route_gone and ovpn_gone and owner
    return ok, ("attach %r, client pid %d killed: device detached %s, its route deleted %s, its openvpn "
                "ended %s; the service named the process as owner: %s") % (
        reply, pid, gone, route_gone, ovpn_gone, owner)


def check_velmora_version():
    p = sh(["setpriv", "--reuid", "tech", "--regid", "tech", "--init-groups", "env",
            "QT_QPA_PLATFORM=offscreen", "/usr/bin/velmora", "--version"], timeout=120)
    return p.returncode == 0 and re.search(r"\d+\.\d+", p.stdout + p.stderr) is not None, \
        "exit %d: %s" % (p.returncode, one_line(p.stdout + p.stderr))


# --- upgrade, remove, purge -------------------------------------------------------------------

def main_pids():
    return {u: show(u, "MainPID") for u in UNITS}


def check_upgrade():
    before = main_pids()
    ok, detail = apt_install(DISK + "/velmora-newer.deb")
    version = sh(["dpkg-query", "-W", "-f", "${Version}", "velmora"]).stdout
    active, states = check_units_active()
    after = main_pids()
    restarted = all(after[u] not in ("0", before[u]) for u in UNITS)
    return ok and active and restarted and version.endswith("+vmupgrade1"), \
        "%s; version %s; %s; main pids %s -> %s" % (detail, version, states, before, after)


def our_processes():
    found = []
    for exe in glob.glob("/proc/[0-9]*/exe"):
        try:
            if os.readlink(exe).startswith("/usr/lib/velmora/"):
                found.append(exe.split("/")[2])
        except OSError:
            pass
    return found


def check_remove():
    p = sh(["apt-get", "remove", "-y", "velmora"], timeout=300,
           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    states = unit_states()
    procs = wait_for(lambda: not our_processes(), 10) or our_processes()
    left = os.path.exists("/usr/lib/velmora/orvaneserv") or os.path.exists("/usr/bin/velmora")
    ok = p.returncode == 0 and all(v in ("inactive", "failed", "unknown") for v in states.values()) \
        and procs is True and not left
    return ok, "apt-get remove exit %d; %s; processes left %s; programs left %s" % (
        p.returncode, states, procs if procs is not True else "none", left)


def check_purge():
    p = sh(["apt-get", "purge", "-y", "velmora"], timeout=300,
           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    status = sh(["dpkg-query", "-W", "-f", "${Status}", "velmora"]).stdout
    left = [f for f in ("/etc/velmora", DATA, "/var/log/velmora", "/run/velmora") if os.path.exists(f)]
    enabled = glob.glob("/etc/systemd/system/*/velmora-ovpn-launcher@*") + \
        glob.glob("/etc/systemd/system/*/orvaneserv.service")
    ok = p.returncode == 0 and "installed" not in status.replace("not-installed", "") and not left and not enabled
    return ok, "apt-get purge exit %d; dpkg status %r; left %s; unit links left %s" % (
        p.returncode, status, left, enabled)


# --- the tables -------------------------------------------------------------------------------

FIRST_BOOT = [
    ("vhci-absent-before-install", check_vhci_absent_before_install),
    ("install", check_install),
    ("units-active-after-install", check_units_active),
]

# Checks of other subsystems: (name, function returning (ok, detail)).
EXTRA_CHECKS = []

SECOND_BOOT = [
    ("vhci-loaded-at-boot", check_vhci_loaded_at_boot),
    ("units-active-after-boot", check_units_active),
    ("sandbox-orvaneserv", lambda: check_sandbox(UNITS[0])),
    ("sandbox-launcher", lambda: check_sandbox(UNITS[1])),
    ("security-orvaneserv", lambda: check_security(UNITS[0])),
    ("security-launcher", lambda: check_security(UNITS[1])),
    ("service-open-files", check_service_open_files),
    ("accounts", check_accounts),
    ("router-up", check_router_up),
    ("launcher-member", check_launcher_member),
    ("launcher-nonmember", check_launcher_nonmember),
    ("route-member", check_route_member),
    ("nonmember-refused", check_nonmember_refused),
    ("usb-kbd-high-speed", lambda: check_usb("kbd")),
    ("usb-stick-super-speed", lambda: check_usb("stick")),
    ("usb-attach-time", check_usb_attach_time),
    ("usb-client-killed", check_usb_client_killed),
    ("velmora-version", check_velmora_version),
] + EXTRA_CHECKS + [
    ("upgrade", check_upgrade),
    ("remove", check_remove),
    ("purge", check_purge),
]


def run(table):
    out("VMPLAN " + " ".join(n for n, _ in table))
    for name, fn in table:
        t = time.monotonic()
        try:
            ok, detail = fn()
        except Exception as e:
            ok, detail = False, "%s: %s" % (type(e).__name__, e)
        out("VMCHECK %s %s %s (%.1f s)" % ("PASS" if ok else "FAIL", name, one_line(detail),
                                          time.monotonic() - t))


def main():
    os.makedirs(STATE, exist_ok=True)
    phase = STATE + "/phase"
    if not os.path.exists(phase):
        run(FIRST_BOOT)
        open(phase, "w").write("2\n")
        os.sync()
        return 10
    run(SECOND_BOOT)
    return 0


if __name__ == "__main__":
    sys.exit(main())

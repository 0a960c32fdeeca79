"""Building and tearing down a lab instance: namespaces, links, certificates, processes.

`up` builds everything or nothing: when a step fails, what was built so far is removed again.
`down` finds everything by the instance's names and pid files, so it also cleans up after a
crashed or half-built lab.
"""

import ipaddress
import json
import os
import shutil
import sys
import time
from pathlib import Path

from . import data as labdata
from . import layout, netns, ovpnconf, pki, procs
from .procs import LabError
from .state import State, now

PYENV = {"PYTHONPATH": str(layout.LAB_DIR), "PYTHONDONTWRITEBYTECODE": "1"}
UP_MARKER = "up.json"
READY_TIMEOUT = 10
DEVICE_TIMEOUT = 20


def _env(extra=None):
    env = dict(os.environ)
    env.update(PYENV)
    env.update(extra or {})
    return env


def _fail_point(step):
    # Lets the lab's own tests prove that a failing step leaves nothing behind.
    if os.environ.get("VELMORA_LAB_FAIL_AT") == step:
        raise LabError("step %s failed on purpose (VELMORA_LAB_FAIL_AT)" % step)


def say(text):
    print(text, flush=True)


# -- pieces ------------------------------------------------------------------------------------


def check_data(data):
    tunnel = ipaddress.IPv4Network("%s/%s" % (layout.TUNNEL_NET, layout.TUNNEL_MASK))
    pools = [(ipaddress.IPv4Address(a), ipaddress.IPv4Address(b)) for a, b in layout.POOLS.values()]
    for d in data.devices.values():
        ip = ipaddress.IPv4Address(d.tunnel_ip)
        if ip not in tunnel or str(ip) == layout.TUNNEL_SERVER_IP or \
                any(a <= ip <= b for a, b in pools) or ip in (tunnel.network_address,
                                                              tunnel.broadcast_address):
            raise LabError("device %s: tunnel address %s must lie in %s outside the client pools"
                           % (d.id, d.tunnel_ip, tunnel))


def build_network(lab, data):
    pc, portal, device, machine, lan = (lab.ns(r) for r in layout.ROLES)
    dev = data.present_device
    for ns in lab.all_ns():
        netns.add(ns)
    p = "/%d" % layout.INET_PREFIX
    netns.veth(pc, "inet0", portal, "pc0")
    netns.addr(pc, "inet0", layout.PC_INET_IP + p)
    netns.addr(portal, "pc0", layout.PORTAL_IP + p)
    netns.addr(portal, "pc0", layout.UPDATE_IP + p)
    netns.veth(device, "inet0", portal, "dev0")
    netns.addr(device, "inet0", layout.DEVICE_INET_IP + p)
    netns.addr(portal, "dev0", layout.PORTAL_DEVICE_SIDE_IP + p)
    netns.route(device, layout.PORTAL_IP + "/32", "via", layout.PORTAL_DEVICE_SIDE_IP)
    netns.veth(pc, "lan0", lan, "eth0")
    netns.addr(pc, "lan0", "%s/%d" % (layout.PC_LAN_IP, layout.LAN_PREFIX))
    netns.addr(lan, "eth0", "%s/%d" % (layout.LAN_SEGMENT_IP, layout.LAN_PREFIX))
    # The machine network behind the device, and the further LANs the machine host routes to.
    netns.veth(device, "lan0", machine, "eth0")
    netns.addr(device, "lan0", "%s/%d" % (dev.lan_ip, dev.prefixlen))
    netns.addr(machine, "eth0", "%s/%d" % (dev.machine_host, dev.prefixlen))
    netns.route(machine, "%s/%s" % (layout.TUNNEL_NET, layout.TUNNEL_MASK), "via", dev.lan_ip)
    for r in dev.lan_routes:
        # The machine host stands for a whole further LAN: its address there sits on loopback.
        netns.addr(machine, "lo", r["host"] + "/32")
        netns.route(device, "%s/%d" % (r["network"], r["prefixlen"]), "via", dev.machine_host)
    # The tunnel segment on the portal: a bridge holding 10.0.1.1 with one isolated TAP port per
    # server instance.
    netns.ip("link", "add", "tunbr", "type", "bridge", ns=portal)
    netns.addr(portal, "tunbr", "%s/24" % layout.TUNNEL_SERVER_IP)
    netns.ip("link", "set", "tunbr", "up", ns=portal)
    for port in layout.VPN_PORTS:
        tap = ovpnconf.tap_name(port)
        netns.tap(portal, tap)
        netns.ip("link", "set", tap, "master", "tunbr", ns=portal)
        netns.run(["bridge", "-n", portal, "link", "set", "dev", tap, "isolated", "on"])
    netns.route(portal, "%s/%d" % (dev.network, dev.prefixlen), "via", dev.tunnel_ip)
    for r in dev.lan_routes:
        netns.route(portal, "%s/%d" % (r["network"], r["prefixlen"]), "via", dev.tunnel_ip)
    # The device's end of the tunnel: its fixed address, and everything for the tunnel net goes
    # to the server, which routes between the technicians and the devices.
    netns.tap(device, "tapdev")
    netns.addr(device, "tapdev", dev.tunnel_ip + "/32")
    netns.route(device, layout.TUNNEL_SERVER_IP + "/32", "dev", "tapdev")
    netns.route(device, "%s/%s" % (layout.TUNNEL_NET, layout.TUNNEL_MASK), "via",
                layout.TUNNEL_SERVER_IP)
    for ns in (portal, device):
        netns.sysctl(ns, "net.ipv4.ip_forward", 1)
    # Names the technician's PC resolves, and the proxy in the portal namespace on its behalf
    # (a client behind a proxy leaves the names to it); unknown names fail at once (no resolver
    # answers).
    for role in ("pc", "portal"):
        etc = lab.etc_netns(role)
        etc.mkdir(parents=True, exist_ok=True)
        (etc / "hosts").write_text("127.0.0.1 localhost\n%s %s %s\n%s %s\n" % (
            layout.PORTAL_IP, layout.PORTAL_HOSTNAME, layout.VPN_HOSTNAME, layout.UPDATE_IP,
            layout.UPDATE_HOSTNAME))
        (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")


def _wait_listening(lab, name, port, addr=None, timeout=READY_TIMEOUT):
    def ready():
        pid = procs.running(lab, name)
        if pid is None:
            raise LabError("%s stopped while starting; see %s" % (name, lab.logs / (name + ".log")))
        return procs.tcp_listening(pid, port, addr)
    procs.wait_until(ready, timeout, "%s to listen on port %d" % (name, port))


def start_portal(lab):
    name = "portal"
    procs.start(lab, name, lab.ns("portal"),
                [sys.executable, "-m", "vlab.portal.server", "--run", lab.run, "--data", lab.data_file,
                 "--pki", lab.pki, "--client-config", lab.client_config,
                 "--https", "0.0.0.0:%d" % layout.PORTAL_HTTPS_PORT,
                 "--http", "%s:%d" % (layout.TUNNEL_SERVER_IP, layout.TUNNEL_HTTP_PORT)],
                env=_env())
    _wait_listening(lab, name, layout.PORTAL_HTTPS_PORT)
    _wait_listening(lab, name, layout.TUNNEL_HTTP_PORT, layout.TUNNEL_SERVER_IP)


def start_vpn_server(lab, port):
    name = "vpn-%d" % port
    if procs.running(lab, name):
        return
    procs.start(lab, name, lab.ns("portal"),
                ["openvpn", "--config", lab.ovpn / ("server-%d.conf" % port)], cwd=lab.ovpn)
    _wait_listening(lab, name, port, layout.PORTAL_IP)


def stop_vpn_server(lab, port):
    procs.stop(lab, "vpn-%d" % port)
    # A killed server runs no disconnect hook; forget its sessions here.
    with State(lab.state_file).edit() as st:
        for cn in list(st["vpn"]):
            left = [s for s in st["vpn"][cn] if s.get("port") != port]
            if left:
                st["vpn"][cn] = left
            else:
                del st["vpn"][cn]


def start_mute(lab, port):
    name = "mute-%d" % port
    if procs.running(lab, name):
        return
    procs.start(lab, name, lab.ns("portal"),
                [sys.executable, "-m", "vlab.muteport", layout.PORTAL_IP, str(port)], env=_env())
    _wait_listening(lab, name, port, layout.PORTAL_IP)


def start_machine(lab, data):
    procs.start(lab, "machine", lab.ns("machine"),
                [sys.executable, "-m", "vlab.machine", "--http", str(layout.MACHINE_HOST_HTTP_PORT),
                 "--echo", str(layout.MACHINE_HOST_ECHO_PORT)], env=_env())
    _wait_listening(lab, "machine", layout.MACHINE_HOST_HTTP_PORT)
    _wait_listening(lab, "machine", layout.MACHINE_HOST_ECHO_PORT)


def device_online(lab, data):
    return bool(State(lab.state_file).read()["vpn"].get(data.present_device.vpn_user))


def wait_device(lab, data, timeout=DEVICE_TIMEOUT):
    def ready():
        if procs.running(lab, "device") is None:
            raise LabError("the device's OpenVPN stopped; see %s" % (lab.logs / "device.log"))
        return device_online(lab, data)
    procs.wait_until(ready, timeout, "the device's VPN session")


def start_device(lab, data):
    procs.start(lab, "device", lab.ns("device"),
                ["openvpn", "--config", lab.ovpn / "device.conf"], cwd=lab.ovpn)
    wait_device(lab, data)


def ping(ns, addr, timeout=READY_TIMEOUT):
    procs.wait_until(lambda: netns.in_ns(ns, "ping", "-c", "1", "-W", "1", addr,
                                         check=False).returncode == 0,
                     timeout, "%s to answer ping from %s" % (addr, ns), interval=0.1)


def peers():
    """Peers of later issues: lab/peers/<name>/peer.json says where and how each one runs."""
    out = []
    peers_dir = Path(os.environ.get("VELMORA_LAB_PEERS") or layout.LAB_DIR / "peers")
    for peer_file in sorted(peers_dir.glob("*/peer.json")):
        try:
            doc = json.loads(peer_file.read_text())
        except ValueError as e:
            raise LabError("%s: %s" % (peer_file, e))
        if doc.get("namespace") not in layout.ROLES or not doc.get("command"):
            raise LabError("%s needs a namespace (%s) and a command"
                           % (peer_file, ", ".join(layout.ROLES)))
        out.append((peer_file.parent.name, peer_file.parent, doc))
    return out


def start_peers(lab):
    for name, folder, doc in peers():
        pname = "peer-" + name
        procs.start(lab, pname, lab.ns(doc["namespace"]), doc["command"], cwd=folder,
                    env=_env({"VELMORA_LAB_RUN": str(lab.run), "VELMORA_LAB_PREFIX": lab.prefix,
                              "VELMORA_LAB_DATA": str(lab.data_file)}))
        ready = doc.get("ready") or {}
        pid = procs.running(lab, pname)
        if "tcp" in ready:
            _wait_listening(lab, pname, int(ready["tcp"]), ready.get("addr"))
        elif "udp" in ready:
            procs.wait_until(lambda: procs.udp_bound(pid, int(ready["udp"])), READY_TIMEOUT,
                             "%s to bind UDP port %s" % (pname, ready["udp"]))


# -- up, down, status ----------------------------------------------------------------------------


def anything_exists(lab):
    return lab.run.exists() or any(netns.exists(ns) for ns in lab.all_ns())


def healthy(lab):
    if not (lab.run / UP_MARKER).exists():
        return False
    if not all(netns.exists(ns) for ns in lab.all_ns()):
        return False
    names = procs.known_names(lab)
    return bool(names) and all(procs.running(lab, n) for n in names)


def up(lab, portal_cert="self"):
    if os.geteuid() != 0:
        raise LabError("the lab needs root (network namespaces, TAP devices)")
    for tool in ("ip", "bridge", "openvpn", "openssl", "ping", "sysctl"):
        if shutil.which(tool) is None:
            raise LabError("%s is missing; run scripts/deps.sh" % tool)
    data = labdata.load(lab.data_file)
    check_data(data)
    if healthy(lab):
        say("lab %s is already up (labctl down first to rebuild it)" % lab.prefix)
        return
    if anything_exists(lab):
        say("lab %s is half up; removing the rest first" % lab.prefix)
        down(lab, quiet=True)
    started = time.monotonic()
    try:
        lab.run.mkdir(mode=0o700, parents=True)
        _record_owner(lab)
        for d in (lab.logs, lab.pids):
            d.mkdir()
        _fail_point("pki")
        pki.make(lab.pki)
        st = State(lab.state_file)
        st.reset()
        with st.edit() as doc:
            doc["portal_cert"] = portal_cert
        _fail_point("network")
        build_network(lab, data)
        ovpnconf.write_all(lab, data)
        _fail_point("portal")
        start_portal(lab)
        _fail_point("vpn")
        for port in layout.VPN_PORTS:
            start_vpn_server(lab, port)
        start_machine(lab, data)
        _fail_point("device")
        start_device(lab, data)
        dev = data.present_device
        ping(lab.ns("portal"), dev.tunnel_ip)
        ping(lab.ns("portal"), dev.machine_host)
        _fail_point("peers")
        start_peers(lab)
        (lab.run / UP_MARKER).write_text(json.dumps({"since": now(), "prefix": lab.prefix}) + "\n")
    except BaseException as e:
        say("labctl up failed: %s" % e)
        _show_logs(lab)
        say("removing what was built")
        down(lab, quiet=True)
        if isinstance(e, LabError):
            raise
        raise LabError(str(e) or type(e).__name__)
    say("lab %s is up (%.1f s)" % (lab.prefix, time.monotonic() - started))
    say("  portal:        https://%s:{1194,80,443}/portal/index.php  (certificate: %s)"
        % (layout.PORTAL_IP, "self-signed" if portal_cert == "self" else "lab authority"))
    say("  client config: %s" % lab.client_config)
    say("  lab CA:        %s" % (lab.pki / "ca.crt"))
    say("  namespaces:    %s" % " ".join(lab.all_ns()))


OWNER_FILE = "owner"


def _record_owner(lab):
    """A test that builds a private lab names itself (VELMORA_LAB_OWNER_PID), so that `sweep` can
    take the lab away once that test has gone without its `down` (killed at a time-out)."""
    owner = os.environ.get("VELMORA_LAB_OWNER_PID", "")
    if not owner.isdigit():
        return
    started = procs.start_time(int(owner))
    if started:
        (lab.run / OWNER_FILE).write_text("%s %s\n" % (owner, started))


def _owner_gone(run_dir):
    """True when the run directory names an owner and that process no longer runs."""
    try:
        pid, started = (run_dir / OWNER_FILE).read_text().split()
        return not procs.pid_alive(int(pid), started)
    except (OSError, ValueError):
        return False


def sweep(run_base=None):
    """Takes down every lab instance whose owning test has gone. Instances without an owner (the
    demo, a lab built by hand) and those of running tests stay. Returns the prefixes removed."""
    base = Path(run_base or os.environ.get("VELMORA_LAB_RUN_BASE") or layout.DEFAULT_RUN_BASE)
    removed = []
    try:
        entries = sorted(p for p in base.iterdir() if p.is_dir())
    except OSError:
        return removed
    for run_dir in entries:
        if layout.PREFIX_RE.match(run_dir.name) and _owner_gone(run_dir):
            down(layout.Lab(prefix=run_dir.name, run_dir=str(run_dir)), quiet=True)
            removed.append(run_dir.name)
    return removed


def _show_logs(lab, lines=8):
    try:
        logs = sorted(lab.logs.glob("*.log"))
    except OSError:
        return
    for log in logs:
        try:
            tail = log.read_text(errors="replace").splitlines()[-lines:]
        except OSError:
            continue
        if tail:
            say("--- %s" % log.name)
            for line in tail:
                say("    " + line)


def down(lab, quiet=False):
    removed = []
    # The device first, so the servers see it leave; the rest in any order.
    names = procs.known_names(lab)
    for name in sorted(names, key=lambda n: (n != "device", n)):
        if procs.stop(lab, name):
            removed.append("process " + name)
    # Whatever else still runs in the lab's namespaces (clients a test started there, say)
    # would keep a namespace alive after its deletion.
    for ns in lab.all_ns():
        left = [(p, procs.start_time(p)) for p in netns.pids(ns)]
        left = [(p, st) for p, st in left if st]
        if left:
            procs.terminate(left)
            removed.append("%d process(es) left in %s" % (len(left), ns))
    for ns in lab.all_ns():
        if netns.exists(ns):
            netns.delete(ns)
            removed.append("namespace " + ns)
    for role in layout.ROLES:
        etc = lab.etc_netns(role)
        if etc.exists():
            for f in ("hosts", "resolv.conf"):
                try:
                    (etc / f).unlink()
                except FileNotFoundError:
                    pass
            try:
                etc.rmdir()
            except OSError:
                pass
    if lab.run.exists():
        shutil.rmtree(lab.run, ignore_errors=True)
        removed.append("run directory " + str(lab.run))
    # Parents that only existed for the lab go too; anything in them that is not ours stays.
    for parent in (layout.DEFAULT_RUN_BASE, Path("/etc/netns")):
        try:
            parent.rmdir()
        except OSError:
            pass
    leftover = [ns for ns in lab.all_ns() if netns.exists(ns)]
    if leftover:
        raise LabError("could not remove namespace(s): %s" % " ".join(leftover))
    if not quiet:
        if removed:
            say("lab %s is down; removed: %s" % (lab.prefix, ", ".join(removed)))
        else:
            say("lab %s was not up" % lab.prefix)

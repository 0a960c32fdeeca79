"""labctl's verbs that act on a running lab: status, fault switches, portal state."""

import json

from . import data as labdata
from . import layout, netns, procs
from . import world
from .procs import LabError
from .state import State, attach

say = world.say


def _require_up(lab):
    if not (lab.run / world.UP_MARKER).exists():
        raise LabError("lab %s is not up (labctl up)" % lab.prefix)


def status(lab):
    """Prints the lab's state; returns 0 when up and healthy, 1 when degraded, 2 when down."""
    if not world.anything_exists(lab):
        say("lab %s: down" % lab.prefix)
        return 2
    healthy = world.healthy(lab)
    say("lab %s: %s" % (lab.prefix, "up" if healthy else "DEGRADED (some part is missing)"))
    say("run directory: %s" % lab.run)
    say("namespaces:")
    for ns in lab.all_ns():
        say("  %-16s %s" % (ns, "present" if netns.exists(ns) else "MISSING"))
    say("processes:")
    for name in procs.known_names(lab):
        pid = procs.running(lab, name)
        say("  %-16s %s" % (name, "pid %d" % pid if pid else "NOT RUNNING"))
    st = State(lab.state_file).read()
    say("portal certificate: %s" % ("self-signed" if st["portal_cert"] == "self" else "lab authority"))
    say("VPN sessions:")
    for cn, sessions in sorted(st["vpn"].items()):
        for s in sessions:
            say("  %-16s %-12s port %-5s from %s since %s" % (cn, s["ip"], s["port"], s["real"],
                                                            s["since"]))
    say("portal sessions:")
    for s in sorted(st["sessions"].values(), key=lambda s: s.get("t", 0)):
        say("  %-16s %-4s %-6s since %s" % (s["user"], s["stage"], s["origin"], s["created"]))
    say("attached:")
    for user, dev in sorted(st["attached"].items()):
        say("  %-16s -> %s" % (user, dev))
    say("announced clients:")
    for user, a in sorted(st["announced"].items()):
        say("  %-16s version %s, os %s, from %s at %s" % (user, a["version"], a["os"], a["ip"],
                                                         a["time"]))
    say("faults: %s" % describe_faults(st["faults"]))
    _serial_status(lab)
    say("peer counters:")
    for counters in sorted(lab.run.glob("peer-*.json")):
        say("  %-16s %s" % (counters.stem, describe_peer_counters(counters)))
    return 0 if healthy else 1


def _serial_status(lab, faults_only=False):
    """The serial server's part of status and fault, when it runs."""
    from . import serialctl
    if not serialctl.available(lab):
        return
    try:
        reply = serialctl.request(lab, {"cmd": "status"})
    except LabError as e:
        say("serial server: %s" % e)
        return
    if faults_only:
        say("serial faults: %s" % serialctl.describe_faults(reply["ports"]))
    else:
        for line in serialctl.status_lines(reply):
            say(line)


def describe_peer_counters(path):
    """A peer's counters file (lab/peers/*) as "name=value" pairs; its lists and maps left out."""
    try:
        doc = json.loads(path.read_text())
    except (OSError, ValueError):
        return "(unreadable)"
    return ", ".join("%s=%s" % (k, v) for k, v in sorted(doc.items()) if not isinstance(v, (dict, list)))


def describe_faults(f):
    parts = []
    if f["vpn_stopped"]:
        parts.append("vpn-stop")
    parts += ["port-refuse %d" % p for p in f["refused_ports"]]
    parts += ["port-mute %d" % p for p in f["muted_ports"]]
    parts += ["page-fail %s %s%s" % (r["pattern"], r["status"],
                                     " (%d more)" % r["times"] if r.get("times") else "")
              for r in f["page_fail"]]
    if f["delay_ms"]:
        parts.append("delay %d" % f["delay_ms"])
    if f["getinfo_code"] is not None:
        parts.append("getinfo-code %d" % f["getinfo_code"])
    if f["setinfo_code"] is not None:
        parts.append("setinfo-code %d" % f["setinfo_code"])
    if f.get("session_delay_s"):
        parts.append("session-delay %g" % f["session_delay_s"])
    if f.get("pc_link_down"):
        parts.append("link-down")
    return ", ".join(parts) if parts else "none"


def _port(text):
    try:
        port = int(text)
    except ValueError:
        port = None
    if port not in layout.VPN_PORTS:
        raise LabError("the VPN ports are %s" % ", ".join(str(p) for p in layout.VPN_PORTS))
    return port


def _code(text):
    if text == "off":
        return None
    try:
        return int(text)
    except ValueError:
        raise LabError("a result code is an integer (for example -1, -2, -3, -255) or off")


def _sync_servers(lab):
    """Starts or stops the server instances and stand-ins to match the fault switches, then waits
    for the device to be back when it has a port to come back through."""
    f = State(lab.state_file).read()["faults"]
    started = False
    for port in layout.VPN_PORTS:
        blocked = port in f["refused_ports"] or port in f["muted_ports"]
        if f["vpn_stopped"] or blocked:
            world.stop_vpn_server(lab, port)
        if port not in f["muted_ports"]:
            procs.stop(lab, "mute-%d" % port)
        if port in f["muted_ports"]:
            world.start_mute(lab, port)
        if not f["vpn_stopped"] and not blocked and not procs.running(lab, "vpn-%d" % port):
            world.start_vpn_server(lab, port)
            started = True
    # The PC's internet link, as a laptop's goes with sleep or a lost network: the interface
    # itself goes down (its address stays), so the PC's packets to the portal go nowhere while
    # the connections over it stay open.
    netns.ip("link", "set", "inet0", "down" if f.get("pc_link_down") else "up", ns=lab.ns("pc"))
    open_ports = [p for p in layout.VPN_PORTS
                  if not f["vpn_stopped"] and p not in f["refused_ports"] + f["muted_ports"]]
    data = labdata.load(lab.data_file)
    if started and open_ports and not world.device_online(lab, data):
        world.wait_device(lab, data)


def fault(lab, args):
    _require_up(lab)
    st = State(lab.state_file)
    if not args:
        say("faults: %s" % describe_faults(st.read()["faults"]))
        _serial_status(lab, faults_only=True)
        return
    verb, rest = args[0], args[1:]
    need = {"vpn-stop": 0, "vpn-start": 0, "port-refuse": 1, "port-mute": 1, "port-open": 1,
            "page-fail": (1, 3), "page-ok": 1, "delay": 1, "getinfo-code": 1, "setinfo-code": 1,
            "session-delay": 1,
            "link-down": 0, "link-up": 0, "clear": 0}
    if verb not in need:
        raise LabError("unknown fault %r; see labctl --help" % verb)
    n = need[verb]
    if (isinstance(n, tuple) and not n[0] <= len(rest) <= n[1]) or (isinstance(n, int) and
                                                                     len(rest) != n):
        raise LabError("wrong number of arguments for fault %s" % verb)
    with st.edit() as doc:
        f = doc["faults"]
        if verb == "vpn-stop":
            f["vpn_stopped"] = True
        elif verb == "vpn-start":
            f["vpn_stopped"] = False
        elif verb in ("port-refuse", "port-mute", "port-open"):
            port = _port(rest[0])
            f["refused_ports"] = [p for p in f["refused_ports"] if p != port]
            f["muted_ports"] = [p for p in f["muted_ports"] if p != port]
            if verb == "port-refuse":
                f["refused_ports"].append(port)
            elif verb == "port-mute":
                f["muted_ports"].append(port)
        elif verb == "page-fail":
            status = rest[1] if len(rest) > 1 else "500"
            if status != "reset":
                try:
                    status = int(status)
                except ValueError:
                    status = 0
                if not 400 <= status <= 599:
                    raise LabError("page-fail takes an HTTP error status (400-599) or reset")
            rule = {"pattern": rest[0], "status": status}
            if len(rest) > 2:
                try:
                    rule["times"] = int(rest[2])
                except ValueError:
                    rule["times"] = 0
                if rule["times"] < 1:
                    raise LabError("page-fail TIMES is a count of requests (1 or more)")
            f["page_fail"] = [r for r in f["page_fail"] if r["pattern"] != rest[0]]
            f["page_fail"].append(rule)
        elif verb == "page-ok":
            f["page_fail"] = [r for r in f["page_fail"] if r["pattern"] != rest[0]]
        elif verb == "delay":
            try:
                f["delay_ms"] = max(0, int(rest[0]))
            except ValueError:
                raise LabError("delay takes milliseconds")
        elif verb == "getinfo-code":
            f["getinfo_code"] = _code(rest[0])
        elif verb == "setinfo-code":
            f["setinfo_code"] = _code(rest[0])
        elif verb == "session-delay":
            try:
                f["session_delay_s"] = max(0.0, float(rest[0]))
            except ValueError:
                raise LabError("session-delay takes seconds")
        elif verb in ("link-down", "link-up"):
            f["pc_link_down"] = verb == "link-down"
        elif verb == "clear":
            f.clear()
            f.update({"vpn_stopped": False, "refused_ports": [], "muted_ports": [], "page_fail": [],
                      "delay_ms": 0, "getinfo_code": None, "setinfo_code": None,
                      "session_delay_s": 0, "pc_link_down": False})
    _sync_servers(lab)
    say("faults: %s" % describe_faults(st.read()["faults"]))
    if verb == "clear":
        from . import serialctl
        if serialctl.available(lab):
            serialctl.request(lab, {"cmd": "clear", "port": "all"})
        _serial_status(lab, faults_only=True)


def portal(lab, args):
    _require_up(lab)
    st = State(lab.state_file)
    data = labdata.load(lab.data_file)
    if args[:1] == ["attach"] and len(args) == 3:
        user, dev = args[1], args[2]
        if user not in data.accounts:
            raise LabError("no account %r" % user)
        if dev not in data.accounts[user].devices:
            raise LabError("device %r is not in the account of %s" % (dev, user))
        with st.edit() as doc:
            attach(doc, user, dev)
        say("%s attached to %s" % (user, dev))
    elif args[:1] == ["detach"] and len(args) == 2:
        with st.edit() as doc:
            was = doc["attached"].pop(args[1], None)
        say("%s detached%s" % (args[1], "" if was else " (was not attached)"))
    elif args[:1] == ["cert"] and len(args) == 2 and args[1] in ("self", "ca"):
        with st.edit() as doc:
            doc["portal_cert"] = args[1]
        say("portal certificate: %s" % ("self-signed" if args[1] == "self" else "lab authority"))
    else:
        raise LabError("portal attach USER DEVICE | portal detach USER | portal cert self|ca")


def env(lab):
    """Shell assignments of the lab's paths and addresses, for scripts: eval "$(labctl env)"."""
    dev = labdata.load(lab.data_file).present_device
    values = [
        ("VELMORA_LAB_PREFIX", lab.prefix),
        ("VELMORA_LAB_RUN", str(lab.run)),
        ("VELMORA_LAB_NS_PC", lab.ns("pc")),
        ("VELMORA_LAB_NS_PORTAL", lab.ns("portal")),
        ("VELMORA_LAB_NS_DEVICE", lab.ns("device")),
        ("VELMORA_LAB_NS_MACHINE", lab.ns("machine")),
        ("VELMORA_LAB_NS_LAN", lab.ns("lan")),
        ("VELMORA_LAB_SERVER", layout.PORTAL_IP),
        ("VELMORA_LAB_SERVER_NAME", layout.PORTAL_HOSTNAME),
        ("VELMORA_LAB_PORTAL_URL", "https://%s:443/portal/index.php" % layout.PORTAL_IP),
        ("VELMORA_LAB_UPDATE_IP", layout.UPDATE_IP),
        ("VELMORA_LAB_PC_LAN_IP", layout.PC_LAN_IP),
        ("VELMORA_LAB_CLIENT_CONFIG", str(lab.client_config)),
        ("VELMORA_LAB_CA", str(lab.pki / "ca.crt")),
        ("VELMORA_LAB_PORTAL_CERT", str(lab.pki / "portal-self.crt")),
        ("VELMORA_LAB_DEVICE_TUNNEL_IP", dev.tunnel_ip),
        ("VELMORA_LAB_DEVICE_LAN_IP", dev.lan_ip),
        ("VELMORA_LAB_MACHINE_HOST", dev.machine_host),
    ]
    for k, v in values:
        say("%s=%s" % (k, v))

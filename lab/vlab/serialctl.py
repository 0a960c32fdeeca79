"""labctl's `serial` verbs: the device's serial server (lab/peers/serial-server) seen and steered
through its control socket <run>/serial/control.sock (one JSON request per connection, one JSON
line back). Tests may use `request` directly."""

import json
import socket
import time

from . import world
from .procs import LabError

say = world.say
USAGE = """serial [status] [--json]             ports, holders, connections, lines, counters, faults
serial lines PORT [cts=0|1] [dsr=0|1] [dcd=0|1]
                                     the modem lines the device reports (sent at once)
serial mode PORT|all pty|echo|modbus pty: bridged to the pty; echo: every byte comes back;
                                     modbus: a Modbus RTU unit 1 answers (README.md)
serial driver PORT TEXT|default      the driver parameter text (\\n for a line feed)
serial drop PORT [reset]             the device closes (or resets) the data connection
serial reset                         faults off, lines on, mode pty, driver texts back
serial fault                         the serial fault switches
serial fault udp-silent on|off [PORT]      requests are counted but not answered
serial fault held-by IP|off [PORT]         another computer holds the port until a release
serial fault tcp-refuse on|off [PORT]      nothing listens on the TCP data port
serial fault reset-after BYTES|off [PORT]  a data connection is reset after BYTES payload bytes
serial fault stray on|off [PORT]           each reply comes after two decoy datagrams "9": one
                                           from the other UDP port, one from the tunnel address
serial fault clear [PORT]                  serial fault switches off
PORT is 1 or 2; a fault without PORT applies to both."""


def control_path(lab):
    return lab.run / "serial" / "control.sock"


def request(lab, req, timeout=5.0):
    """Sends one request to the serial server; returns its answer (a dict)."""
    path = str(control_path(lab))
    deadline = time.monotonic() + 3.0
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(path)
            break
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            if time.monotonic() >= deadline:
                raise LabError("the serial server does not answer on %s (see logs/peer-serial-"
                               "server.log)" % path)
            time.sleep(0.1)
    try:
        s.sendall(json.dumps(req).encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError as e:
        raise LabError("serial server control: %s" % e)
    finally:
        s.close()
    try:
        reply = json.loads(data.decode())
    except ValueError:
        raise LabError("serial server control: no answer")
    if not reply.get("ok"):
        raise LabError("serial server: %s" % reply.get("error"))
    return reply


def available(lab):
    return control_path(lab).exists()


def describe_faults(ports):
    parts = []
    for n, p in sorted(ports.items()):
        f = p["faults"]
        if f["udp_silent"]:
            parts.append("udp-silent %s" % n)
        if f["held_by"]:
            parts.append("held-by %s %s" % (f["held_by"], n))
        if f["tcp_refuse"]:
            parts.append("tcp-refuse %s" % n)
        if f["reset_after"] is not None:
            parts.append("reset-after %d %s" % (f["reset_after"], n))
        if f.get("stray"):
            parts.append("stray %s" % n)
    return ", ".join(parts) if parts else "none"


def status_lines(reply):
    out = ["serial server %s:" % reply["version"]]
    for n, p in sorted(reply["ports"].items()):
        c = p["connection"]
        lines = p["lines"]
        cl = p["client_lines"]
        out.append("  port %s: UDP %d, TCP %d, serial device %s -> %s, mode %s"
                   % (n, p["udp_port"], p["tcp_port"], p["pty"], p["pty_device"], p["mode"]))
        out.append("    held by %s; connection %s" % (
            p["holder"] or "nobody",
            "none" if c is None else "%s since %s, %d bytes in, %d out" % (
                c["peer"], c["since"], c["bytes_in"], c["bytes_out"])))
        out.append("    device lines CTS=%d DSR=%d DCD=%d; client lines %s" % (
            lines["cts"], lines["dsr"], lines["dcd"],
            "none yet" if cl is None else "RTS=%d DTR=%d" % (cl["rts"], cl["dtr"])))
        out.append("    connections %d, turned away %d, reset %d; requests %s%s" % (
            p["connections"], p["refused"], p["resets"],
            ", ".join("%s %d" % kv for kv in sorted(p["requests"].items())) or "none",
            ", the last from %s" % p["last_request_from"] if p["last_request_from"] else ""))
    out.append("  serial faults: %s" % describe_faults(reply["ports"]))
    return out


def _port_arg(text, allow_all=False):
    if allow_all and text == "all":
        return "all"
    if text not in ("1", "2"):
        raise LabError("PORT is 1 or 2%s" % (" or all" if allow_all else ""))
    return int(text)


def _on_off(text):
    if text not in ("on", "off"):
        raise LabError("on or off")
    return text == "on"


def fault(lab, args):
    if not args:
        say("serial faults: %s" % describe_faults(request(lab, {"cmd": "status"})["ports"]))
        return
    name, rest = args[0], args[1:]
    if name == "clear":
        if len(rest) > 1:
            raise LabError("serial fault clear [PORT]")
        req = {"cmd": "clear", "port": _port_arg(rest[0]) if rest else "all"}
    else:
        if len(rest) not in (1, 2):
            raise LabError("serial fault %s VALUE [PORT]" % name)
        port = _port_arg(rest[1]) if len(rest) == 2 else "all"
        value = rest[0]
        if name in ("udp-silent", "tcp-refuse", "stray"):
            value = _on_off(value)
        elif name == "held-by":
            if value == "off":
                value = None
            else:
                import ipaddress
                try:
                    value = str(ipaddress.IPv4Address(value))
                except ValueError:
                    raise LabError("held-by takes an IPv4 address or off")
        elif name == "reset-after":
            if value == "off":
                value = None
            else:
                try:
                    value = int(value)
                except ValueError:
                    value = -1
                if value < 0:
                    raise LabError("reset-after takes a byte count or off")
        else:
            raise LabError("unknown serial fault %r\n%s" % (name, USAGE))
        req = {"cmd": "fault", "name": name, "value": value, "port": port}
    reply = request(lab, req)
    say("serial faults: %s" % describe_faults(reply["ports"]))


def main(lab, args):
    """labctl serial ..."""
    if lab is not None and not (lab.run / world.UP_MARKER).exists():
        raise LabError("lab %s is not up (labctl up)" % lab.prefix)
    verb, rest = (args[0], args[1:]) if args else ("status", [])
    if verb == "status":
        reply = request(lab, {"cmd": "status"})
        if rest == ["--json"]:
            say(json.dumps(reply, indent=1, sort_keys=True))
        elif not rest:
            for line in status_lines(reply):
                say(line)
        else:
            raise LabError("serial status [--json]")
    elif verb == "lines":
        if not rest:
            raise LabError("serial lines PORT [cts=0|1] [dsr=0|1] [dcd=0|1]")
        req = {"cmd": "lines", "port": _port_arg(rest[0], allow_all=True)}
        for item in rest[1:]:
            k, _, v = item.partition("=")
            if k not in ("cts", "dsr", "dcd") or v not in ("0", "1"):
                raise LabError("lines are given as cts=0|1, dsr=0|1, dcd=0|1")
            req[k] = int(v)
        reply = request(lab, req)
        for n, p in sorted(reply["ports"].items()):
            say("port %s: CTS=%d DSR=%d DCD=%d" % (n, p["lines"]["cts"], p["lines"]["dsr"],
                                                   p["lines"]["dcd"]))
    elif verb == "mode":
        if len(rest) != 2:
            raise LabError("serial mode PORT|all pty|echo|modbus")
        request(lab, {"cmd": "mode", "port": _port_arg(rest[0], allow_all=True), "mode": rest[1]})
        say("port %s: mode %s" % (rest[0], rest[1]))
    elif verb == "driver":
        if len(rest) != 2:
            raise LabError("serial driver PORT TEXT|default")
        text = None if rest[1] == "default" else rest[1].replace("\\n", "\n")
        request(lab, {"cmd": "driver", "port": _port_arg(rest[0], allow_all=True), "text": text})
        say("port %s: driver parameters %s" % (rest[0], "default" if text is None else "set"))
    elif verb == "drop":
        if len(rest) not in (1, 2) or rest[1:] not in ([], ["reset"]):
            raise LabError("serial drop PORT [reset]")
        request(lab, {"cmd": "drop", "port": _port_arg(rest[0], allow_all=True),
                      "reset": rest[1:] == ["reset"]})
        say("port %s: data connection %s" % (rest[0], "reset" if rest[1:] else "closed"))
    elif verb == "reset" and not rest:
        reply = request(lab, {"cmd": "clear", "port": "all", "all": True})
        say("serial faults: %s" % describe_faults(reply["ports"]))
    elif verb == "fault":
        fault(lab, rest)
    else:
        raise LabError("usage:\n" + USAGE)

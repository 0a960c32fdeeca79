"""labctl units: what the local units (lab/peers/units) hold and the switches that make one
misbehave. The simulator writes units/state.json in the run directory and rereads
units/control.json there on every datagram."""

import json
import os

from .procs import LabError

USAGE = ("usage: labctl units [show|json] | units silent SERIAL [AFTER_BLOCKS] | units answer SERIAL"
         " | units drop SERIAL N | units reboot-silence SERIAL SECONDS"
         " | units activation-delay SERIAL MS | units reset")


def _dir(lab):
    return lab.run / "units"


def read_state(lab):
    try:
        return json.loads((_dir(lab) / "state.json").read_text())["units"]
    except (FileNotFoundError, ValueError, KeyError):
        raise LabError("the units of lab %s are not running (labctl up)" % lab.prefix)


def _control(lab):
    try:
        return json.loads((_dir(lab) / "control.json").read_text())
    except (FileNotFoundError, ValueError):
        return {}


def _write_control(lab, control):
    d = _dir(lab)
    d.mkdir(parents=True, exist_ok=True)
    tmp = d / "control.json.tmp"
    tmp.write_text(json.dumps(control, indent=1))
    os.replace(tmp, d / "control.json")


def _serial(lab, serial):
    if serial not in [u["serial"] for u in read_state(lab)]:
        raise LabError("no unit with serial number %r" % serial)
    return serial


def _number(text, what):
    try:
        value = int(text)
    except ValueError:
        raise LabError("%s must be a whole number, not %r" % (what, text))
    if value < 0:
        raise LabError("%s must not be negative" % what)
    return value


def show(lab, out):
    for u in read_state(lab):
        out("%-10s %-14s %-12s %-9s reboots %d, keep-alives %d" % (
            u["serial"], u["name"], u["type"], u["state"], u["reboots"], u["keepalives"]))
        f = u.get("file")
        if f:
            out("    file %s, %d bytes, sha256 %s%s" % (f["name"], f["size"], f["sha256"],
                                                      ", activated" if f["activated"] else ""))
        for a in u["activations"]:
            out("    activation: %s%s" % (a["command"], "" if a["found"] else " (file not found)"))
    control = {k: v for k, v in _control(lab).items() if k != "reset"}
    if control:
        out("switches: %s" % json.dumps(control, sort_keys=True))


def command(lab, args, out=print):
    if not args or args == ["show"]:
        show(lab, out)
        return
    if args == ["json"]:
        out(json.dumps(read_state(lab), indent=1))
        return
    if args == ["reset"]:
        # Switches off, and the units forget their files, activations and reboots.
        _write_control(lab, {"reset": os.urandom(8).hex()})
        return
    control = _control(lab)
    verb = args[0]
    if verb == "silent" and len(args) in (2, 3):
        entry = control.setdefault(_serial(lab, args[1]), {})
        entry["silent"] = 1
        entry["silent_after_blocks"] = _number(args[2], "AFTER_BLOCKS") if len(args) == 3 else 0
    elif verb == "answer" and len(args) == 2:
        entry = control.setdefault(_serial(lab, args[1]), {})
        entry.pop("silent", None)
        entry.pop("silent_after_blocks", None)
    elif verb == "drop" and len(args) == 3:
        control.setdefault(_serial(lab, args[1]), {})["drop_every"] = _number(args[2], "N")
    elif verb == "reboot-silence" and len(args) == 3:
        control.setdefault(_serial(lab, args[1]), {})["reboot_silent_s"] = _number(args[2], "SECONDS")
    elif verb == "activation-delay" and len(args) == 3:
        control.setdefault(_serial(lab, args[1]), {})["activation_delay_ms"] = _number(args[2], "MS")
    else:
        raise LabError(USAGE)
    _write_control(lab, control)

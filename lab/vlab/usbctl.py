"""labctl usb: the switches of the device's USB/IP server (lab/peers/usbip-server)."""

import json
import os

from . import procs, world
from .procs import LabError

say = world.say


def _files(lab):
    d = lab.run / "usbip"
    return d / "control.json", d / "state.json"


def usb(lab, args):
    if not (lab.run / world.UP_MARKER).exists():
        raise LabError("lab %s is not up (labctl up)" % lab.prefix)
    control, state = _files(lab)
    doc = json.loads(control.read_text()) if control.exists() else {}
    held = set(doc.get("held", []))
    down = bool(doc.get("down", False))
    if args[:1] in (["held"], ["free"]) and len(args) == 2:
        (held.add if args[0] == "held" else held.discard)(args[1])
    elif args in (["down"], ["up"]):
        down = args[0] == "down"
    elif args:
        raise LabError("usb takes held BUSID, free BUSID, down, up or nothing")
    if args:
        control.parent.mkdir(parents=True, exist_ok=True)
        tmp = control.with_suffix(".tmp")
        tmp.write_text(json.dumps({"held": sorted(held), "down": down}))
        os.replace(tmp, control)
        # The server reads its switches within 50 ms; say what it does once it has.
        procs.wait_until(lambda: (_state(state).get("down") == down and
                                  _state(state).get("held") == sorted(held)), 5,
                               "the USB/IP server to take the switch", interval=0.02)
    st = _state(state)
    say("usb: %s, held by another computer: %s, imported: %s" % (
        "down" if st.get("down") else "up", ", ".join(sorted(held)) or "none",
        ", ".join("%s by %s" % kv for kv in sorted(st.get("imported", {}).items())) or "none"))


def _state(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return {}

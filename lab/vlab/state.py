"""The lab's run-time state: who is logged in, which session is attached to which device, the VPN
sessions the server reported, and the fault switches.

One JSON file in the run directory, shared by labctl, the portal process and the OpenVPN hooks.
Writers take an exclusive lock and replace the file atomically, so readers never see half a file
and need no lock.
"""

import contextlib
import fcntl
import json
import os
import time

EMPTY_FAULTS = {
    "vpn_stopped": False,
    "refused_ports": [],
    "muted_ports": [],
    "page_fail": [],        # [{"pattern": text, "status": int or "reset", "times": n (optional)}]
    "delay_ms": 0,
    "getinfo_code": None,
    "setinfo_code": None,
    "session_delay_s": 0,   # getinfo answers -3 until this long after the attachment
    "pc_link_down": False,  # the PC's internet link (inet0 in the pc namespace) is down
}


def empty_state():
    return {
        "portal_cert": "self",
        "sessions": {},      # session id -> {"user", "stage", "created", "origin"}
        "attached": {},      # portal user -> device id
        "attached_at": {},   # portal user -> time of the attachment (seconds since the epoch)
        "vpn": {},           # common name -> [{"ip", "port", "real", "since"}]
        "announced": {},     # portal user -> {"version", "os", "ip", "time"}
        "faults": json.loads(json.dumps(EMPTY_FAULTS)),
    }


class State:
    def __init__(self, path):
        self.path = str(path)
        self.lock_path = self.path + ".lock"

    def read(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError):
            return empty_state()
        base = empty_state()
        base.update(doc)
        faults = dict(EMPTY_FAULTS)
        faults.update(base.get("faults") or {})
        base["faults"] = faults
        return base

    def _write(self, doc):
        tmp = "%s.%d.tmp" % (self.path, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(doc, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(tmp, self.path)

    @contextlib.contextmanager
    def edit(self):
        """Read-modify-write under the lock: `with st.edit() as doc: doc[...] = ...`."""
        fd = os.open(self.lock_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            doc = self.read()
            yield doc
            self._write(doc)
        finally:
            os.close(fd)

    def reset(self):
        with self.edit() as doc:
            doc.clear()
            doc.update(empty_state())


def attach(doc, user, device):
    """Attaches USER's portal session to DEVICE in the state DOC, noting when."""
    doc["attached"][user] = device
    doc.setdefault("attached_at", {})[user] = time.time()


def now():
    return time.strftime("%Y-%m-%d %H:%M:%S")

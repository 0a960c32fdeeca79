#!/usr/bin/python3
"""The maker's units on the technician's local network: one UDP socket on port 25353 that
answers the device configuration protocol for every unit of units.json (or the file named by
VELMORA_LAB_UNITS). Requests arrive by limited broadcast and name their unit by serial number;
replies go back to the sender. Transferred files are stored under the run directory, activation
commands are recorded (nothing is ever run), and labctl's switches (silence, dropped datagrams)
are read from units/control.json there; every unit's state is written to units/state.json."""

import hashlib
import json
import os
import socket
import struct
import sys
import time
from pathlib import Path

PORT = 25353
HERE = Path(__file__).resolve().parent
ACTIVATIONS = ("/bin/config_man.sh /var/tmp/", "/etc/rc.d/init.d/cfg cp_cfg /var/tmp/")


def frame(cmd, sub, payload=b""):
    return struct.pack(">HBB", len(payload) + 2, cmd, sub) + payload


def item(data):
    return struct.pack(">H", len(data)) + data


def split_serial(payload):
    """serial + NUL + rest; without the NUL the request names no unit."""
    serial, nul, rest = payload.partition(b"\0")
    return (serial.decode("latin-1") if nul else None), rest


class Units:
    def __init__(self, table, run_dir):
        self.table = table
        self.units = {u["serial"]: u for u in table["units"]}
        self.dir = Path(run_dir) / "units"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.control_file = self.dir / "control.json"
        self.state_file = self.dir / "state.json"
        self.control = {}
        self.control_mtime = None
        self.count = {}
        self.generation = None
        self.reset()

    def reset(self):
        """Every unit as at the start: no file, no activation, no reboot, answering."""
        self.state = {s: {"serial": s, "name": u["name"], "type": u["type"], "state": "up",
                          "silent_until": 0.0, "receiving": None, "blocks": 0, "file": None,
                          "activations": [], "reboots": 0, "keepalives": 0, "commands": []}
                      for s, u in self.units.items()}
        self.incoming = {}
        self.write_state()

    # labctl's switches, reread when the file changes.
    def read_control(self):
        try:
            mtime = self.control_file.stat().st_mtime_ns
        except FileNotFoundError:
            self.control, self.control_mtime = {}, None
            return
        if mtime != self.control_mtime:
            try:
                self.control = json.loads(self.control_file.read_text() or "{}")
            except ValueError:
                self.control = {}
            self.control_mtime = mtime
            self.count = {}  # every Nth counts from the switch on
            if self.control.get("reset") != self.generation:
                self.generation = self.control.get("reset")
                self.reset()

    def switch(self, serial, name, default=0):
        return self.control.get(serial, {}).get(name, default)

    def write_state(self):
        now = time.monotonic()
        out = []
        for s, st in self.state.items():
            view = {k: v for k, v in st.items() if k not in ("silent_until", "receiving")}
            if st["state"] == "rebooting" and now >= st["silent_until"]:
                st["state"] = view["state"] = "up"
            if self.switch(s, "silent") and not self.switch(s, "silent_after_blocks"):
                view["state"] = "silent"
            out.append(view)
        tmp = self.state_file.with_suffix(".tmp")
        tmp.write_text(json.dumps({"units": out}, indent=1))
        os.replace(tmp, self.state_file)

    def answering(self, serial):
        """Whether the unit answers now: not switched silent, not rebooting, not a dropped datagram."""
        st = self.state[serial]
        if self.switch(serial, "silent"):
            after = self.switch(serial, "silent_after_blocks")
            if not after or st["blocks"] >= after:
                return False
        if time.monotonic() < st["silent_until"]:
            return False
        every = self.switch(serial, "drop_every")
        if every:
            self.count[serial] = self.count.get(serial, 0) + 1
            if self.count[serial] % every == 0:
                return False
        return True

    def scan_reply(self, u):
        numbers = socket.inet_aton(u["ip"]) + socket.inet_aton(u["mask"]) + \
            bytes(int(x, 16) for x in u["mac"].split(":"))
        payload = item(u["type"].encode("latin-1")) + item(u["name"].encode("latin-1")) + \
            item(u["serial"].encode("latin-1")) + item(numbers) + \
            item(u["firmware"].encode()) + item(b"\x01")
        return frame(0x01, 0xF0, payload)

    def command_reply(self, u, st, command):
        for prefix in ACTIVATIONS:
            if command.startswith(prefix):
                name = command[len(prefix):]
                have = st["file"] is not None and st["file"]["name"] == name
                st["activations"].append({"command": command, "file": name, "found": have})
                if have:
                    st["file"]["activated"] = True
                delay = self.switch(u["serial"], "activation_delay_ms", self.table.get("activation_delay_ms", 0))
                return ("configuration %s activated" % name if have else "%s: not found" % name), delay
        st["commands"].append(command)
        template = self.table.get("commands", {}).get(command)
        if template is None:
            return "sh: %s: not found" % command.split(" ")[0], 0
        return template.format(**u), 0

    def handle(self, data):
        """Replies (delay_s, bytes) for one request."""
        if len(data) < 4:
            return []
        _, cmd, sub = struct.unpack(">HBB", data[:4])
        payload = data[4:]
        self.read_control()
        if (cmd, sub) == (0x00, 0x00):
            for st in self.state.values():
                st["keepalives"] += 1
            return []
        if (cmd, sub) == (0x01, 0xF0):
            return [(0.0, self.scan_reply(u)) for s, u in self.units.items() if self.answering(s)]
        serial, rest = split_serial(payload)
        u = self.units.get(serial)
        if u is None or not self.answering(serial):
            return []
        st = self.state[serial]
        if cmd == 0x02 and sub == 0x03:
            return [(0.0, frame(0x02, 0x03, serial.encode("latin-1")))]
        if cmd == 0x02 and sub == 0x04:
            return [(0.0, frame(0x02, 0x04, socket.inet_aton(u["ip"])))]
        if cmd == 0x02 and sub == 0x05:
            return [(0.0, frame(0x02, 0x05, ("Version %s -- build 2026" % u["firmware"]).encode()))]
        if cmd == 0x21 and sub == 0x01:
            st["reboots"] += 1
            st["state"] = "rebooting"
            silent = self.switch(serial, "reboot_silent_s", self.table.get("reboot_silent_s", 3))
            st["silent_until"] = time.monotonic() + 0.05 + silent
            return [(0.0, frame(0x21, 0x01))]
        if cmd == 0x21 and sub == 0x02:
            text, delay_ms = self.command_reply(u, st, rest.decode("latin-1"))
            return [(delay_ms / 1000.0, frame(0x21, 0x02, text.encode("latin-1", "replace")))]
        if cmd == 0x31 and sub == 0x01:
            name = rest.partition(b"\0")[0].decode("latin-1")
            self.incoming[serial] = (name, bytearray())
            st["blocks"] = 0
            return [(0.0, frame(0x31, 0x01))]
        if cmd == 0x31 and sub == 0x03:
            if serial not in self.incoming:
                return []
            self.incoming[serial][1].extend(rest)
            st["blocks"] += 1
            return [(0.0, frame(0x31, 0x03))]
        if cmd == 0x31 and sub == 0x02:
            if serial not in self.incoming:
                return []
            name, content = self.incoming.pop(serial)
            # Only the file name part, never a path, becomes a file here.
            safe = os.path.basename(name) or "unnamed"
            folder = self.dir / serial
            folder.mkdir(exist_ok=True)
            (folder / safe).write_bytes(bytes(content))
            st["file"] = {"name": name, "size": len(content),
                          "sha256": hashlib.sha256(content).hexdigest(), "activated": False}
            return [(0.0, frame(0x31, 0x02))]
        return []


def main():
    table_file = Path(os.environ.get("VELMORA_LAB_UNITS") or HERE / "units.json")
    run_dir = os.environ.get("VELMORA_LAB_RUN") or "/tmp/velmora-units"
    units = Units(json.loads(table_file.read_text()), run_dir)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", PORT))
    pending = []  # (due, bytes, address)
    while True:
        now = time.monotonic()
        timeout = max(0.0, min(d for d, _, _ in pending) - now) if pending else 0.5
        sock.settimeout(timeout)
        try:
            data, addr = sock.recvfrom(65535)
        except socket.timeout:
            data = None
        if data is not None:
            for delay, reply in units.handle(data):
                pending.append((time.monotonic() + delay, reply, addr))
            units.write_state()
        now = time.monotonic()
        due = [p for p in pending if p[0] <= now]
        pending = [p for p in pending if p[0] > now]
        for _, reply, addr in due:
            sock.sendto(reply, addr)
        if data is None:
            units.read_control()
            units.write_state()


if __name__ == "__main__":
    sys.exit(main())

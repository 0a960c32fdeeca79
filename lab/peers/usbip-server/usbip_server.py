"""The device's USB/IP server: shares three simulated USB devices on TCP 3240 and answers the
device list and import requests of the USB/IP protocol (all fields big-endian). A device is busy
while a connection holds its import; when that connection closes the device is free again. The
device carries no USB traffic: after an import the connection is held open and whatever the
importer sends is read and dropped.

Switches, read from <run>/usbip/control.json whenever it changes (written by `labctl usb`):
  {"held": ["1-2"], "down": false}
"held" devices are taken by another computer: they stay in the list and their import is refused
as busy. "down" closes the listener and every connection (connection refused) until it is off.
The server writes <run>/usbip/state.json, {"imported": {"1-1": "10.0.1.1:41234"}, "held": [],
"down": false},
after every change, for the tests.

Standalone: python3 usbip_server.py --listen 127.0.0.1 --port 0 --dir DIR (the chosen port is
written to DIR/port)."""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

VERSION = 0x0111
OP_REQ_DEVLIST, OP_REP_DEVLIST = 0x8005, 0x0005
OP_REQ_IMPORT, OP_REP_IMPORT = 0x8003, 0x0003
ST_OK, ST_NA, ST_DEV_BUSY = 0, 1, 2

# busid, busnum, devnum, speed (1 low, 2 full, 3 high, 5 super), vendor, product, bcdDevice,
# class, subclass, protocol, interfaces (class, subclass, protocol), name
DEVICES = [
    ("1-1", 1, 2, 2, 0x0403, 0x6001, 0x0600, 0, 0, 0, [(0xFF, 0xFF, 0xFF)], "FT232 serial adapter"),
    ("1-2", 1, 3, 3, 0x0781, 0x5567, 0x0100, 0, 0, 0, [(0x08, 0x06, 0x50)], "USB flash drive"),
    ("2-1", 2, 2, 5, 0x152D, 0x0578, 0x0209, 0, 0, 0, [(0x08, 0x06, 0x62)], "SATA bridge"),
]


def device_record(dev):
    busid, busnum, devnum, speed, vid, pid, bcd, cls, sub, proto, ifaces, _ = dev
    path = ("/sys/devices/platform/vlab-usb/usb%d/%s" % (busnum, busid)).encode()
    return (path.ljust(256, b"\0") + busid.encode().ljust(32, b"\0") +
            struct.pack(">IIIHHHBBBBBB", busnum, devnum, speed, vid, pid, bcd, cls, sub, proto, 1, 1,
                        len(ifaces)))


def devlist_reply():
    out = struct.pack(">HHII", VERSION, OP_REP_DEVLIST, ST_OK, len(DEVICES))
    for dev in DEVICES:
        out += device_record(dev)
        for c, s, p in dev[10]:
            out += struct.pack(">BBBB", c, s, p, 0)
    return out


def import_reply(status, dev=None):
    out = struct.pack(">HHI", VERSION, OP_REP_IMPORT, status)
    return out + device_record(dev) if status == ST_OK else out


class Server:
    def __init__(self, host, port, state_dir):
        self.host, self.port, self.dir = host, port, state_dir
        self.listener = None
        self.conns = {}  # socket -> {"buf": bytes, "busid": str or None, "peer": str}
        self.held, self.down = set(), False
        self.control_mtime = None

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        s.listen(16)
        self.port = s.getsockname()[1]
        self.listener = s

    def close_all(self):
        if self.listener:
            self.listener.close()
            self.listener = None
        for c in list(self.conns):
            self.drop(c)

    def imported(self):
        return {st["busid"]: st["peer"] for st in self.conns.values() if st["busid"]}

    def write_state(self):
        tmp = os.path.join(self.dir, "state.json.tmp")
        with open(tmp, "w") as f:
            json.dump({"imported": self.imported(), "held": sorted(self.held), "down": self.down,
                       "port": self.port}, f)
        os.replace(tmp, os.path.join(self.dir, "state.json"))

    def read_control(self):
        path = os.path.join(self.dir, "control.json")
        try:
            mtime = os.stat(path).st_mtime_ns
        except FileNotFoundError:
            mtime = None
        if mtime == self.control_mtime:
            return
        self.control_mtime = mtime
        doc = {}
        if mtime is not None:
            try:
                with open(path) as f:
                    doc = json.load(f)
            except (OSError, ValueError):
                return  # half written: read again at the next change
        self.held = set(doc.get("held", []))
        down = bool(doc.get("down", False))
        if down and not self.down:
            self.close_all()
            log("down: listener and connections closed")
        elif not down and self.down:
            self.open()
            log("up again on port %d" % self.port)
        self.down = down
        self.write_state()

    def drop(self, c):
        st = self.conns.pop(c, None)
        c.close()
        if st and st["busid"]:
            log("%s released %s" % (st["peer"], st["busid"]))

    def handle(self, c):
        st = self.conns[c]
        try:
            data = c.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop(c)
            self.write_state()
            return
        if st["busid"]:
            return  # USB traffic of an imported device: nothing to carry it to
        st["buf"] += data
        while len(st["buf"]) >= 8:
            version, code = struct.unpack(">HH", st["buf"][:4])
            if version != VERSION or code not in (OP_REQ_DEVLIST, OP_REQ_IMPORT):
                log("%s: not a USB/IP request, closed" % st["peer"])
                self.drop(c)
                return
            if code == OP_REQ_DEVLIST:
                st["buf"] = st["buf"][8:]
                c.sendall(devlist_reply())
                log("%s: device list" % st["peer"])
                continue
            if len(st["buf"]) < 40:
                return
            busid = st["buf"][8:40].split(b"\0", 1)[0].decode("latin-1")
            st["buf"] = st["buf"][40:]
            dev = next((d for d in DEVICES if d[0] == busid), None)
            if dev is None:
                c.sendall(import_reply(ST_NA))
                log("%s: import %s refused: no such device" % (st["peer"], busid))
            elif busid in self.held or busid in self.imported():
                c.sendall(import_reply(ST_DEV_BUSY))
                log("%s: import %s refused: busy" % (st["peer"], busid))
            else:
                c.sendall(import_reply(ST_OK, dev))
                st["busid"] = busid
                log("%s: imported %s" % (st["peer"], busid))
                self.write_state()
                return

    def run(self, lifetime):
        end = time.monotonic() + lifetime if lifetime else None
        while end is None or time.monotonic() < end:
            self.read_control()
            socks = list(self.conns) + ([self.listener] if self.listener else [])
            ready = select.select(socks, [], [], 0.05)[0] if socks else (time.sleep(0.05) or [])
            for s in ready:
                if s is self.listener:
                    try:
                        c, addr = s.accept()
                    except OSError:
                        continue
                    self.conns[c] = {"buf": b"", "busid": None, "peer": "%s:%d" % addr}
                elif s in self.conns:
                    self.handle(s)


def log(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="0.0.0.0")
    ap.add_argument("--port", type=int, default=3240)
    ap.add_argument("--dir", help="control and state files (default <run>/usbip)")
    ap.add_argument("--lifetime", type=float, default=0, help="seconds, 0: until stopped")
    a = ap.parse_args(argv)
    state_dir = a.dir or os.path.join(os.environ["VELMORA_LAB_RUN"], "usbip")
    os.makedirs(state_dir, exist_ok=True)
    server = Server(a.listen, a.port, state_dir)
    server.open()
    server.read_control()
    server.write_state()
    with open(os.path.join(state_dir, "port.tmp"), "w") as f:
        f.write("%d\n" % server.port)
    os.replace(os.path.join(state_dir, "port.tmp"), os.path.join(state_dir, "port"))
    log("sharing %s on %s:%d" % (", ".join(d[0] for d in DEVICES), a.listen, server.port))
    server.run(a.lifetime)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

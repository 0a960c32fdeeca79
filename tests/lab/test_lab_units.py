#!/usr/bin/python3
"""The lab's local units: the device configuration protocol by limited broadcast from the PC's
local network, transferred files kept byte for byte, activations recorded, the silence after a
reboot, and labctl's switches (silent, silent after N blocks, every Nth datagram dropped)."""

import hashlib
import json
import socket
import struct
import time
import unittest

from lab_harness import LabInstance, main_needing_namespaces
from vlab.nsnet import ns_socket

PC_LAN = "192.168.200.1"
UNITS = {"1122334455": ("VR-200", "Press-Line-1", "3.2.1"),
         "2200110001": ("KVR7-LTE", "Mixer Hall 2", "1.1.1"),
         "3300220002": ("418-332-EU", "Dosing", "1.0.7"),
         "4400330003": ("VR-200", "Old-Press", "3.2.0")}


def frame(cmd, sub, payload=b""):
    return struct.pack(">HBB", len(payload) + 2, cmd, sub) + payload


def serial(s):
    return s.encode() + b"\0"


def items(payload):
    out, off = [], 0
    while off < len(payload):
        (n,) = struct.unpack(">H", payload[off:off + 2])
        out.append(payload[off + 2:off + 2 + n])
        off += 2 + n
    return out


class LabUnitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = LabInstance("u")
        cls.lab.labctl("down", check=False)
        cls.lab.labctl("up", timeout=180)

    @classmethod
    def tearDownClass(cls):
        cls.lab.labctl("down", check=False)

    def setUp(self):
        self.lab.labctl("units", "reset")
        self.sock = ns_socket(self.lab.ns("pc"), socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((PC_LAN, 25352))
        self.addCleanup(self.sock.close)

    def send(self, data):
        self.sock.sendto(data, ("255.255.255.255", 25353))

    def replies(self, wait=0.5):
        out, deadline = [], time.monotonic() + wait
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(65535)
            except socket.timeout:
                return out
            out.append(data)

    def ask(self, cmd, sub, payload=b"", wait=0.5):
        self.send(frame(cmd, sub, payload))
        return self.replies(wait)

    def units(self):
        return {u["serial"]: u for u in json.loads(self.lab.labctl("units", "json").stdout)}

    def test_scan_lists_every_unit_with_its_fields(self):
        got = {}
        for r in self.ask(0x01, 0xF0):
            self.assertEqual(r[2:4], b"\x01\xf0")
            self.assertEqual(struct.unpack(">H", r[:2])[0], len(r) - 2)
            it = items(r[4:])
            self.assertEqual(len(it), 6)
            self.assertEqual(len(it[3]), 14)
            got[it[2].decode()] = (it[0].decode(), it[1].decode(), socket.inet_ntoa(it[3][:4]))
        self.assertEqual(set(got), set(UNITS))
        self.assertEqual(got["2200110001"][1], "Mixer Hall 2")
        self.assertEqual(got["1122334455"][2], got["4400330003"][2], "two units share one address")

    def test_readings_answer_only_for_their_serial(self):
        for s, (_, _, fw) in UNITS.items():
            with self.subTest(serial=s):
                self.assertEqual(self.ask(0x02, 0x03, serial(s)), [frame(0x02, 0x03, s.encode())])
                (version,) = self.ask(0x02, 0x05, serial(s))
                self.assertEqual(version[:4], b"\x00" + bytes([len(version) - 2]) + b"\x02\x05")
                self.assertIn(b"Version " + fw.encode() + b" --", version)
        (lan,) = self.ask(0x02, 0x04, serial("3300220002"))
        self.assertEqual(lan, frame(0x02, 0x04, socket.inet_aton("10.20.30.40")))
        self.assertEqual(self.ask(0x02, 0x03, serial("999")), [])
        self.assertEqual(self.ask(0x02, 0x03, b"1122334455"), [], "a serial without its NUL names nobody")

    def transfer(self, s, name, content):
        self.assertEqual(self.ask(0x31, 0x01, serial(s) + name.encode() + b"\0", 0.3), [frame(0x31, 0x01)])
        for i in range(0, len(content), 1000):
            replies = self.ask(0x31, 0x03, serial(s) + content[i:i + 1000], 0.3)
            if replies != [frame(0x31, 0x03)]:
                return False
        return self.ask(0x31, 0x02, serial(s), 0.3) == [frame(0x31, 0x02)]

    def test_transfer_activation_and_reboot(self):
        content = bytes(range(256)) * 9 + b"\0tail"
        self.assertTrue(self.transfer("1122334455", "VR-200.1122334455.cfg.zelq", content))
        unit = self.units()["1122334455"]
        self.assertEqual(unit["file"], {"name": "VR-200.1122334455.cfg.zelq", "size": len(content),
                                        "sha256": hashlib.sha256(content).hexdigest(), "activated": False})
        stored = self.lab.run / "units" / "1122334455" / "VR-200.1122334455.cfg.zelq"
        self.assertEqual(stored.read_bytes(), content)
        cmd = b"/bin/config_man.sh /var/tmp/VR-200.1122334455.cfg.zelq"
        (act,) = self.ask(0x21, 0x02, serial("1122334455") + cmd)
        self.assertIn(b"activated", act)
        (other,) = self.ask(0x21, 0x02, serial("1122334455") + b"/etc/rc.d/init.d/cfg cp_cfg /var/tmp/nope")
        self.assertIn(b"not found", other)
        unit = self.units()["1122334455"]
        self.assertTrue(unit["file"]["activated"])
        self.assertEqual([(a["command"], a["found"]) for a in unit["activations"]],
                         [(cmd.decode(), True), ("/etc/rc.d/init.d/cfg cp_cfg /var/tmp/nope", False)])
        self.assertIn("activation: " + cmd.decode(), self.lab.labctl("units").stdout)
        # The small command table; anything else is not found.
        (version,) = self.ask(0x21, 0x02, serial("2200110001") + b"cat /etc/version")
        self.assertEqual(version[4:], b"Version 1.1.1 -- KVR7-LTE")
        (unknown,) = self.ask(0x21, 0x02, serial("2200110001") + b"rm -rf /")
        self.assertEqual(unknown[4:], b"sh: rm: not found")
        # A reboot is answered, then the unit is silent for the configured time.
        self.lab.labctl("units", "reboot-silence", "1122334455", "2")
        self.assertEqual(self.ask(0x21, 0x01, serial("1122334455")), [frame(0x21, 0x01)])
        self.assertEqual(self.units()["1122334455"]["state"], "rebooting")
        self.assertEqual(self.ask(0x02, 0x03, serial("1122334455"), 1.0), [])
        scan = [items(r[4:])[2] for r in self.ask(0x01, 0xF0)]
        self.assertNotIn(b"1122334455", scan)
        time.sleep(1.2)
        self.assertEqual(len(self.ask(0x02, 0x03, serial("1122334455"))), 1)
        self.assertEqual(self.units()["1122334455"]["reboots"], 1)

    def test_switches_silence_and_dropped_datagrams(self):
        self.lab.labctl("units", "silent", "3300220002")
        self.assertEqual(self.ask(0x02, 0x03, serial("3300220002")), [])
        self.assertIn("silent", self.lab.labctl("units").stdout)
        self.lab.labctl("units", "answer", "3300220002")
        self.assertEqual(len(self.ask(0x02, 0x03, serial("3300220002"))), 1)
        # Silent after two blocks: the third block goes unanswered.
        self.lab.labctl("units", "silent", "3300220002", "2")
        self.assertFalse(self.transfer("3300220002", "x.zel", b"z" * 5000))
        self.assertEqual(self.units()["3300220002"]["blocks"], 2)
        self.lab.labctl("units", "answer", "3300220002")
        # Every third datagram for the unit is dropped.
        self.lab.labctl("units", "drop", "2200110001", "3")
        answered = [len(self.ask(0x02, 0x03, serial("2200110001"), 0.2)) for _ in range(6)]
        self.assertEqual(answered, [1, 1, 0, 1, 1, 0])
        self.assertNotEqual(self.lab.labctl("units", "drop", "nobody", "3", check=False).returncode, 0)

    def test_keepalives_are_counted_not_answered(self):
        before = self.units()["1122334455"]["keepalives"]
        self.assertEqual(self.ask(0x00, 0x00), [])
        self.assertEqual(self.units()["1122334455"]["keepalives"], before + 1)


if __name__ == "__main__":
    main_needing_namespaces()

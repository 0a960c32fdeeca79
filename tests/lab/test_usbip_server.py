#!/usr/bin/python3
"""The lab's USB/IP server on loopback: the device list and import replies byte by byte, a
device busy while imported and free when its connection ends, the "held by another computer"
and "down" switches, and requests that are not USB/IP."""

import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SRC = os.environ.get("VELMORA_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SERVER = os.path.join(SRC, "lab", "peers", "usbip-server", "usbip_server.py")


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def wait_for(predicate, what, timeout=5.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


class UsbIpServerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.log = open(os.path.join(self.dir.name, "server.log"), "w")
        self.addCleanup(self.log.close)
        self.proc = subprocess.Popen([sys.executable, SERVER, "--listen", "127.0.0.1", "--port", "0", "--dir",
                                      self.dir.name, "--lifetime", "120"], stdout=self.log)
        self.addCleanup(self.stop)
        wait_for(lambda: os.path.exists(self.path("port")), "the server's port")
        with open(self.path("port")) as f:
            self.port = int(f.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def state(self):
        with open(self.path("state.json")) as f:
            return json.load(f)

    def switch(self, held=(), down=False):
        with open(self.path("control.tmp"), "w") as f:
            json.dump({"held": list(held), "down": down}, f)
        os.replace(self.path("control.tmp"), self.path("control.json"))
        wait_for(lambda: self.state()["down"] == down and self.state()["held"] == sorted(held), "the switch")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(s.close)
        return s

    def devlist(self):
        s = self.connect()
        s.sendall(bytes.fromhex("0111800500000000"))
        head = recv_exact(s, 12)
        version, code, status, count = struct.unpack(">HHII", head)
        self.assertEqual((version, code, status), (0x0111, 0x0005, 0))
        devices = []
        for _ in range(count):
            rec = recv_exact(s, 312)
            self.assertEqual(len(rec), 312)
            busid = rec[256:288].split(b"\0", 1)[0].decode()
            busnum, devnum, speed, vid, pid, bcd, cls, sub, proto, conf, nconf, nif = struct.unpack(
                ">IIIHHHBBBBBB", rec[288:312])
            ifaces = recv_exact(s, 4 * nif)
            self.assertEqual(len(ifaces), 4 * nif)
            devices.append((busid, busnum, devnum, speed, vid, pid, nif))
        return devices

    def import_(self, busid, sock=None):
        s = sock or self.connect()
        s.sendall(struct.pack(">HHI", 0x0111, 0x8003, 0) + busid.encode().ljust(32, b"\0"))
        head = recv_exact(s, 8)
        version, code, status = struct.unpack(">HHI", head)
        self.assertEqual((version, code), (0x0111, 0x0003))
        if status:
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):  # a refusal is the header alone
                s.recv(1)
            return s, status, None
        rec = recv_exact(s, 312)
        self.assertEqual(len(rec), 312)
        self.assertEqual(rec[256:288].split(b"\0", 1)[0].decode(), busid)
        return s, 0, struct.unpack(">III", rec[288:300])

    def test_device_list(self):
        self.assertEqual(self.devlist(), [("1-1", 1, 2, 2, 0x0403, 0x6001, 1), ("1-2", 1, 3, 3, 0x0781, 0x5567, 1),
                                          ("2-1", 2, 2, 5, 0x152D, 0x0578, 1)])
        # Two requests in one packet get two replies on the same connection.
        s = self.connect()
        s.sendall(bytes.fromhex("0111800500000000") * 2)
        one = 12 + 3 * (312 + 4)
        self.assertEqual(len(recv_exact(s, 2 * one)), 2 * one)

    def test_busy_while_imported_and_free_after(self):
        s, status, ids = self.import_("1-2")
        self.assertEqual((status, ids), (0, (1, 3, 3)))
        wait_for(lambda: "1-2" in self.state()["imported"], "the import in the state file")
        self.assertEqual(self.import_("1-2")[1], 2)          # busy
        self.assertEqual(self.import_("1-1")[1], 0)          # the others are not
        self.assertEqual(len(self.devlist()), 3)             # still listed
        s.sendall(b"\0" * 48)                                # USB traffic is taken and dropped
        s.close()
        wait_for(lambda: "1-2" not in self.state()["imported"], "the release")
        self.assertEqual(self.import_("1-2")[1], 0)

    def test_unknown_device_and_foreign_requests(self):
        self.assertEqual(self.import_("7-7")[1], 1)
        for junk in (b"GET / HTTP/1.0\r\n\r\n", bytes.fromhex("0110800500000000"), bytes.fromhex("0111800900000000")):
            with self.subTest(junk=junk):
                s = self.connect()
                s.sendall(junk)
                self.assertEqual(s.recv(100), b"")          # closed without an answer
        self.assertEqual(len(self.devlist()), 3)

    def test_held_and_down_switches(self):
        self.switch(held=["1-1"])
        self.assertEqual(self.import_("1-1")[1], 2)
        self.assertEqual(self.import_("1-2")[1], 0)
        self.switch()
        self.assertEqual(self.import_("1-1")[1], 0)

        kept, _, _ = self.import_("2-1")
        self.switch(down=True)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2)
        kept.settimeout(2)
        self.assertEqual(kept.recv(1), b"")                 # the imports end with it
        self.assertEqual(self.state()["imported"], {})
        self.switch(down=False)
        self.assertEqual(len(self.devlist()), 3)


if __name__ == "__main__":
    unittest.main()

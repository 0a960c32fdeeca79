#!/usr/bin/python3
"""The device's serial server in a private lab: the UDP control dialogue with its holder state,
the data connections bridged byte-exact to the device-side ptys, the line-state frames, and the
fault switches. The machine host (on the device's LAN) plays the technician's computer; one test
goes through a real tunnel from the PC."""

import hashlib
import json
import os
import select
import socket
import struct
import subprocess
import threading
import time
import unittest

from lab_harness import LabInstance, OpenVpnClient, main_needing_namespaces
from vlab.nsnet import ns_connect, ns_socket

DEVICE = "192.168.100.1"
MACHINE = "192.168.100.10"
UDP = {1: 25400, 2: 25401}
TCP = {1: 7001, 2: 7002}


def frame(payload, lines=0):
    return struct.pack(">HB", len(payload), lines) + payload


class FrameReader:
    """Frames from a data connection, split however the stream arrives."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def next(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 3:
                length = (self.buf[0] << 8) | self.buf[1]
                if len(self.buf) >= 3 + length:
                    state, payload = self.buf[2], bytes(self.buf[3:3 + length])
                    del self.buf[:3 + length]
                    return length, state, payload
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no complete frame within %.1f s" % timeout)
            self.sock.settimeout(left)
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise AssertionError("connection closed while a frame was expected")
            self.buf += chunk


class LabSerialTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = LabInstance("s")
        cls.lab.labctl("up")

    @classmethod
    def tearDownClass(cls):
        cls.lab.labctl("down", check=False)

    def setUp(self):
        self.udp = ns_socket(self.lab.ns("machine"), type=socket.SOCK_DGRAM)
        self.addCleanup(self.udp.close)

    def tearDown(self):
        self.lab.labctl("serial", "reset")
        for port in (1, 2):
            self.ask(port, b"C\x00")     # nobody holds either interface for the next test

    def status(self):
        return json.loads(self.lab.labctl("serial", "status", "--json").stdout)["ports"]

    def ask(self, port, request, timeout=2.0, sock=None):
        """Sends one request; returns (reply text, source) or (None, None) without a reply."""
        sock = sock or self.udp
        sock.settimeout(timeout)
        sock.sendto(request, (DEVICE, UDP[port]))
        try:
            data, src = sock.recvfrom(4096)
        except socket.timeout:
            return None, None
        return data.decode("ascii"), src

    def connect(self, port):
        s = ns_connect(self.lab.ns("machine"), (DEVICE, TCP[port]))
        self.addCleanup(s.close)
        return s

    def open_device_side(self, port):
        fd = os.open(str(self.lab.run / "serial" / ("port%d" % port)), os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        return fd

    def wait_for(self, predicate, what, timeout=5.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.05)

    def test_every_request_is_answered_from_its_own_port_with_the_interface_state(self):
        driver = {1: "Name: MODBUS-RTU,MB-RTU-1,G1,1.0\nA: 7 - 0 - 0,1,100,1,1,1,1\n"
                     "B: 7 - 0 - 0,1,100,1,1,1,1\n",
                  2: "Name: MPI,GT-MPI-NET,G2,2.1\nA: 8 - 1 - 1,1,50,1,1,1,1\n"
                     "B: 8 - 1 - 1,1,50,1,1,1,1\n"}
        for port in (1, 2):
            other = 3 - port
            # request, expected reply; the holder state changes along the table.
            steps = [
                (b"A", "VLAB-SERIAL 2.4.1"),
                (b"P", str(TCP[port])),
                (b"B", "0"),
                (b"D\xf0", "0.0.0.0"),
                (b"D\x01", MACHINE),
                (b"T\x01", driver[port]),
                (b"C\x01", "OK"),
                (b"B", "1"),
                (b"D\xf0", MACHINE),
                (b"C\x00", "OK"),
                (b"B", "0"),
                (b"D\xf0", "0.0.0.0"),
            ]
            for request, expected in steps:
                with self.subTest(port=port, request=request):
                    reply, src = self.ask(port, request)
                    self.assertEqual(reply, expected)
                    self.assertEqual(src, (DEVICE, UDP[port]))
            # Switching one interface on leaves the other one free.
            self.assertEqual(self.ask(port, b"C\x01")[0], "OK")
            self.assertEqual(self.ask(other, b"B")[0], "0")
            self.assertEqual(self.ask(port, b"C\x00")[0], "OK")
        # Malformed requests are counted and get no answer.
        unknown = self.status()["1"]["requests"].get("unknown", 0)
        for request in (b"Z", b"C\x05", b"D\x02", b"T", b""):
            with self.subTest(request=request):
                self.assertEqual(self.ask(1, request, timeout=0.3), (None, None))
        self.assertEqual(self.status()["1"]["requests"]["unknown"], unknown + 5)
        # The driver text is the device's to change.
        self.lab.labctl("serial", "driver", "2", "Name: X,Y,Z,1\\nA: 1 - 2 - 3,4,5,6,7,8,9\\n")
        self.assertEqual(self.ask(2, b"T\x01")[0], "Name: X,Y,Z,1\nA: 1 - 2 - 3,4,5,6,7,8,9\n")
        self.assertEqual(self.ask(1, b"T\x01")[0], driver[1])

    def test_a_held_interface_names_its_holder_until_released(self):
        # Held by a computer the lab only names: the state says so, its data port turns the
        # machine away, the other interface is untouched.
        refused = self.status()["1"]["refused"]
        self.lab.labctl("serial", "fault", "held-by", "10.0.1.99", "1")
        self.assertIn("held-by 10.0.1.99 1", self.lab.labctl("fault").stdout)
        self.assertEqual(self.ask(1, b"B")[0], "1")
        self.assertEqual(self.ask(1, b"D\xf0")[0], "10.0.1.99")
        self.assertEqual(self.ask(2, b"B")[0], "0")
        s = self.connect(1)
        s.settimeout(5)
        self.assertEqual(s.recv(16), b"", "a held interface must turn the connection away")
        self.assertEqual(self.status()["1"]["refused"], refused + 1)
        # The release (what the client's take-over sends) frees it for the next connection.
        self.assertEqual(self.ask(1, b"C\x00")[0], "OK")
        self.assertEqual(self.ask(1, b"B")[0], "0")
        self.assertEqual(self.lab.labctl("serial", "fault").stdout.strip(), "serial faults: none")
        reader = FrameReader(self.connect(1))
        self.assertEqual(reader.next(), (0, 0x07, b""))

        # Held for real: a live data connection makes its peer the holder; a second connection is
        # turned away; a release closes the first one.
        self.assertEqual(self.ask(1, b"B")[0], "1")
        self.assertEqual(self.ask(1, b"D\xf0")[0], MACHINE)
        second = self.connect(1)
        second.settimeout(5)
        self.assertEqual(second.recv(16), b"")
        self.assertEqual(self.ask(1, b"C\x00")[0], "OK")
        reader.sock.settimeout(5)
        self.assertEqual(reader.sock.recv(16), b"", "the release must close the data connection")
        self.assertEqual(self.ask(1, b"B")[0], "0")

        # A switch-on holds the interface until its connection has come and gone, also when the
        # computer never sends its release.
        self.assertEqual(self.ask(1, b"C\x01")[0], "OK")
        third = self.connect(1)
        self.assertEqual(FrameReader(third).next(), (0, 0x07, b""))
        self.assertEqual(self.ask(1, b"B")[0], "1")
        third.close()
        self.wait_for(lambda: self.status()["1"]["connection"] is None, "the connection's end")
        self.assertEqual(self.ask(1, b"B")[0], "0")
        self.assertEqual(self.ask(1, b"D\xf0")[0], "0.0.0.0")

    def test_silent_and_refusing_server(self):
        asked = self.status()["2"]["requests"].get("tcp-active", 0)
        self.lab.labctl("serial", "fault", "udp-silent", "on", "2")
        self.assertEqual(self.ask(2, b"B", timeout=1.0), (None, None))
        self.assertEqual(self.ask(1, b"B")[0], "0")
        self.assertEqual(self.status()["2"]["requests"]["tcp-active"], asked + 1)
        self.lab.labctl("serial", "fault", "udp-silent", "off")
        self.assertEqual(self.ask(2, b"B")[0], "0")

        # Decoys: the same text from the other interface's port and from the device's tunnel
        # address, each before the real reply; the requester is shown for a test that sends its own.
        self.lab.labctl("serial", "fault", "stray", "on", "1")
        self.udp.settimeout(2)
        self.udp.sendto(b"B", (DEVICE, UDP[1]))
        got = [self.udp.recvfrom(100) for _ in range(3)]
        self.assertEqual(sorted(got[:2]), [(b"9", ("10.0.1.2", UDP[1])), (b"9", (DEVICE, UDP[2]))])
        self.assertEqual(got[2], (b"0", (DEVICE, UDP[1])))
        self.assertEqual(self.status()["1"]["last_request_from"],
                         "%s:%d" % (MACHINE, self.udp.getsockname()[1]))
        self.assertEqual(self.ask(2, b"B"), ("0", (DEVICE, UDP[2])))

        self.lab.labctl("serial", "fault", "tcp-refuse", "on")
        for port in (1, 2):
            with self.subTest(port=port), self.assertRaises(ConnectionRefusedError):
                self.connect(port)
        self.lab.labctl("fault", "clear")
        self.assertEqual(FrameReader(self.connect(2)).next(), (0, 0x07, b""))

    def test_bytes_cross_exactly_both_ways_at_once(self):
        size = 3 * 1024 * 1024 + 17
        down, up = os.urandom(size), os.urandom(size)
        fd = self.open_device_side(1)
        sock = self.connect(1)
        reader = FrameReader(sock)
        self.assertEqual(reader.next(), (0, 0x07, b""))
        got_device = bytearray()
        errors = []

        def device():
            # The machine's serial device: reads everything, writes its own stream meanwhile.
            try:
                view, sent = memoryview(up), 0
                deadline = time.monotonic() + 60
                while (len(got_device) < size or sent < size) and time.monotonic() < deadline:
                    r, w, _ = select.select([fd], [fd] if sent < size else [], [], 1.0)
                    if r:
                        got_device.extend(os.read(fd, 65536))
                    if w:
                        sent += os.write(fd, view[sent:sent + 4096])
            except OSError as e:
                errors.append(e)

        t = threading.Thread(target=device)
        t.start()
        # Frames of uneven sizes, the client's line byte RTS+DTR, sent in odd slices.
        stream = bytearray()
        pos, n = 0, 0
        while pos < size:
            chunk = down[pos:pos + (1, 8192, 700, 3000)[n % 4]]
            stream += frame(chunk, 3)
            pos += len(chunk)
            n += 1
        stream += frame(b"", 1)
        # Its own socket object: the reader below changes the time-out of `sock`.
        out = sock.dup()
        self.addCleanup(out.close)
        out.settimeout(60)
        sender = threading.Thread(target=lambda: [out.sendall(stream[i:i + 50000])
                                                 for i in range(0, len(stream), 50000)])
        sender.start()
        got_client, states = bytearray(), set()
        while len(got_client) < size:
            length, state, payload = reader.next(timeout=30)
            self.assertLessEqual(length, 8192)
            states.add(state)
            got_client += payload
        sender.join(60)
        t.join(60)
        self.assertFalse(errors)
        self.assertEqual(hashlib.sha256(got_device).hexdigest(), hashlib.sha256(down).hexdigest())
        self.assertEqual(hashlib.sha256(got_client).hexdigest(), hashlib.sha256(up).hexdigest())
        self.assertEqual(states, {0x07})
        st = self.status()["1"]
        self.assertEqual(st["connection"]["bytes_in"], size)
        self.assertEqual(st["connection"]["bytes_out"], size)
        # The last frame carried only the line byte: RTS on, DTR off.
        self.wait_for(lambda: self.status()["1"]["client_lines"] == {"rts": 1, "dtr": 0},
                      "the client's lines")
        self.assertEqual(st["holder"], MACHINE)

    def test_modem_line_changes_are_sent_as_an_empty_frame(self):
        fd = self.open_device_side(2)
        reader = FrameReader(self.connect(2))
        self.assertEqual(reader.next(), (0, 0x07, b""))
        cases = [
            # labctl arguments, line byte expected
            (["cts=0"], 0x06),
            (["dsr=0", "dcd=0"], 0x00),
            (["cts=1", "dcd=1"], 0x05),
            (["dsr=1"], 0x07),
        ]
        for args, byte in cases:
            with self.subTest(args=args):
                self.lab.labctl("serial", "lines", "2", *args)
                self.assertEqual(reader.next(), (0, byte, b""))
        # Setting the lines to what they are sends nothing; data frames carry the current byte.
        self.lab.labctl("serial", "lines", "2", "cts=0")
        self.lab.labctl("serial", "lines", "2", "cts=0")
        self.assertEqual(reader.next(), (0, 0x06, b""))
        os.write(fd, b"\x01\x03\x00\x00\x00\x02\xc4\x0b")
        self.assertEqual(reader.next(), (8, 0x06, b"\x01\x03\x00\x00\x00\x02\xc4\x0b"))

    def test_the_interface_answers_by_itself_in_echo_and_modbus_mode(self):
        cases = [
            # mode, frames sent (one TCP segment each), answer expected
            ("echo", [b"\x00\x01\xfe\xff" * 3000], b"\x00\x01\xfe\xff" * 3000),
            ("modbus", [bytes.fromhex("010300000002c40b")], bytes.fromhex("0103041000100132f3")),
            # A request split across frames, after a stray byte; then a write and a read back.
            ("modbus", [bytes.fromhex("ff0103000000"), bytes.fromhex("02c40b")],
             bytes.fromhex("0103041000100132f3")),
            ("modbus", [bytes.fromhex("010600011234d57d"), bytes.fromhex("010300000002c40b")],
             bytes.fromhex("010600011234d57d") + bytes.fromhex("01030410001234f384")),
            # Another unit is silent; an unknown function gets exception 1.
            ("modbus", [bytes.fromhex("020300000002c438"), bytes.fromhex("01100000000241c8")],
             bytes.fromhex("0190018dc0")),
        ]
        for mode, frames, answer in cases:
            with self.subTest(mode=mode, frames=frames):
                self.lab.labctl("serial", "mode", "2", mode)
                sock = self.connect(2)
                reader = FrameReader(sock)
                self.assertEqual(reader.next(), (0, 0x07, b""))
                for f in frames:
                    sock.sendall(frame(f, 3))
                    time.sleep(0.05)
                got = b""
                while len(got) < len(answer):
                    length, state, payload = reader.next()
                    self.assertLessEqual(length, 8192)
                    got += payload
                self.assertEqual(got, answer)
                self.assertEqual(reader.buf, b"")
                sock.settimeout(0.3)
                with self.assertRaises(socket.timeout):
                    sock.recv(1)
                self.assertEqual(self.ask(2, b"C\x00")[0], "OK")

    def test_reset_after_a_byte_count(self):
        resets = self.status()["1"]["resets"]
        self.lab.labctl("serial", "fault", "reset-after", "10000", "1")
        sock = self.connect(1)
        reader = FrameReader(sock)
        self.assertEqual(reader.next(), (0, 0x07, b""))
        fd = self.open_device_side(1)
        sock.sendall(frame(b"x" * 6000))
        got = b""
        while len(got) < 6000:
            got += os.read(fd, 6000 - len(got))
        self.assertEqual(got, b"x" * 6000)
        self.assertEqual(self.status()["1"]["resets"], resets)
        sock.sendall(frame(b"y" * 6000))
        sock.settimeout(5)
        with self.assertRaises(ConnectionResetError):
            while sock.recv(65536):
                pass
        self.assertEqual(self.status()["1"]["resets"], resets + 1)

    def test_through_the_tunnel_the_server_sees_the_vpn_address(self):
        client = OpenVpnClient(self.lab, 443)
        self.addCleanup(client.stop)
        client.start()
        result, ip = client.dialogue("tech@acme", "Lab-Pass-1")
        self.assertEqual(result, "connected", client.output())
        subprocess.run(["ip", "-n", self.lab.ns("pc"), "route", "add", "192.168.100.0/24", "via",
                        "10.0.1.1"], check=True)
        udp = ns_socket(self.lab.ns("pc"), type=socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        self.assertEqual(self.ask(1, b"D\x01", timeout=5, sock=udp), (ip, (DEVICE, 25400)))
        self.assertEqual(self.ask(2, b"C\x01", sock=udp)[0], "OK")
        self.assertEqual(self.ask(2, b"D\xf0", sock=udp)[0], ip)
        s = ns_connect(self.lab.ns("pc"), (DEVICE, 7002))
        self.addCleanup(s.close)
        reader = FrameReader(s)
        self.assertEqual(reader.next(), (0, 0x07, b""))
        fd = self.open_device_side(2)
        s.sendall(frame(b"ping", 3))
        self.wait_for(lambda: self.status()["2"]["pty_bytes_in"] >= 4, "the payload")
        self.assertEqual(os.read(fd, 100), b"ping")
        os.write(fd, b"pong")
        self.assertEqual(reader.next(), (4, 0x07, b"pong"))
        self.assertEqual(self.status()["2"]["connection"]["peer"].split(":")[0], ip)


if __name__ == "__main__":
    main_needing_namespaces()

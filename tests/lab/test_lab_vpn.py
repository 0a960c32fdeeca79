#!/usr/bin/python3
"""The lab seen from the technician's PC: the VPN server answers the port probe and a real
openvpn client on all three ports, logs in lab accounts over the management interface, routes
to the machine network, and the portal answers HTTPS on the VPN ports and the information
requests through the tunnel."""

import errno
import os
import socket
import ssl
import subprocess
import unittest

from lab_harness import (LabInstance, OpenVpnClient, envelope, errno_as_user, http_request,
                         main_needing_namespaces, ns_connect, probe)

SERVER = "198.18.0.1"
POOLS = {1194: (10, 79), 80: (80, 149), 443: (150, 219)}


def in_pool(ip, port):
    a, b, c, d = (int(x) for x in ip.split("."))
    return (a, b, c) == (10, 0, 1) and POOLS[port][0] <= d <= POOLS[port][1]


class LabVpnTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = LabInstance("v")
        cls.lab.labctl("up")

    @classmethod
    def tearDownClass(cls):
        cls.lab.labctl("down", check=False)

    def tearDown(self):
        self.lab.labctl("fault", "clear")
        self.lab.labctl("portal", "cert", "self")

    def client(self, port=443):
        c = OpenVpnClient(self.lab, port)
        self.addCleanup(c.stop)
        c.start()
        return c

    def info(self, target):
        status, headers, body = http_request(self.lab.ns("pc"), "10.0.1.1", 80, "GET",
                                             "/portal/" + target)
        self.assertEqual(status, 200, body)
        self.assertTrue(headers["content-type"].startswith("text/"), headers)
        return envelope(body)

    def test_probe_gets_an_openvpn_reply_on_every_port(self):
        for port in (1194, 80, 443):
            with self.subTest(port=port):
                answer = probe(self.lab.ns("pc"), SERVER, port)
                self.assertGreater(len(answer), 2)
                self.assertEqual(answer[1], 0x1A, answer.hex())

    def test_portal_answers_https_with_the_login_form_on_every_vpn_port(self):
        ctx = ssl.create_default_context(cafile=str(self.lab.run / "pki" / "ca.crt"))
        unverified = ssl._create_unverified_context()
        for port in (443, 80, 1194):
            with self.subTest(port=port):
                status, _, body = http_request(self.lab.ns("pc"), SERVER, port, "GET",
                                               "/portal/index.php", tls_context=unverified)
                self.assertEqual(status, 200)
                for needle in (b'name="login"', b'name="username"', b'name="passwd"',
                               b"function SetEnvironment(name, value)"):
                    self.assertIn(needle, body)
        # Self-signed by default: the lab authority does not vouch for it ...
        with self.assertRaises(ssl.SSLCertVerificationError):
            http_request(self.lab.ns("pc"), SERVER, 443, "GET", "/portal/index.php", tls_context=ctx,
                         server_name="portal.velmora.lab")
        # ... until the portal is switched to the certificate from the lab authority.
        self.lab.labctl("portal", "cert", "ca")
        status, _, _ = http_request(self.lab.ns("pc"), SERVER, 443, "GET", "/portal/index.php",
                                    tls_context=ctx, server_name="portal.velmora.lab")
        self.assertEqual(status, 200)

    def test_accounts_over_the_management_interface(self):
        cases = [
            # user, password, port, expected result
            ("tech@acme", "Lab-Pass-1", 443, "connected"),
            ("tech@acme", "wrong", 443, "auth-failed"),
            ("nobody@acme", "Lab-Pass-1", 80, "auth-failed"),
            ("sms@acme", "Lab-Pass-2", 1194, "auth-failed"),          # the code is missing
            ("sms@acme", "Lab-Pass-2:482913", 1194, "connected"),
            ("blank@acme", "two words", 80, "connected"),
            ("dev-press1", "wrong", 443, "auth-failed"),
        ]
        for user, password, port, expected in cases:
            with self.subTest(user=user, password=password, port=port):
                c = self.client(port)
                result, ip = c.dialogue(user, password)
                self.assertEqual(result, expected, "\n".join(c.lines) + c.output())
                if expected == "connected":
                    self.assertTrue(in_pool(ip, port), ip)
                    self.assertTrue(any(line.startswith(">HOLD:") for line in c.lines))
                else:
                    self.assertIsNotNone(c.proc.wait(10), "openvpn should give up after refusal")
                c.stop()

    def test_management_socket_is_closed_to_other_users(self):
        c = self.client(443)
        nobody = (65534, 65534)

        def connect_management():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(str(c.mgmt_path))

        def bind_beside():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.bind(str(c.mgmt_dir / "theirs.sock"))

        # Another user gets as far as the directory above, but neither reaches the socket of the
        # running openvpn nor puts a socket of their own beside it.
        self.assertEqual(errno_as_user(*nobody, lambda: os.stat(c.tmp.name)), 0)
        self.assertEqual(errno_as_user(*nobody, connect_management), errno.EACCES)
        self.assertEqual(errno_as_user(*nobody, bind_beside), errno.EACCES)
        # The owner's dialogue on it goes on.
        result, ip = c.dialogue("tech@acme", "Lab-Pass-1")
        self.assertEqual(result, "connected", "\n".join(c.lines) + c.output())

    def test_information_requests_and_routes_to_the_machine_network(self):
        c = self.client(443)
        result, ip = c.dialogue("tech@acme", "Lab-Pass-1")
        self.assertEqual(result, "connected", c.output())
        pc = self.lab.ns("pc")

        self.assertEqual(self.info("setinfo.php?user=tech@acme&version=3.9.5&os=Debian%2012")[0], 1)
        announced = self.lab.state()["announced"]["tech@acme"]
        self.assertEqual((announced["version"], announced["os"], announced["ip"]),
                         ("3.9.5", "Debian 12", ip))
        self.assertEqual(self.info("getinfo.php?user=tech@acme&extrainfo=1")[0], -3)
        self.assertEqual(self.info("getinfo.php?user=nobody@acme&extrainfo=1")[0], -2)
        self.assertEqual(self.info("getinfo.php?user=sms@acme&extrainfo=1")[0], -1)

        self.lab.labctl("portal", "attach", "tech@acme", "press1")
        code, data = self.info("getinfo.php?user=tech@acme&extrainfo=1")
        self.assertEqual(code, 1)
        self.assertEqual(data, "%s,10.0.1.2,192.168.100.0,255.255.255.0,192.168.100.0,10.0.1.1,"
                               "1,7801,0,,1\r" % ip)
        code, data = self.info("getinfo.php?user=tech@acme&info=device")
        self.assertEqual(code, 1)
        items = data.rstrip("\r").split(",")
        self.assertEqual((len(items), items[0], items[5], items[8], items[10], items[11]),
                         (12, "192.168.100.1", "VR-200", "1", "2", "1"))
        self.assertEqual(self.info("getinfo.php?user=tech@acme&info=device_lanroutes"),
                         (1, "192.168.101.0|255.255.255.0|10.0.1.1\r"))
        self.assertEqual(self.info("getinfo.php?user=tech@acme&info=device_usb"), (1, "1-1,1-2\r"))

        # Nothing behind the device is reachable until the client adds the routes it was given.
        self.assertNotEqual(self.lab.in_ns("pc", "ping", "-c", "1", "-W", "1",
                                           "192.168.100.10").returncode, 0)
        for route in ("192.168.100.0/24", "10.0.1.2/32", "192.168.101.0/24"):
            subprocess.run(["ip", "-n", pc, "route", "add", route, "via", "10.0.1.1"], check=True)
        for host in ("10.0.1.2", "192.168.100.10", "192.168.101.10"):
            with self.subTest(host=host):
                r = self.lab.in_ns("pc", "ping", "-c", "1", "-W", "2", host)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        s = ns_connect(pc, ("192.168.100.10", 7))
        s.sendall(b"through the tunnel")
        self.assertEqual(s.recv(100), b"through the tunnel")
        s.close()

        # The device's USB/IP server through the tunnel lists the bus ids the portal names as
        # USB ports; labctl's switches hold a device for another computer and stop the server.
        def usbip(request, answer_bytes):
            u = ns_connect(pc, ("10.0.1.2", 3240))
            u.sendall(request)
            data = b""
            while len(data) < answer_bytes:
                chunk = u.recv(answer_bytes - len(data))
                if not chunk:
                    break
                data += chunk
            u.close()
            return data
        listing = usbip(bytes.fromhex("0111800500000000"), 12 + 3 * 316)
        self.assertEqual(listing[:12], bytes.fromhex("011100050000000000000003"))
        self.assertEqual([listing[12 + i * 316 + 256:12 + i * 316 + 259] for i in range(3)],
                         [b"1-1", b"1-2", b"2-1"])
        import_1_1 = bytes.fromhex("0111800300000000") + b"1-1".ljust(32, b"\0")
        self.assertEqual(usbip(import_1_1, 8 + 312)[:8], bytes.fromhex("0111000300000000"))
        self.lab.labctl("usb", "held", "1-1")
        self.assertEqual(usbip(import_1_1, 8), bytes.fromhex("0111000300000002"))
        self.lab.labctl("usb", "down")
        with self.assertRaises(ConnectionRefusedError):
            ns_connect(pc, ("10.0.1.2", 3240))
        self.lab.labctl("usb", "up")
        self.lab.labctl("usb", "free", "1-1")
        self.assertEqual(usbip(import_1_1, 8 + 312)[:8], bytes.fromhex("0111000300000000"))

        self.lab.labctl("fault", "getinfo-code", "-255")
        self.assertEqual(self.info("getinfo.php?user=tech@acme&extrainfo=1")[0], -255)
        self.lab.labctl("fault", "getinfo-code", "off")
        self.lab.labctl("portal", "detach", "tech@acme")
        self.assertEqual(self.info("getinfo.php?user=tech@acme&extrainfo=1")[0], -3)

    def test_vpn_faults(self):
        pc = self.lab.ns("pc")
        self.lab.labctl("fault", "vpn-stop")
        for port in (1194, 80, 443):
            with self.subTest(stopped=port), self.assertRaises(ConnectionRefusedError):
                probe(pc, SERVER, port)
        self.assertNotIn("dev-press1", self.lab.state()["vpn"])
        self.lab.labctl("fault", "vpn-start")      # waits for the device to be back
        self.assertIn("dev-press1", self.lab.state()["vpn"])
        self.assertEqual(probe(pc, SERVER, 1194)[1], 0x1A)

        self.lab.labctl("fault", "port-refuse", "80")
        self.lab.labctl("fault", "port-mute", "1194")
        with self.assertRaises(ConnectionRefusedError):
            probe(pc, SERVER, 80)
        answer = probe(pc, SERVER, 1194, timeout=1)
        self.assertTrue(answer and answer[1:2] != b"\x1a", answer)
        self.assertEqual(probe(pc, SERVER, 443)[1], 0x1A)
        c = self.client(443)
        self.assertEqual(c.dialogue("tech@acme", "Lab-Pass-1")[0], "connected", c.output())

        self.lab.labctl("fault", "clear")
        for port in (1194, 80, 443):
            with self.subTest(cleared=port):
                self.assertEqual(probe(pc, SERVER, port)[1], 0x1A)

    def test_unknown_fault_and_port_are_refused(self):
        for args in (["fault", "port-refuse", "8080"], ["fault", "explode"],
                     ["fault", "page-fail", "/x", "200"], ["fault", "page-fail", "/x", "reset", "0"],
                     ["portal", "attach", "tech@acme", "nope"],
                     ["exec", "nowhere", "--", "true"]):
            with self.subTest(args=args):
                r = self.lab.labctl(*args, check=False)
                self.assertEqual(r.returncode, 1)
                self.assertIn("labctl:", r.stderr)


if __name__ == "__main__":
    main_needing_namespaces()

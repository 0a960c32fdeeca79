#!/usr/bin/python3
"""The lab portal on loopback, without namespaces: the pages and their forms, login with and
without one-time codes, attach and detach, autologin, the information replies, the fault
switches, and the OpenVPN password check against the data file."""

import html.parser
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from urllib.parse import quote, urlencode

from lab_harness import LAB_DIR, envelope

from vlab import data as labdata  # noqa: E402
from vlab import hooks, pki  # noqa: E402
from vlab.state import State, attach  # noqa: E402

DATA = LAB_DIR / "lab-data.json"


class Forms(html.parser.HTMLParser):
    """Collects each form's fields in document order, as a browser serialises them."""

    def __init__(self):
        super().__init__()
        self.forms = {}
        self.names = set()
        self._current = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "name" in a:
            self.names.add(a["name"])
        if tag == "form":
            self._current = a.get("name") or a.get("id")
            self.forms[self._current] = []
        elif tag == "input" and self._current is not None and a.get("name"):
            self.forms[self._current].append((a["name"], a.get("value", "")))

    def handle_endtag(self, tag):
        if tag == "form":
            self._current = None


def forms_of(body):
    p = Forms()
    p.feed(body.decode())
    return p


def browser_body(fields, **values):
    """The body a browser posts for these fields, with the given values filled in."""
    return urlencode([(k, values.get(k, v)) for k, v in fields]).encode()


class PortalProcess:
    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vlab-portal-")
        self.run = Path(self.tmp.name)
        pki.make(self.run / "pki")
        self.state = State(self.run / "state.json")
        self.state.reset()
        env = dict(os.environ, PYTHONPATH=str(LAB_DIR), PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "vlab.portal.server", "--run", str(self.run), "--data", str(DATA),
             "--pki", str(self.run / "pki"), "--https", "127.0.0.1:0", "--http", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"READY https=127\.0\.0\.1:(\d+) http=127\.0\.0\.1:(\d+)", line)
        if not m:
            self.stop()
            raise AssertionError("portal did not start: %r" % line)
        self.https_port, self.http_port = int(m.group(1)), int(m.group(2))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()
        self.tmp.cleanup()


class Client:
    """A small browser: one cookie jar, HTTPS or plain HTTP, no redirect following."""

    def __init__(self, portal, tunnel=False, context=None):
        self.portal = portal
        self.tunnel = tunnel
        self.cookie = None
        self.context = context or ssl._create_unverified_context()

    def request(self, method, target, body=b"", timeout=10, length=None):
        port = self.portal.http_port if self.tunnel else self.portal.https_port
        s = socket.create_connection(("127.0.0.1", port), timeout)
        try:
            if not self.tunnel:
                s = self.context.wrap_socket(s, server_hostname="portal.velmora.lab")
            head = ["%s %s HTTP/1.1" % (method, target), "Host: lab", "Connection: close",
                    "Content-Length: %d" % (len(body) if length is None else length)]
            if body:
                head.append("Content-Type: application/x-www-form-urlencoded")
            if self.cookie:
                head.append("Cookie: " + self.cookie)
            s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        finally:
            s.close()
        raw_head, _, content = data.partition(b"\r\n\r\n")
        lines = raw_head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        cookie = headers.get("set-cookie")
        if cookie:
            value = cookie.split(";")[0]
            self.cookie = None if value.endswith("=") else value
        return int(lines[0].split()[1]), headers, content

    def get(self, target):
        return self.request("GET", target)

    def post(self, target, body):
        return self.request("POST", target, body)


class PortalAppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.portal = PortalProcess()

    @classmethod
    def tearDownClass(cls):
        cls.portal.stop()

    def setUp(self):
        self.portal.state.reset()
        self.set_vpn("dev-press1", "10.0.1.2")

    def set_vpn(self, user, ip):
        with self.portal.state.edit() as st:
            st["vpn"][user] = [{"ip": ip, "port": 443, "real": "x", "since": "now"}]

    def login(self, user="tech@acme", password="Lab-Pass-1"):
        c = Client(self.portal)
        _, _, page = c.get("/portal/index.php")
        status, headers, _ = c.post("/portal/index.php", browser_body(
            forms_of(page).forms["login"], username=user, passwd=password))
        self.assertEqual((status, headers.get("location")), (303, "index.php"))
        return c

    def test_every_page_defines_set_environment_and_has_no_field_named_submit(self):
        c = self.login()
        pages = [Client(self.portal).get("/portal/index.php")[2],
                 Client(self.portal, tunnel=True).get("/index.php")[2],
                 c.get("/portal/index.php")[2]]
        sms = Client(self.portal)
        sms.post("/portal/index.php", browser_body(forms_of(pages[0]).forms["login"],
                                                   username="sms@acme", passwd="Lab-Pass-2"))
        pages.append(sms.get("/portal/index.php")[2])
        for i, body in enumerate(pages):
            with self.subTest(page=i):
                self.assertIn(b"function SetEnvironment(name, value)", body)
                self.assertIn(b'id="environment"', body)
                self.assertNotIn("submit", forms_of(body).names)

    def test_login_form_posts_the_fields_in_the_order_the_client_reads_them(self):
        _, _, page = Client(self.portal).get("/portal/index.php")
        body = browser_body(forms_of(page).forms["login"], username="tech@acme", passwd="p w&x")
        self.assertRegex(body.decode(), r"^task=login&username=tech%40acme&passwd=p\+w%26x"
                                        r"&w2gDevice=[^&]*&option=com_user$")
        reset = browser_body(forms_of(page).forms["pwdreset"], username="tech@acme").decode()
        self.assertIn("task=login", reset)
        self.assertIn("pwdreset=1", reset)

    def test_login_outcomes(self):
        cases = [
            ("tech@acme", "Lab-Pass-1", "devices"),
            ("tech@acme", "lab-pass-1", "refused"),
            ("nobody@acme", "Lab-Pass-1", "refused"),
            ("sms@acme", "Lab-Pass-2", "smscode"),
            ("ga@acme", "Lab-Pass-3", "gacode"),
        ]
        for user, password, expected in cases:
            with self.subTest(user=user, password=password):
                c = Client(self.portal)
                _, _, page = c.get("/portal/index.php")
                status, _, body = c.post("/portal/index.php", browser_body(
                    forms_of(page).forms["login"], username=user, passwd=password))
                if expected == "refused":
                    self.assertEqual(status, 200)
                    self.assertIn(b"Username and password do not match", body)
                    self.assertIsNone(c.cookie)
                    continue
                self.assertEqual(status, 303)
                _, _, page = c.get("/portal/index.php")
                if expected == "devices":
                    self.assertIn(b'id="devices"', page)
                else:
                    self.assertEqual([n for n, _ in forms_of(page).forms["login"]],
                                     ["task", "username", expected, "w2gDevice", "option"])

    def test_one_time_code_completes_the_login(self):
        c = Client(self.portal)
        _, _, page = c.get("/portal/index.php")
        c.post("/portal/index.php", browser_body(forms_of(page).forms["login"], username="sms@acme",
                                                 passwd="Lab-Pass-2"))
        otp_form = forms_of(c.get("/portal/index.php")[2]).forms["login"]
        body = browser_body(otp_form, smscode="000000")
        self.assertEqual(body.decode(), "task=login&username=sms%40acme&smscode=000000&w2gDevice="
                                        "&option=com_user")
        status, _, page = c.post("/portal/index.php", body)
        self.assertIn(b"The code is not valid", page)
        status, _, _ = c.post("/portal/index.php", browser_body(otp_form, smscode="482913"))
        self.assertEqual(status, 303)
        self.assertIn(b'id="devices"', c.get("/portal/index.php")[2])
        # A code without the password step before it counts for nothing.
        stranger = Client(self.portal)
        _, _, page = stranger.post("/portal/index.php", browser_body(otp_form, smscode="482913"))
        self.assertIn(b"session has expired", page)

    def test_device_page_commands_attach_detach_and_logout(self):
        c = self.login()
        page = c.get("/portal/index.php")[2]
        for cmd in (b"CMD:ORVANE_CONNECT", b"CMD:ORVANE_UPDATE", b"portalPassword()"):
            self.assertIn(cmd, page)
        self.assertNotIn(b"CMD:SERVICE_CONNECT", page)
        f = forms_of(page).forms
        self.assertEqual(browser_body(f["connect-press1"]).decode(),
                         "option=com_kelvorn&task=connect&device=press1")
        self.assertEqual(browser_body(f["logout"]).decode(), "option=com_user&task=logout")
        self.assertIn("task=reconnect", browser_body(f["reconnect"]).decode())

        refused = [("mixer2", b"The device is offline"), ("nodevice", b"not in your account")]
        for dev, message in refused:
            with self.subTest(device=dev):
                status, _, body = c.post("/portal/index.php", urlencode(
                    {"option": "com_kelvorn", "task": "connect", "device": dev}).encode())
                self.assertIn(message, body)
                self.assertEqual(self.portal.state.read()["attached"], {})

        status, headers, _ = c.post("/portal/index.php", browser_body(f["connect-press1"]))
        self.assertEqual(status, 303)
        self.assertEqual(self.portal.state.read()["attached"], {"tech@acme": "press1"})
        page = c.get("/portal/index.php")[2]
        for cmd in (b"CMD:SERVICE_CONNECT", b"CMD:SERVICE_DISCONNECT",
                    b"CMD:USB_CONNECT:10.0.1.2:1-1", b"CMD:USB_DISCONNECT:10.0.1.2:1-1",
                    b"CMD:USB_CONNECT:10.0.1.2:1-2",
                    b"action=tounit&amp;serial=1122334455&amp;unitname=Press-Line-1"
                    b"&amp;devicetype=VR-200&amp;id=press1"):
            self.assertIn(cmd, page)
        status, headers, body = c.get("/portal/index.php?option=com_kelvorn&action=tounit&serial="
                                      "1122334455&unitname=Press-Line-1&devicetype=VR-200&id=press1")
        self.assertIn('filename="Press-Line-1.zelq"', headers["content-disposition"])
        c.post("/portal/index.php", browser_body(forms_of(page).forms["disconnect-press1"]))
        self.assertEqual(self.portal.state.read()["attached"], {})

        c.post("/portal/index.php", browser_body(f["connect-press1"]))
        status, headers, _ = c.post("/portal/index.php", browser_body(f["logout"]))
        self.assertEqual(status, 303)
        st = self.portal.state.read()
        self.assertEqual((st["attached"], st["sessions"]), ({}, {}))
        self.assertIn(b'name="login"', c.get("/portal/index.php")[2])

    def test_logout_address_ends_the_session(self):
        c = self.login()
        status, _, body = c.get("/portal/index.php?option=com_user&task=logout")
        self.assertEqual(status, 200)
        self.assertIn(b'name="login"', body)
        self.assertEqual(self.portal.state.read()["sessions"], {})

    def test_autologin_in_the_tunnel_leads_to_the_device_list(self):
        cases = [
            ("/portal/index.php", "tech@acme", "Lab-Pass-1",
             "/portal/index.php?option=com_kelvorn&view=devices"),
            ("/index.php", "tech@acme", "Lab-Pass-1", "/index.php?option=com_kelvorn&view=devices"),
            ("/portal/index.php", "sms@acme", "Lab-Pass-2:482913",
             "/portal/index.php?option=com_kelvorn&view=devices"),
            ("/portal/index.php", "tech@acme", "nope", None),
        ]
        for path, user, password, location in cases:
            with self.subTest(path=path, user=user, password=password):
                c = Client(self.portal, tunnel=True)
                status, headers, body = c.get("%s?option=com_kelvorn&view=autologin&user=%s&password=%s"
                                              % (path, quote(user), quote(password)))
                if location is None:
                    self.assertEqual(status, 200)
                    self.assertIn(b"Automatic login failed", body)
                    continue
                self.assertEqual((status, headers["location"]), (302, location))
                _, _, page = c.get(location)
                self.assertIn(b'id="devices"', page)
                self.assertIn(b'data-generation="1"', page)

    def test_information_replies(self):
        self.set_vpn("tech@acme", "127.0.0.1")
        self.set_vpn("ga@acme", "10.0.1.99")
        tunnel = Client(self.portal, tunnel=True)

        def ask(query):
            status, headers, body = tunnel.get("/portal/" + query)
            self.assertEqual(status, 200)
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            self.assertTrue(body.endswith(b"\n") and body.count(b"\n") == 1, body)
            return envelope(body)

        self.assertEqual(ask("getinfo.php?user=tech@acme&extrainfo=1")[0], -3)
        with self.portal.state.edit() as st:
            st["attached"]["tech@acme"] = "press1"
        cases = [
            ("getinfo.php?user=tech@acme&extrainfo=1",
             (1, "127.0.0.1,10.0.1.2,192.168.100.0,255.255.255.0,192.168.100.0,10.0.1.1,1,7801,0,,1\r")),
            ("getinfo.php?user=tech@acme",
             (1, "127.0.0.1,10.0.1.2,192.168.100.0,255.255.255.0,192.168.100.0,10.0.1.1\r")),
            ("getinfo.php?user=tech@acme&info=device",
             (1, "192.168.100.1,255.255.255.0,1122334455,Press-Line-1,4.2.1,VR-200,10.0.1.2,online,"
                 "1,dev-press1,2,1\r")),
            ("getinfo.php?user=tech@acme&info=device_lanroutes",
             (1, "192.168.101.0|255.255.255.0|10.0.1.1\r")),
            ("getinfo.php?user=tech@acme&info=device_usb", (1, "1-1,1-2\r")),
            ("getinfo.php?user=nobody@acme&extrainfo=1", (-2, "user not found\r")),
            ("getinfo.php?user=ga@acme&extrainfo=1", (-1, None)),
            ("getinfo.php?user=sms@acme&extrainfo=1", (-1, None)),
            ("getinfo.php?extrainfo=1", (-2, None)),
            ("setinfo.php?user=tech@acme&version=3.9.5&os=Debian%2012%20", (1, "OK\r")),
            ("setinfo.php?user=ga@acme&version=3.9.5&os=x", (-1, None)),
        ]
        for query, (code, data) in cases:
            with self.subTest(query=query):
                got = ask(query)
                self.assertEqual(got[0], code)
                if data is not None:
                    self.assertEqual(got[1], data)
        self.assertEqual(self.portal.state.read()["announced"]["tech@acme"]["os"], "Debian 12 ")

        # The attached device drops out of the VPN: the connection to it is gone.
        with self.portal.state.edit() as st:
            del st["vpn"]["dev-press1"]
        self.assertEqual(ask("getinfo.php?user=tech@acme&extrainfo=1")[0], -3)
        # Only the tunnel listener answers information requests.
        self.assertEqual(Client(self.portal).get("/portal/getinfo.php?user=tech@acme")[0], 404)

    def test_forced_result_codes(self):
        self.set_vpn("tech@acme", "127.0.0.1")
        tunnel = Client(self.portal, tunnel=True)
        for code in (-1, -2, -3, -255, 0):
            with self.subTest(code=code):
                with self.portal.state.edit() as st:
                    st["faults"]["getinfo_code"] = code
                    st["faults"]["setinfo_code"] = code
                for query in ("getinfo.php?user=tech@acme&extrainfo=1",
                              "setinfo.php?user=tech@acme&version=1&os=x"):
                    self.assertEqual(envelope(tunnel.get("/portal/" + query)[2])[0], code)

    def test_session_information_ready_only_after_a_delay(self):
        """With session-delay N, getinfo answers -3 until N seconds after the attachment, then
        the session's data; the delay starts again at each attachment, and 0 ends it."""
        self.set_vpn("tech@acme", "127.0.0.1")
        tunnel = Client(self.portal, tunnel=True)

        def code(query="getinfo.php?user=tech@acme&extrainfo=1"):
            return envelope(tunnel.get("/portal/" + query)[2])[0]

        with self.portal.state.edit() as st:
            st["faults"]["session_delay_s"] = 1.0
        c = self.login()
        _, _, page = c.get("/portal/index.php")
        self.assertEqual(c.post("/portal/index.php", browser_body(
            forms_of(page).forms["connect-press1"]))[0], 303)
        attached = time.time()
        self.assertEqual(code(), -3)
        self.assertEqual(code("getinfo.php?user=tech@acme&info=device"), -3)
        # The announcement does not wait for the session.
        self.assertEqual(code("setinfo.php?user=tech@acme&version=1&os=x"), 1)
        time.sleep(max(0.0, attached + 1.1 - time.time()))
        self.assertEqual(code(), 1)
        self.assertEqual(code("getinfo.php?user=tech@acme&info=device"), 1)
        # A new attachment (here as labctl makes it) waits again; switched off, at once.
        with self.portal.state.edit() as st:
            attach(st, "tech@acme", "press1")
        self.assertEqual(code(), -3)
        with self.portal.state.edit() as st:
            st["faults"]["session_delay_s"] = 0
        self.assertEqual(code(), 1)

    def test_fault_switches_of_the_web_server(self):
        c = Client(self.portal)
        with self.portal.state.edit() as st:
            st["faults"]["page_fail"] = [{"pattern": "index.php", "status": 503},
                                         {"pattern": "getinfo", "status": "reset"}]
        self.assertEqual(c.get("/portal/index.php")[0], 503)
        with self.assertRaises(ConnectionResetError):
            Client(self.portal, tunnel=True).get("/portal/getinfo.php?user=tech@acme")
        # A counted rule fails only that many requests, then lifts itself.
        with self.portal.state.edit() as st:
            st["faults"]["page_fail"] = [{"pattern": "index.php", "status": "reset", "times": 2}]
        for _ in range(2):
            with self.assertRaises(ConnectionResetError):
                Client(self.portal, tunnel=True).get("/portal/index.php")
        self.assertEqual(Client(self.portal, tunnel=True).get("/portal/index.php")[0], 200)
        self.assertEqual(self.portal.state.read()["faults"]["page_fail"], [])
        with self.portal.state.edit() as st:
            st["faults"]["page_fail"] = []
            st["faults"]["delay_ms"] = 400
        started = time.monotonic()
        self.assertEqual(c.get("/portal/index.php")[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.4)
        with self.portal.state.edit() as st:
            st["faults"]["delay_ms"] = 0
        # A request too large to be a portal form is refused, and the portal keeps serving.
        for length in (65 * 1024, -1):
            with self.subTest(length=length):
                self.assertEqual(c.request("POST", "/portal/index.php", length=length)[0], 413)
        self.assertEqual(c.get("/portal/index.php")[0], 200)

    def test_certificate_is_chosen_per_connection(self):
        ca = ssl.create_default_context(cafile=str(self.portal.run / "pki" / "ca.crt"))
        with self.assertRaises(ssl.SSLCertVerificationError):
            Client(self.portal, context=ca).get("/portal/index.php")
        with self.portal.state.edit() as st:
            st["portal_cert"] = "ca"
        self.assertEqual(Client(self.portal, context=ca).get("/portal/index.php")[0], 200)

    def test_request_log_hides_passwords(self):
        Client(self.portal, tunnel=True).get("/index.php?option=com_kelvorn&view=autologin"
                                             "&user=tech@acme&password=Lab-Pass-1")
        log = (self.portal.run / "logs" / "portal-requests.log").read_text()
        self.assertIn("password=***", log)
        self.assertNotIn("Lab-Pass-1", log)


class VpnPasswordCheckTest(unittest.TestCase):
    def test_password_check(self):
        d = labdata.load(DATA)
        cases = [
            ("tech@acme", "Lab-Pass-1", True),
            ("tech@acme", "Lab-Pass-1 ", False),
            ("sms@acme", "Lab-Pass-2", False),
            ("sms@acme", "Lab-Pass-2:482913", True),
            ("ga@acme", "Lab-Pass-3:482913", False),
            ("ga@acme", "Lab-Pass-3:735114", True),
            ("dev-press1", "Device-Pass-1", True),
            ("dev-press1", "Lab-Pass-1", False),
            ("", "", False),
        ]
        for user, password, ok in cases:
            with self.subTest(user=user, password=password):
                self.assertEqual(hooks.check_password(d, user, password)[0], ok)

    def test_auth_hook_exit_code_from_the_credentials_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            for password, code in (("Lab-Pass-1", 0), ("bad", 1)):
                creds = Path(tmp) / "creds"
                creds.write_text("tech@acme\n%s\n" % password)
                r = subprocess.run([sys.executable, "-m", "vlab.hooks", "auth", tmp, str(DATA),
                                    str(creds)], capture_output=True, text=True,
                                   env=dict(os.environ, PYTHONPATH=str(LAB_DIR)))
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertNotIn(password, r.stderr)


class DataFileTest(unittest.TestCase):
    def test_broken_data_files_are_refused_with_a_reason(self):
        good = json.loads(DATA.read_text())

        def variant(change):
            doc = json.loads(json.dumps(good))
            change(doc)
            return doc

        cases = [
            ("twice", lambda d: d["accounts"].append(dict(d["accounts"][0]))),
            ("unknown device", lambda d: d["accounts"][0]["devices"].append("ghost")),
            ("exactly one device must be present",
             lambda d: d["devices"][1].update(present=True)),
            ("not an IPv4 address", lambda d: d["devices"][0].update(lan_ip="192.168.100.300")),
            ("name@account", lambda d: d["accounts"][0].update(user="tech")),
            ("machine_host", lambda d: d["devices"][0].update(machine_host="10.9.9.9")),
            ("no commas", lambda d: d["devices"][0]["lanseek"].update(filter_text="a,b")),
        ]
        for reason, change in cases:
            with self.subTest(reason=reason):
                with self.assertRaises(labdata.DataError) as ctx:
                    labdata.LabData(variant(change))
                self.assertIn(reason, str(ctx.exception))
        labdata.LabData(good)


if __name__ == "__main__":
    unittest.main(verbosity=2)

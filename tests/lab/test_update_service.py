#!/usr/bin/python3
"""The lab's update service on loopback, without namespaces: every case of the table to its reply
on both channels, the package and its checksum, the request log, a missing package, the slow
pace and the cut download, and labctl's table verb."""

import hashlib
import json
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from lab_harness import LAB_DIR

from vlab import layout, pki, updates  # noqa: E402
from vlab.procs import LabError  # noqa: E402

SERVER = LAB_DIR / "peers" / "update-service" / "server.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lab:
    def __init__(self, run):
        self.run = run


class UpdateServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.rundir = Path(cls.tmp.name)
        pki.make(cls.rundir / "pki")
        cls.port = free_port()
        cls.base = "https://%s" % layout.UPDATE_HOSTNAME
        env = dict(__import__("os").environ, PYTHONPATH=str(LAB_DIR))
        cls.proc = subprocess.Popen([sys.executable, str(SERVER), "--listen", "127.0.0.1", "--port",
                                     str(cls.port), "--run", str(cls.rundir)], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", cls.port), 0.5).close()
                break
            except OSError:
                time.sleep(0.1)
        else:
            cls.proc.kill()
            raise RuntimeError("update service did not start: %s" % cls.proc.stdout.read())
        cls.ctx = ssl.create_default_context(cafile=str(cls.rundir / "pki" / "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        cls.tmp.cleanup()

    def setUp(self):
        updates.control(Lab(self.rundir), ["reset"], say=lambda _: None)

    def request(self, method, target, read_limit=None, timeout=20):
        """(status, headers, body, complete) of one request, host name checked as the client does."""
        raw = socket.create_connection(("127.0.0.1", self.port), timeout)
        s = self.ctx.wrap_socket(raw, server_hostname=layout.UPDATE_HOSTNAME)
        s.sendall(("%s %s HTTP/1.1\r\nHost: %s\r\nAccept: application/json\r\n"
                   "Accept-Charset: UTF-8\r\nConnection: close\r\n\r\n"
                   % (method, target, layout.UPDATE_HOSTNAME)).encode())
        data = b""
        complete = True
        try:
            while True:
                block = s.recv(65536)
                if not block:
                    break
                data += block
        except (ssl.SSLError, ConnectionError):
            complete = False
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = dict(l.split(": ", 1) for l in lines[1:])
        return int(lines[0].split()[1]), headers, body, complete

    def api(self, channel):
        target = "/api?app=ruvavorir&appversion=3.9.0.5" + ("&channel=beta" if channel == "beta" else "")
        status, headers, body, _ = self.request("GET", target)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        return json.loads(body)

    def set(self, *args):
        updates.control(Lab(self.rundir), list(args), say=lambda _: None)

    def test_every_case_on_both_channels(self):
        expected = {
            "current": {"status": "0"}, "ahead": {"status": "-1"},
            "error-msg": {"status": "500", "msg": "Package database offline"},
            "error": {"status": "500"},
            "mismatch": {"status": "500", "msg": "Version mismatch error"},
            "no-status": {"msg": "nothing to say"},
        }
        for channel in ("release", "beta"):
            other = "beta" if channel == "release" else "release"
            for case in updates.CASES:
                with self.subTest(channel=channel, case=case):
                    self.set(channel, case)
                    self.set(other, "current")
                    reply = self.api(channel)
                    self.assertEqual(self.api(other), {"status": "0"})
                    if case in expected:
                        self.assertEqual(reply, expected[case])
                        continue
                    self.assertEqual(reply["status"], "1")
                    version = updates.VERSIONS[channel]
                    self.assertEqual(reply.get("newappversion"),
                                     "../../velmora" if case == "bad-version" else version)
                    self.assertTrue(reply["dl_path"].startswith(self.base + "/files/" + channel + "/"))
                    self.assertEqual(reply["changelog_link"], "%s/notes/%s.html" % (self.base, version))
                    self.assertEqual("checksum" in reply, case != "missing-checksum")

    def package(self, channel):
        reply = self.api(channel)
        return reply, reply["dl_path"][len(self.base):]

    def test_package_matches_its_checksum_and_head_names_its_length(self):
        self.set("size", "300000")
        reply, path = self.package("release")
        status, headers, _, _ = self.request("HEAD", path)
        self.assertEqual((status, headers["Content-Length"]), (200, "300000"))
        status, _, body, complete = self.request("GET", path)
        self.assertEqual((status, len(body), complete), (200, 300000, True))
        self.assertEqual(hashlib.sha256(body).hexdigest(), reply["checksum"])
        # A new size is a new package with its own checksum.
        self.set("size", "1000")
        reply2, path2 = self.package("release")
        body2 = self.request("GET", path2)[2]
        self.assertEqual(len(body2), 1000)
        self.assertEqual(hashlib.sha256(body2).hexdigest(), reply2["checksum"])
        self.assertNotEqual(reply["checksum"], reply2["checksum"])

    def test_wrong_checksum_and_missing_package(self):
        self.set("release", "bad-checksum")
        reply, path = self.package("release")
        body = self.request("GET", path)[2]
        self.assertNotEqual(hashlib.sha256(body).hexdigest(), reply["checksum"])
        self.set("release", "file-404")
        _, path = self.package("release")
        self.assertEqual(self.request("GET", path)[0], 404)
        self.assertEqual(self.request("HEAD", path)[0], 404)

    def test_slow_pace_and_cut_download(self):
        self.set("size", "200000")
        self.set("rate", "100000")
        self.set("release", "slow")
        _, path = self.package("release")
        start = time.monotonic()
        status, _, body, complete = self.request("GET", path)
        took = time.monotonic() - start
        self.assertEqual((status, len(body), complete), (200, 200000, True))
        self.assertGreater(took, 1.5)
        self.assertLess(took, 8)
        self.set("release", "cut")
        _, path = self.package("release")
        status, headers, body, complete = self.request("GET", path)
        self.assertEqual((status, headers["Content-Length"]), (200, "200000"))
        self.assertFalse(complete and len(body) == 200000)
        self.assertLessEqual(len(body), 100000)

    def test_requests_are_logged(self):
        log = self.rundir / "logs" / "update-requests.log"
        before = len(log.read_text().splitlines()) if log.exists() else 0
        self.api("beta")
        entries = [json.loads(l) for l in log.read_text().splitlines()[before:]]
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0]["path"], "/api?app=ruvavorir&appversion=3.9.0.5&channel=beta")
        self.assertEqual((entries[0]["accept"], entries[0]["accept_charset"]),
                         ("application/json", "UTF-8"))

    def test_table_verb(self):
        lab = Lab(self.rundir)
        shown = []
        updates.control(lab, ["beta", "slow"], say=shown.append)
        self.assertEqual(updates.read(self.rundir)["beta"], "slow")
        for bad in (["beta", "nonsense"], ["size", "0"], ["size", "x"], ["rate"], ["other", "1"]):
            with self.subTest(args=bad):
                with self.assertRaises(LabError):
                    updates.control(lab, bad, say=shown.append)
        self.assertEqual(updates.read(self.rundir)["beta"], "slow")
        updates.control(lab, [], say=shown.append)
        self.assertIn("beta     slow", shown)


if __name__ == "__main__":
    unittest.main()

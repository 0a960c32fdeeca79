#!/usr/bin/python3
"""Building and removing the lab: up builds the whole world, a second up leaves it alone, down and
every failed up leave the machine as it was (namespaces, links, processes, files)."""

import json
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from lab_harness import LabInstance, main_needing_namespaces, ns_connect, snapshot

ROLES = ("pc", "portal", "device", "machine", "lan")
PROCESSES = ("portal", "vpn-1194", "vpn-80", "vpn-443", "machine", "device")


class LabWorldTest(unittest.TestCase):
    def setUp(self):
        self.lab = LabInstance("w")
        self.lab.labctl("down", check=False)
        self.before = snapshot(self.lab)
        self.addCleanup(self.lab.labctl, "down", check=False)

    def assertMachineAsBefore(self):
        self.assertEqual(snapshot(self.lab), self.before)

    def test_up_then_down_leaves_the_machine_as_it_was(self):
        self.assertEqual(self.lab.labctl("status", check=False).returncode, 2)
        self.lab.labctl("up")
        now = snapshot(self.lab)
        self.assertEqual(now["namespaces"], {self.lab.ns(r) for r in ROLES})
        self.assertEqual(now["host_links"], self.before["host_links"],
                         "no lab interface may appear in the host's namespace")
        self.assertEqual(now["ip_forward"], self.before["ip_forward"])
        status = self.lab.labctl("status")
        for name in PROCESSES:
            self.assertRegex(status.stdout, r"\n  %s +pid \d+" % name)
        pids = {n: self.lab.pid(n) for n in PROCESSES}

        again = self.lab.labctl("up")
        self.assertIn("already up", again.stdout)
        self.assertEqual({n: self.lab.pid(n) for n in PROCESSES}, pids)

        self.lab.labctl("down")
        self.assertMachineAsBefore()
        self.assertEqual(self.lab.labctl("status", check=False).returncode, 2)

    def test_a_failing_step_removes_what_was_built(self):
        for step in ("pki", "network", "portal", "vpn", "device", "peers"):
            with self.subTest(step=step):
                r = self.lab.labctl("up", check=False, env={"VELMORA_LAB_FAIL_AT": step})
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("failed on purpose", r.stderr)
                self.assertMachineAsBefore()

    def test_a_half_up_lab_is_rebuilt_and_down_ends_every_process_in_it(self):
        self.lab.labctl("up")
        # A process a test left running inside the lab, and a lab process that died.
        stray = subprocess.Popen(["ip", "netns", "exec", self.lab.ns("pc"), "sleep", "300"])
        self.addCleanup(stray.kill)
        portal = self.lab.pid("portal")
        subprocess.run(["kill", str(portal)], check=True)
        deadline = time.monotonic() + 5
        while self.lab.labctl("status", check=False).returncode != 1:
            self.assertLess(time.monotonic(), deadline, "status does not notice the dead portal")
            time.sleep(0.1)
        r = self.lab.labctl("up")
        self.assertIn("half up", r.stdout)
        self.assertEqual(stray.wait(5), -15)
        self.assertEqual(self.lab.labctl("status").returncode, 0)
        self.assertNotEqual(self.lab.pid("portal"), portal)

        stray2 = subprocess.Popen(["ip", "netns", "exec", self.lab.ns("device"), "sleep", "300"])
        self.addCleanup(stray2.kill)
        self.lab.labctl("down")
        self.assertEqual(stray2.wait(5), -15)
        self.assertMachineAsBefore()

    def test_sweep_takes_down_only_labs_whose_owning_test_has_gone(self):
        owner = subprocess.Popen(["sleep", "120"])
        self.addCleanup(owner.wait)
        self.addCleanup(owner.kill)
        self.lab.labctl("up", env={"VELMORA_LAB_OWNER_PID": str(owner.pid)})
        with tempfile.TemporaryDirectory() as base:
            # Beside it, in a run base of its own: a lab built by hand (no owner) and the run
            # directory of a test that died long ago.
            (Path(base) / "byhand").mkdir()
            dead = subprocess.Popen(["true"])
            dead.wait()
            (Path(base) / "deadtest").mkdir()
            (Path(base) / "deadtest" / "owner").write_text("%d 1\n" % dead.pid)
            self.lab.labctl("sweep", env={"VELMORA_LAB_RUN_BASE": base})
            self.assertEqual(sorted(p.name for p in Path(base).iterdir()), ["byhand"])

        # The real lab's test still runs: the sweep leaves it up.
        self.lab.labctl("sweep")
        self.assertEqual(self.lab.labctl("status", check=False).returncode, 0)
        owner.kill()
        owner.wait()
        swept = self.lab.labctl("sweep")
        self.assertIn("lab %s: its test has gone; taken down" % self.lab.prefix, swept.stdout)
        self.assertMachineAsBefore()

    def test_peers_run_in_their_namespace_and_a_failing_peer_fails_up(self):
        peers = tempfile.TemporaryDirectory(prefix="vlab-peers-")
        self.addCleanup(peers.cleanup)
        folder = Path(peers.name) / "echo"
        folder.mkdir()
        (folder / "hello.txt").write_text("peer in the device\n")
        serve = [sys.executable, "-m", "http.server", "--bind", "10.0.1.2", "8099"]
        cases = [
            ({"namespace": "device", "command": serve, "ready": {"tcp": 8099}}, True),
            ({"namespace": "device", "command": ["false"], "ready": {"tcp": 8099}}, False),
            ({"namespace": "nowhere", "command": serve}, False),
        ]
        for peer, works in cases:
            with self.subTest(peer=peer):
                (folder / "peer.json").write_text(json.dumps(peer))
                r = self.lab.labctl("up", check=False, env={"VELMORA_LAB_PEERS": peers.name})
                if not works:
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertMachineAsBefore()
                    continue
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                pid = self.lab.pid("peer-echo")
                device_pids = subprocess.run(["ip", "netns", "identify", str(pid)], capture_output=True,
                                             text=True).stdout
                self.assertEqual(device_pids.strip(), self.lab.ns("device"))
                s = ns_connect(self.lab.ns("portal"), ("10.0.1.2", 8099))
                s.sendall(b"GET /hello.txt HTTP/1.0\r\n\r\n")
                reply = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
                s.close()
                self.assertTrue(reply.endswith(b"peer in the device\n"), reply)
                self.lab.labctl("down")
                self.assertMachineAsBefore()


if __name__ == "__main__":
    main_needing_namespaces()

"""Helpers of the lab's own tests: a private lab instance, a snapshot of what a lab leaves on the
machine, and an openvpn client in the pc namespace driven over its management interface the way
the Velmora client drives it.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("VELMORA_SOURCE_DIR") or Path(__file__).resolve().parents[2])
LAB_DIR = SOURCE_DIR / "lab"
LABCTL = LAB_DIR / "labctl"
sys.path.insert(0, str(LAB_DIR))

from vlab.nsnet import http_request, ns_connect  # noqa: E402,F401

SKIP_CODE = 77
# The 16-byte OpenVPN TCP client hard reset the client sends to test a port.
PROBE = bytes.fromhex("000e38c96b92e084986cb60000000000")


def namespace_support():
    """None when this machine can create network namespaces, else why not."""
    if os.geteuid() != 0:
        return "not running as root"
    if shutil.which("ip") is None:
        return "iproute2 is not installed"
    name = "vlprobe%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if r.returncode != 0:
        return "ip netns add failed: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return None


def main_needing_namespaces():
    reason = namespace_support()
    if reason:
        print("SKIPPED: this machine cannot create network namespaces (%s)" % reason)
        sys.exit(SKIP_CODE)
    unittest.main(verbosity=2)


class LabInstance:
    """A lab of its own for one test process, beside any demo lab on the machine."""

    def __init__(self, tag):
        self.prefix = "t%s%04x" % (tag, os.getpid() & 0xFFFF)
        self.run = Path("/run/velmora-lab") / self.prefix
        self.env = dict(os.environ, VELMORA_LAB_PREFIX=self.prefix, VELMORA_LAB_OWNER_PID=str(os.getpid()))
        self.env.pop("VELMORA_LAB_RUN", None)
        self.env.pop("VELMORA_LAB_FAIL_AT", None)

    def ns(self, role):
        return "%s-%s" % (self.prefix, role)

    def labctl(self, *args, check=True, env=None, timeout=120):
        r = subprocess.run([str(LABCTL)] + list(args), capture_output=True, text=True,
                           env=dict(self.env, **(env or {})), timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError("labctl %s failed (%d):\n%s%s" % (" ".join(args), r.returncode,
                                                                 r.stdout, r.stderr))
        return r

    def state(self):
        return json.loads((self.run / "state.json").read_text())

    def pid(self, name):
        return int((self.run / "pids" / (name + ".pid")).read_text().split()[0])

    def in_ns(self, role, *argv, timeout=20):
        return subprocess.run(["ip", "netns", "exec", self.ns(role)] + list(argv),
                              capture_output=True, text=True, timeout=timeout)


LAB_LINK_NAMES = {"inet0", "pc0", "dev0", "lan0", "tunbr", "tap1194", "tap80", "tap443", "tapdev"}


def snapshot(lab):
    """What a lab instance can leave behind on the machine, as comparable sets."""
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    host_links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    procs = set()
    for p in Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            cmd = (p / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(lab.run) in cmd or (" %s-" % lab.prefix) in cmd:
            procs.add(cmd.strip())
    mounts = Path("/proc/self/mountinfo").read_text()
    return {
        "namespaces": {line.split()[0] for line in netns.splitlines()
                       if line.split()[0].startswith(lab.prefix + "-")},
        "host_links": {line.split(":")[1].strip().split("@")[0] for line in host_links.splitlines()
                       if line.split(":")[1].strip().split("@")[0] in LAB_LINK_NAMES},
        "processes": procs,
        "run_dir": lab.run.exists(),
        "etc_netns": {p.name for p in Path("/etc/netns").glob(lab.prefix + "-*")},
        "mounts": {line.split()[4] for line in mounts.splitlines() if "/" + lab.prefix + "-" in line},
        "ip_forward": Path("/proc/sys/net/ipv4/ip_forward").read_text().strip(),
    }


def probe(ns, host, port, timeout=3.0):
    """Sends the OpenVPN probe; returns the bytes of the answer (empty when none came)."""
    s = ns_connect(ns, (host, port), timeout)
    try:
        s.sendall(PROBE)
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < 28 and time.monotonic() < deadline:
            try:
                chunk = s.recv(1024)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()


def errno_as_user(uid, gid, action):
    """Runs action() in a child process with the given uid/gid and no supplementary groups;
    returns the errno of the OSError it raised, 0 when it raised none (-1: the child failed)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = -1
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            try:
                action()
                code = 0
            except OSError as e:
                code = e.errno
        finally:
            os.write(w, str(code).encode())
            os._exit(0)
    os.close(w)
    with os.fdopen(r) as f:
        text = f.read()
    os.waitpid(pid, 0)
    return int(text) if text else -1


def quote_mgmt(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class OpenVpnClient:
    """A plain openvpn client in the lab's pc namespace with the lab's client configuration. Its
    management interface is a Unix-domain socket in a private (0700) directory, as the Velmora
    client has it; the directory above may be entered by anyone."""

    def __init__(self, lab, port=443, server="198.18.0.1"):
        self.lab, self.port, self.server = lab, port, server
        self.tmp = tempfile.TemporaryDirectory(prefix="vlab-client-")
        os.chmod(self.tmp.name, 0o711)
        self.mgmt_dir = Path(self.tmp.name) / "run"
        self.mgmt_dir.mkdir(mode=0o700)
        os.chmod(self.mgmt_dir, 0o700)
        self.mgmt_path = self.mgmt_dir / "ovpn-management.sock"
        self.proc = None
        self.sock = None
        self.lines = []
        self._buf = b""

    def start(self):
        pwfile = Path(self.tmp.name) / "mgmt.pw"
        pwfile.write_text("lab-mgmt-pw\n")
        pwfile.chmod(0o600)
        self.log = open(Path(self.tmp.name) / "openvpn.log", "wb")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.ns("pc"), "openvpn", "--config",
             str(self.lab.run / "client" / "velmora-lab.ovpn"), "--remote", self.server,
             "--port", str(self.port), "--proto", "tcp-client",
             "--tls-cipher", "DEFAULT:@SECLEVEL=0",
             "--management", str(self.mgmt_path), "unix", str(pwfile)],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            cwd=self.tmp.name)
        deadline = time.monotonic() + 10
        while True:
            # A file-system socket: the same path from any network namespace.
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(2)
            try:
                self.sock.connect(str(self.mgmt_path))
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise AssertionError("management interface did not open:\n" + self.output())
                time.sleep(0.05)
        self.sock.settimeout(0.5)
        self.send("lab-mgmt-pw")

    def send(self, line):
        self.sock.sendall((line + "\r\n").encode())

    def _next_line(self, deadline):
        while time.monotonic() < deadline:
            if self._buf.startswith(b"ENTER PASSWORD:"):
                self._buf = self._buf[len(b"ENTER PASSWORD:"):]
                return "ENTER PASSWORD:"
            if b"\n" in self._buf:
                line, self._buf = self._buf.split(b"\n", 1)
                return line.decode(errors="replace").rstrip("\r")
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return None
            self._buf += chunk
        return None

    def dialogue(self, user, password, timeout=30):
        """Hold release, credentials on request; returns ("connected", tunnel address),
        ("auth-failed", None) or ("timeout", None)."""
        deadline = time.monotonic() + timeout
        while True:
            line = self._next_line(deadline)
            if line is None:
                return ("timeout", None)
            self.lines.append(line)
            if line.startswith(">HOLD:Waiting for hold release"):
                for cmd in ("state on", "state", "hold off", "hold release"):
                    self.send(cmd)
            elif line.startswith(">PASSWORD:Verification Failed"):
                return ("auth-failed", None)
            elif line.startswith(">PASSWORD:Need 'Auth'"):
                self.send("username Auth " + quote_mgmt(user))
                self.send("password Auth " + quote_mgmt(password))
            elif line.startswith(">STATE:") and ",CONNECTED,SUCCESS," in line:
                return ("connected", line.split(",")[3])
            elif line.startswith(">STATE:") and "auth-failure" in line:
                return ("auth-failed", None)

    def output(self):
        try:
            return (Path(self.tmp.name) / "openvpn.log").read_text(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if self.sock:
            self.sock.close()
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if getattr(self, "log", None):
            self.log.close()
        self.tmp.cleanup()


def envelope(body):
    """The client's reading of an information reply: lines joined with CR LF after each, the
    last character dropped, split at the first colon. Returns (code, data)."""
    text = "".join(line + "\r\n" for line in body.decode("latin-1").splitlines())
    if len(text) < 2:
        return -255, ""
    text = text[:-1]
    code, colon, data = text.partition(":")
    if not colon:
        return -255, text
    try:
        number = int(code)
    except ValueError:
        number = -255
    return number, data if data else text

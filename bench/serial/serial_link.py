#!/usr/bin/python3
"""Pieces for measuring a serial link between two pseudo-terminals, and the socat baseline over
the lab's tunnel.

A serial link here is two pty slave paths: the PC side (what a technician's program opens) and
the device side (the machine's serial device). Whatever carries the bytes between them (the
client and the lab's serial server, or socat at both ends) is measured the same way:

  bulk(src, dst, size)      bytes written at src, read and checked (SHA-256) at dst; MB/s
  round_trips(pc, dev, n)   a 32-byte telegram from pc, answered with 32 bytes by dev; ms each

  SocatBaseline(lab)        socat bridging a pty to TCP in the device namespace (192.168.100.1,
                            port 7101) and another in the pc namespace: the same tunnel, with
                            the same ptys at both ends, and nothing of Velmora in the path

Command line (root; builds a private lab, connects a plain openvpn client as tech@acme on 443,
routes the device network through the tunnel and measures):

  bench/serial/serial_link.py [--size MB] [--trips N] [baseline] [peer]

  baseline  socat pty <-> TCP <-> socat pty, both ways, and the telegram round trip
  peer      a framing client in the pc namespace to the lab's serial server (TCP 7001) and its
            device pty: the ceiling of the device side without the Velmora client

The client's own benchmark uses bulk() and round_trips() with the PC side
$XDG_RUNTIME_DIR/velmora/COMn and the device side <run>/serial/port1 of the lab in the same run.
"""

import argparse
import hashlib
import os
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "lab"))
sys.path.insert(0, str(SOURCE_DIR / "lab"))

DEVICE_IP = "192.168.100.1"
BASELINE_PORT = 7101
TELEGRAM = 32


def open_pty(path, timeout=10.0):
    """Opens a pty slave (waits for its path to appear), raw, for reading and writing."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError("%s did not appear" % path)
        time.sleep(0.02)
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    import tty
    tty.setraw(fd)
    return fd


def _write_all(fd, data, deadline):
    view, sent = memoryview(data), 0
    while sent < len(data):
        if time.monotonic() > deadline:
            raise TimeoutError("writer gave up after %d of %d bytes" % (sent, len(data)))
        _, w, _ = select.select([], [fd], [], 1.0)
        if w:
            sent += os.write(fd, view[sent:sent + 65536])


def _read_exact(fd, size, deadline):
    h, got = hashlib.sha256(), 0
    while got < size:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("reader got %d of %d bytes" % (got, size))
        r, _, _ = select.select([fd], [], [], min(left, 1.0))
        if r:
            chunk = os.read(fd, min(1 << 20, size - got))
            h.update(chunk)
            got += len(chunk)
    return h.hexdigest()


def bulk(src_fd, dst_fd, size, timeout=300.0):
    """Writes `size` random bytes at src_fd (a child process) and reads them at dst_fd; returns
    MB/s (10^6 bytes). Raises when a byte is lost, changed or late."""
    data = os.urandom(size)
    want = hashlib.sha256(data).hexdigest()
    deadline = time.monotonic() + timeout
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            _write_all(src_fd, data, deadline)
            os._exit(0)
        except BaseException:
            os._exit(1)
    try:
        got = _read_exact(dst_fd, size, deadline)
    finally:
        _, status = os.waitpid(pid, 0)
    elapsed = time.monotonic() - t0
    if got != want or status != 0:
        raise AssertionError("the bytes that arrived differ from those sent")
    return size / elapsed / 1e6


def round_trips(pc_fd, dev_fd, count, size=TELEGRAM, timeout=60.0):
    """`count` telegrams of `size` bytes from the PC side, each answered by the device side (a
    child process) with `size` bytes; returns the round-trip times in ms."""
    deadline = time.monotonic() + timeout
    pid = os.fork()
    if pid == 0:
        try:
            for _ in range(count):
                _read_exact(dev_fd, size, deadline)
                _write_all(dev_fd, b"\x55" * size, deadline)
            os._exit(0)
        except BaseException:
            os._exit(1)
    times = []
    try:
        for i in range(count):
            t0 = time.monotonic()
            _write_all(pc_fd, bytes([i & 0xFF]) * size, deadline)
            _read_exact(pc_fd, size, deadline)
            times.append((time.monotonic() - t0) * 1000)
    finally:
        os.waitpid(pid, 0)
    return times


def describe_trips(times):
    times = sorted(times)
    return "median %.2f ms, p90 %.2f ms, min %.2f ms (%d trips)" % (
        statistics.median(times), times[int(len(times) * 0.9)], times[0], len(times))


class SocatBaseline:
    """socat at both ends of the tunnel: a pty bridged to TCP in the device namespace and one in
    the pc namespace, connected to each other. Paths: .pc_path, .dev_path."""

    def __init__(self, lab, port=BASELINE_PORT):
        self.lab, self.port = lab, port
        self.tmp = tempfile.TemporaryDirectory(prefix="serial-baseline-")
        self.pc_path = os.path.join(self.tmp.name, "pc")
        self.dev_path = os.path.join(self.tmp.name, "device")
        self.procs = []

    def start(self):
        self.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", self.lab.ns("device"), "socat",
             "TCP-LISTEN:%d,bind=%s,reuseaddr,nodelay" % (self.port, DEVICE_IP),
             "PTY,link=%s,rawer,wait-slave" % self.dev_path], stdin=subprocess.DEVNULL))
        time.sleep(0.3)
        self.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", self.lab.ns("pc"), "socat",
             "PTY,link=%s,rawer,wait-slave" % self.pc_path,
             "TCP:%s:%d,nodelay" % (DEVICE_IP, self.port)], stdin=subprocess.DEVNULL))
        pc = open_pty(self.pc_path)
        dev = open_pty(self.dev_path)
        return pc, dev

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(5)
        self.tmp.cleanup()


class FramingClient:
    """The lab serial server's data connection from the pc namespace, with a pty of its own on
    the PC side, bridged by a child process (bytes from the pty go out in frames of up to 8192,
    frames coming in are written to the pty): the device side's ceiling without the client."""

    def __init__(self, lab, port=7001):
        from vlab.nsnet import ns_connect
        self.sock = ns_connect(lab.ns("pc"), (DEVICE_IP, port), timeout=10)
        self.master, slave = os.openpty()
        import tty
        tty.setraw(slave)
        self.pc_path = os.ttyname(slave)
        self.slave = slave
        self.pid = None

    def start(self):
        self.pid = os.fork()
        if self.pid == 0:
            self._run()
            os._exit(0)
        return os.open(self.pc_path, os.O_RDWR | os.O_NOCTTY)

    def _run(self):
        sock, master = self.sock, self.master
        sock.setblocking(False)
        os.set_blocking(master, False)
        to_net, to_pty, inbuf = bytearray(), bytearray(), bytearray()
        while True:
            rl = [sock] if len(to_pty) < (1 << 20) else []
            rl += [master] if len(to_net) < (1 << 20) else []
            wl = ([sock] if to_net else []) + ([master] if to_pty else [])
            r, w, _ = select.select(rl, wl, [], 5.0)
            if not r and not w:
                continue
            if master in r:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    return
                for i in range(0, len(data), 8192):
                    part = data[i:i + 8192]
                    to_net += struct.pack(">HB", len(part), 3) + part
            if sock in r:
                data = sock.recv(1 << 20)
                if not data:
                    return
                inbuf += data
                pos = 0
                while len(inbuf) - pos >= 3:
                    n = (inbuf[pos] << 8) | inbuf[pos + 1]
                    if len(inbuf) - pos < 3 + n:
                        break
                    to_pty += inbuf[pos + 3:pos + 3 + n]
                    pos += 3 + n
                del inbuf[:pos]
            if sock in w:
                try:
                    del to_net[:sock.send(to_net)]
                except BlockingIOError:
                    pass
            if master in w:
                try:
                    del to_pty[:os.write(master, to_pty)]
                except BlockingIOError:
                    pass

    def stop(self):
        if self.pid:
            os.kill(self.pid, 15)
            os.waitpid(self.pid, 0)
        self.sock.close()


def measure(name, pc_fd, dev_fd, size, trips):
    down = bulk(pc_fd, dev_fd, size)
    up = bulk(dev_fd, pc_fd, size)
    times = round_trips(pc_fd, dev_fd, trips)
    print("%-9s PC->device %7.1f MB/s   device->PC %7.1f MB/s   32-byte telegram %s"
          % (name, down, up, describe_trips(times)), flush=True)
    return down, up, times


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", type=int, default=20, help="MB per direction (default 20)")
    ap.add_argument("--trips", type=int, default=200)
    ap.add_argument("what", nargs="*", default=["baseline", "peer"])
    args = ap.parse_args(argv)
    from lab_harness import LabInstance, OpenVpnClient
    lab = LabInstance("b")
    lab.labctl("up")
    client = None
    try:
        client = OpenVpnClient(lab, 443)
        client.start()
        result, ip = client.dialogue("tech@acme", "Lab-Pass-1")
        if result != "connected":
            raise SystemExit("openvpn: %s\n%s" % (result, client.output()))
        subprocess.run(["ip", "-n", lab.ns("pc"), "route", "add", "192.168.100.0/24", "via",
                        "10.0.1.1"], check=True)
        size = args.size * 1000 * 1000
        if "baseline" in args.what:
            b = SocatBaseline(lab)
            try:
                pc, dev = b.start()
                measure("socat", pc, dev, size, args.trips)
                os.close(pc)
                os.close(dev)
            finally:
                b.stop()
        if "peer" in args.what:
            f = FramingClient(lab)
            try:
                pc = f.start()
                dev = open_pty(str(lab.run / "serial" / "port1"))
                measure("peer", pc, dev, size, args.trips)
                os.close(pc)
                os.close(dev)
            finally:
                f.stop()
    finally:
        if client:
            client.stop()
        lab.labctl("down", check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""A stand-in for vhci_hcd's sysfs directory, for machines whose kernel has no vhci_hcd: a FUSE
file system (spoken directly on /dev/fuse, no library) with the files "attach", "detach",
"status" and "nports". Like the kernel's, it answers each write within the write itself: the
line "PORT SOCKFD DEVID SPEED" makes a free port of the right hub used before the write returns,
"PORT" frees it, and a line the kernel would refuse (port in use or free, wrong hub, not numbers,
SOCKFD not a socket of the writing process) fails the write with EINVAL; "status" is made when
it is read. Every line is recorded under RECORDS: "attach" and "detach" (taken), "refused".
While RECORDS/readonly exists, every write fails with EROFS, as sysfs does for a service whose
unit leaves it read-only.

usage: vhci_double.py MOUNTPOINT RECORDS [--hs N] [--ss N] [--lifetime SECONDS]
Needs root (mount). Ends on SIGTERM or after the lifetime (default 600 s), and unmounts."""

import argparse
import ctypes
import errno
import os
import select
import signal
import stat
import struct
import sys
import time

VDEV_NULL, VDEV_USED = 4, 6

FUSE_LOOKUP, FUSE_FORGET, FUSE_GETATTR, FUSE_SETATTR = 1, 2, 3, 4
FUSE_OPEN, FUSE_READ, FUSE_WRITE, FUSE_RELEASE = 14, 15, 16, 18
FUSE_FLUSH, FUSE_INIT, FUSE_OPENDIR, FUSE_READDIR, FUSE_RELEASEDIR = 25, 26, 27, 28, 29
FUSE_ACCESS, FUSE_INTERRUPT, FUSE_DESTROY, FUSE_BATCH_FORGET = 34, 36, 38, 42
FOPEN_DIRECT_IO = 1
IN_HEADER = struct.Struct("<IIQQIIIHH")
OUT_HEADER = struct.Struct("<IiQ")
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")

ROOT = 1
FILES = {"attach": (2, 0o200), "detach": (3, 0o200), "status": (4, 0o444), "nports": (5, 0o444)}


class Vhci:
    def __init__(self, hs, ss, records):
        self.ports = [{"hub": "hs" if n < hs else "ss", "sta": VDEV_NULL, "spd": 0, "dev": 0, "fd": 0,
                       "busid": "0-0"} for n in range(hs + ss)]
        self.records = records

    def status(self):
        return ("hub port sta spd dev      sockfd local_busid\n" + "".join(
            "%s  %04u %03u %03u %08x %06u %s\n" % (p["hub"], n, p["sta"], p["spd"], p["dev"], p["fd"], p["busid"])
            for n, p in enumerate(self.ports))).encode()

    def record(self, name, line):
        with open(os.path.join(self.records, name), "a") as f:
            f.write(line + "\n")

    def write(self, name, data, pid):
        """The kernel's attach_store/detach_store: 0 or an errno."""
        if os.path.exists(os.path.join(self.records, "readonly")):
            return errno.EROFS
        line = data.decode("latin-1").strip()
        try:
            nums = [int(x) for x in line.split()]
        except ValueError:
            nums = []
        ok = bool(nums) and 0 <= nums[0] < len(self.ports) and len(nums) == (4 if name == "attach" else 1)
        if ok:
            p = self.ports[nums[0]]
            if name == "attach":
                want = "ss" if nums[3] >= 5 else "hs"
                ok = p["sta"] == VDEV_NULL and p["hub"] == want and self.is_socket(pid, nums[1])
                if ok:
                    p.update(sta=VDEV_USED, fd=nums[1], dev=nums[2], spd=nums[3], busid="%d-%d" % (9, nums[0] + 1))
            else:
                ok = p["sta"] != VDEV_NULL
                if ok:
                    p.update(sta=VDEV_NULL, fd=0, dev=0, spd=0, busid="0-0")
        self.record(name if ok else "refused", line)
        return 0 if ok else errno.EINVAL

    @staticmethod
    def is_socket(pid, fd):
        try:
            return os.readlink("/proc/%d/fd/%d" % (pid, fd)).startswith("socket:[")
        except OSError:
            return False


def attr(node, size_of):
    if node == ROOT:
        mode, nlink, size = stat.S_IFDIR | 0o755, 2, 0
    else:
        name = [n for n, (i, _) in FILES.items() if i == node][0]
        mode, nlink, size = stat.S_IFREG | FILES[name][1], 1, size_of(name)
    now = int(time.time())
    return ATTR.pack(node, size, 0, now, now, now, 0, 0, 0, mode, nlink, 0, 0, 0, 4096, 0)


class Fuse:
    def __init__(self, mountpoint, vhci):
        self.mountpoint = mountpoint
        self.vhci = vhci
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        libc = ctypes.CDLL(None, use_errno=True)
        self.libc = libc
        opts = "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other" % self.fd
        if libc.mount(b"vhci_double", mountpoint.encode(), b"fuse", ctypes.c_ulong(2 | 4),  # nosuid, nodev
                      opts.encode()) != 0:
            raise OSError(ctypes.get_errno(), "mount " + mountpoint)

    def unmount(self):
        self.libc.umount2(self.mountpoint.encode(), 2)  # MNT_DETACH
        os.close(self.fd)

    def size_of(self, name):
        return len(self.vhci.status()) if name == "status" else (len(self.nports()) if name == "nports" else 0)

    def nports(self):
        return b"%d\n" % len(self.vhci.ports)

    def reply(self, unique, error=0, body=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), -error, unique) + body)
        except OSError:
            pass  # the request was interrupted meanwhile

    def serve(self, deadline, stopping):
        while time.monotonic() < deadline and not stopping():
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            try:
                req = os.read(self.fd, 135168)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # unmounted
            length, opcode, unique, node, uid, gid, pid, _, _ = IN_HEADER.unpack_from(req)
            body = req[IN_HEADER.size:length]
            if self.handle(opcode, unique, node, pid, body) == "destroy":
                return

    def handle(self, opcode, unique, node, pid, body):
        if opcode == FUSE_INIT:
            major, minor = struct.unpack_from("<II", body)
            self.reply(unique, body=struct.pack("<IIIIHHIIHHI7I", 7, min(minor, 31), 0, 0, 16, 12, 65536, 1, 0, 0,
                                                0, *([0] * 7)))
        elif opcode in (FUSE_FORGET, FUSE_BATCH_FORGET, FUSE_INTERRUPT):
            pass  # no reply
        elif opcode == FUSE_LOOKUP:
            name = body.split(b"\0")[0].decode("latin-1")
            if node != ROOT or name not in FILES:
                self.reply(unique, errno.ENOENT)
            else:
                child = FILES[name][0]
                self.reply(unique, body=struct.pack("<QQQQII", child, 0, 0, 0, 0, 0) + attr(child, self.size_of))
        elif opcode in (FUSE_GETATTR, FUSE_SETATTR):
            self.reply(unique, body=struct.pack("<QII", 0, 0, 0) + attr(node, self.size_of))
        elif opcode in (FUSE_OPEN, FUSE_OPENDIR):
            flags = struct.unpack_from("<I", body)[0]
            name = self.name(node)
            writing = (flags & 3) != os.O_RDONLY
            if name is not None and FILES[name][1] == (0o200 if not writing else 0o444):
                self.reply(unique, errno.EACCES)  # as sysfs: attach/detach write-only, status read-only
            else:
                self.reply(unique, body=struct.pack("<QII", 0, FOPEN_DIRECT_IO if opcode == FUSE_OPEN else 0, 0))
        elif opcode == FUSE_READ:
            offset, size = struct.unpack_from("<QQI", body)[1:3]
            name = self.name(node)
            data = self.vhci.status() if name == "status" else (self.nports() if name == "nports" else b"")
            self.reply(unique, body=data[offset:offset + size])
        elif opcode == FUSE_WRITE:
            size = struct.unpack_from("<QQI", body)[2]
            data = body[40:40 + size]
            name = self.name(node)
            error = self.vhci.write(name, data, pid) if name in ("attach", "detach") else errno.EACCES
            self.reply(unique, error, b"" if error else struct.pack("<II", size, 0))
        elif opcode == FUSE_READDIR:
            offset = struct.unpack_from("<QQI", body)[1]
            size = struct.unpack_from("<QQI", body)[2]
            entries = [(ROOT, ".", 4), (ROOT, "..", 4)] + [(i, n, 8) for n, (i, _) in FILES.items()]
            out = b""
            for index in range(offset, len(entries)):
                ino, name, kind = entries[index]
                raw = name.encode()
                entry = struct.pack("<QQII", ino, index + 1, len(raw), kind) + raw
                entry += b"\0" * ((8 - len(entry) % 8) % 8)
                if len(out) + len(entry) > size:
                    break
                out += entry
            self.reply(unique, body=out)
        elif opcode in (FUSE_RELEASE, FUSE_RELEASEDIR, FUSE_FLUSH, FUSE_ACCESS):
            self.reply(unique)
        elif opcode == FUSE_DESTROY:
            self.reply(unique)
            return "destroy"
        else:
            self.reply(unique, errno.ENOSYS)
        return None

    @staticmethod
    def name(node):
        for n, (i, _) in FILES.items():
            if i == node:
                return n
        return None


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("mountpoint")
    ap.add_argument("records")
    ap.add_argument("--hs", type=int, default=4)
    ap.add_argument("--ss", type=int, default=4)
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args(argv)
    os.makedirs(a.mountpoint, exist_ok=True)
    os.makedirs(a.records, exist_ok=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    fuse = Fuse(a.mountpoint, Vhci(a.hs, a.ss, a.records))
    try:
        with open(os.path.join(a.records, "mounted"), "w") as f:
            f.write("%d\n" % os.getpid())
        fuse.serve(time.monotonic() + a.lifetime, lambda: bool(stop))
    finally:
        fuse.unmount()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

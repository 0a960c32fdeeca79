"""A directory that behaves like vhci_hcd's sysfs files, for machines whose kernel has no
vhci_hcd: "attach" and "detach" are files that writers append lines to (the attach lines stay
as the record), "status" lists the ports in the kernel's format and follows the lines written:
"PORT SOCKFD DEVID SPEED" makes a free port of the right hub used, "PORT" frees it. A line the
kernel would refuse (port in use, wrong hub, not a number) is skipped and logged to "refused".

usage: vhci_double.py DIR [--hs N] [--ss N] [--lifetime SECONDS]
Ends when DIR/stop appears or after the lifetime (default 600 s)."""

import argparse
import os
import sys
import time

VDEV_NULL, VDEV_USED = 4, 6


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--hs", type=int, default=4)
    ap.add_argument("--ss", type=int, default=4)
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args(argv)
    ports = [{"hub": "hs" if n < a.hs else "ss", "port": n, "sta": VDEV_NULL, "spd": 0, "dev": 0, "fd": 0,
              "busid": "0-0"} for n in range(a.hs + a.ss)]

    def path(name):
        return os.path.join(a.dir, name)

    def write_status():
        text = "hub port sta spd dev      sockfd local_busid\n" + "".join(
            "%s  %04u %03u %03u %08x %06u %s\n" % (p["hub"], p["port"], p["sta"], p["spd"], p["dev"], p["fd"],
                                                   p["busid"]) for p in ports)
        with open(path("status.tmp"), "w") as f:
            f.write(text)
        os.replace(path("status.tmp"), path("status"))

    def refuse(line):
        with open(path("refused"), "a") as f:
            f.write(line + "\n")

    os.makedirs(a.dir, exist_ok=True)
    for name in ("attach", "detach"):
        open(path(name), "a").close()
    with open(path("nports"), "w") as f:
        f.write("%d\n" % len(ports))
    write_status()
    seen = {"attach": 0, "detach": 0}
    end = time.monotonic() + a.lifetime
    while time.monotonic() < end and not os.path.exists(path("stop")):
        changed = False
        for name in ("attach", "detach"):
            with open(path(name), "rb") as f:
                f.seek(seen[name])
                data = f.read()
            cut = data.rfind(b"\n") + 1
            seen[name] += cut
            for raw in data[:cut].decode("latin-1").splitlines():
                fields = raw.split()
                try:
                    nums = [int(x) for x in fields]
                except ValueError:
                    nums = []
                if not nums or nums[0] >= len(ports) or len(nums) != (4 if name == "attach" else 1):
                    refuse(raw)
                    continue
                p = ports[nums[0]]
                if name == "attach":
                    want = "ss" if nums[3] >= 5 else "hs"
                    if p["sta"] != VDEV_NULL or p["hub"] != want:
                        refuse(raw)
                        continue
                    p.update(sta=VDEV_USED, fd=nums[1], dev=nums[2], spd=nums[3],
                             busid="%d-%d" % (9, nums[0] + 1))
                else:
                    if p["sta"] == VDEV_NULL:
                        refuse(raw)
                        continue
                    p.update(sta=VDEV_NULL, fd=0, dev=0, spd=0, busid="0-0")
                changed = True
        if changed:
            write_status()
        time.sleep(0.003)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

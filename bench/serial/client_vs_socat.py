#!/usr/bin/python3
"""The Velmora client's serial path against socat over the same tunnel, in one run.

Called by bench_serial once the real client is connected in a lab instance and its port 1 is
bridged: measures the client's path (PC side: the client's local port link, device side: the lab
serial server's pty), then socat pty<->TCP<->pty through the same tunnel, and prints the ratios.

  client_vs_socat.py --prefix PREFIX --pc LINK --device PTY [--size MB] [--trips N]
"""

import argparse
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import serial_link  # noqa: E402


class Lab:
    def __init__(self, prefix):
        self.prefix = prefix

    def ns(self, name):
        return "%s-%s" % (self.prefix, name)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--pc", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--size", type=int, default=100)
    ap.add_argument("--trips", type=int, default=200)
    args = ap.parse_args(argv)
    size = args.size * 1000 * 1000

    pc = serial_link.open_pty(args.pc)
    dev = serial_link.open_pty(args.device)
    client = serial_link.measure("velmora", pc, dev, size, args.trips)
    os.close(pc)
    os.close(dev)

    baseline = serial_link.SocatBaseline(Lab(args.prefix))
    try:
        pc, dev = baseline.start()
        socat = serial_link.measure("socat", pc, dev, size, args.trips)
        os.close(pc)
        os.close(dev)
    finally:
        baseline.stop()

    def median(times):
        return sorted(times)[len(times) // 2]

    print("ratio velmora/socat: PC->device %.2f  device->PC %.2f  telegram round trip %.2f ms vs %.2f ms "
          "(difference %.2f ms)" % (client[0] / socat[0], client[1] / socat[1], median(client[2]),
                                     median(socat[2]), median(client[2]) - median(socat[2])), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The Layer-2 bridge partner on the lab's device.

UDP on the device's tunnel address, port 7801: each datagram from the PC is one Ethernet frame,
written as it is onto the machine network (lan0) with an AF_PACKET socket. Frames captured on
lan0 of the bridged kinds (EtherTypes 0x88CC, 0x8892, 0x8100, 0x000A, and the vendors' UDP
searches on ports 27127, 44818, 48899, 40000 with their answers) are sent back to the PC's TAP
address, learned from the datagrams the PC sends. UDP 44818 on the device's LAN address (the
router address) takes the PC's translated broadcasts, whole frames, and writes them onto lan0
too. Counters go to <run>/peer-bridge-partner.json for `labctl status` and the tests.
"""

import json
import os
import select
import socket
import struct
import sys
import time
from pathlib import Path

import vlab.data

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
LAN_IF = "lan0"
FORWARDED = {0x88CC, 0x8892, 0x8100, 0x000A}
VENDOR_PORTS = {27127, 44818, 48899, 40000}


def bridged(frame):
    """Whether a frame seen on the machine network goes back to the PC."""
    if len(frame) < 14:
        return False
    kind = struct.unpack("!H", frame[12:14])[0]
    if kind in FORWARDED:
        return True
    if kind != 0x0800 or len(frame) < 14 + 20 or frame[14 + 9] != 17:
        return False
    ihl = (frame[14] & 0x0F) * 4
    if len(frame) < 14 + ihl + 4:
        return False
    sport, dport = struct.unpack("!HH", frame[14 + ihl:14 + ihl + 4])
    return sport in VENDOR_PORTS or dport in VENDOR_PORTS


def mac_text(b):
    return "-".join("%02X" % x for x in b)


class Partner:
    def __init__(self, tunnel_ip, port, router_ip, status_file):
        self.tunnel = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tunnel.bind((tunnel_ip, port))
        self.router = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.router.bind((router_ip, 44818))
        self.lan = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.lan.bind((LAN_IF, 0))
        self.status_file = status_file
        self.pc = None  # the PC's TAP address and port, from its datagrams
        self.lan_macs = set()  # sources of frames sent to the PC
        self.counters = {
            "from_pc": 0,            # datagrams from the PC on the tunnel port
            "written_to_lan": 0,     # of them written onto lan0
            "looped_back": 0,        # of them with a source this partner sent to the PC
            "too_short": 0,          # of them shorter than an Ethernet header
            "to_router": 0,          # translated broadcasts on the router address
            "captured_for_pc": 0,    # bridged frames seen on lan0
            "sent_to_pc": 0,         # of them sent to the PC
            "no_pc_yet": 0,          # of them dropped before the PC was known
        }
        self.last = {}  # hex of the last frame of each kind, for the tests
        self.dirty = True
        self.written_at = 0.0

    def save(self, force=False):
        now = time.monotonic()
        if not self.dirty or (not force and now - self.written_at < 0.2):
            return
        doc = dict(self.counters)
        doc["pc"] = "%s:%d" % self.pc if self.pc else ""
        doc["last"] = self.last
        tmp = self.status_file.with_suffix(".tmp")
        tmp.write_text(json.dumps(doc, sort_keys=True))
        os.replace(tmp, self.status_file)
        self.dirty = False
        self.written_at = now

    def from_tunnel(self):
        data, sender = self.tunnel.recvfrom(65535)
        self.counters["from_pc"] += 1
        self.pc = sender
        if len(data) < 14:
            self.counters["too_short"] += 1
            return
        if mac_text(data[6:12]) in self.lan_macs:
            self.counters["looped_back"] += 1
        self.last["from_pc"] = data.hex()
        self.lan.send(data)
        self.counters["written_to_lan"] += 1

    def from_router_port(self):
        data, _ = self.router.recvfrom(65535)
        self.counters["to_router"] += 1
        self.last["to_router"] = data.hex()
        if len(data) >= 14:
            self.lan.send(data)
            self.counters["written_to_lan"] += 1

    def from_lan(self):
        data, address = self.lan.recvfrom(65535)
        if address[2] == PACKET_OUTGOING or not bridged(data):
            return
        self.counters["captured_for_pc"] += 1
        if self.pc is None:
            self.counters["no_pc_yet"] += 1
            return
        self.lan_macs.add(mac_text(data[6:12]))
        self.last["to_pc"] = data.hex()
        self.tunnel.sendto(data, self.pc)
        self.counters["sent_to_pc"] += 1

    def run(self):
        handlers = {self.tunnel: self.from_tunnel, self.router: self.from_router_port,
                    self.lan: self.from_lan}
        while True:
            ready, _, _ = select.select(list(handlers), [], [], 0.2)
            for s in ready:
                try:
                    handlers[s]()
                    self.dirty = True
                except OSError as e:
                    print("bridge partner: %s" % e, file=sys.stderr, flush=True)
            self.save(force=not ready)


def main():
    data = vlab.data.load(os.environ["VELMORA_LAB_DATA"])
    device = data.present_device
    run = Path(os.environ["VELMORA_LAB_RUN"])
    partner = Partner(device.tunnel_ip, device.lanseek_port, device.lan_ip,
                      run / "peer-bridge-partner.json")
    partner.save(force=True)
    print("bridge partner on %s:%d, router %s:44818, machine network %s"
          % (device.tunnel_ip, device.lanseek_port, device.lan_ip, LAN_IF), flush=True)
    partner.run()


if __name__ == "__main__":
    main()

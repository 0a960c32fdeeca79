"""Device-search traffic of the lab's machine host: answers a PROFINET DCP identify on eth0
with its name of station, and sends an LLDP frame every 2 seconds. Counters go to
<run>/peer-machine-l2.json.
"""

import json
import os
import select
import socket
import struct
import time
from pathlib import Path

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
IFACE = "eth0"
STATION = b"machine-1"
DCP_MULTICAST = bytes.fromhex("010ecf000000")
LLDP_MULTICAST = bytes.fromhex("0180c200000e")
LLDP_INTERVAL = 2.0


def pad(frame):
    return frame + b"\0" * max(0, 60 - len(frame))


def identify_answer(request, own):
    """The DCP identify response to `request`, or None when it is no identify request."""
    if len(request) < 26 or request[12:14] != b"\x88\x92" or request[14:16] != b"\xfe\xfe":
        return None
    if request[16] != 0x05 or request[17] != 0x00:  # identify, request
        return None
    xid = request[18:22]
    name_block = struct.pack("!BBHH", 0x02, 0x02, 2 + len(STATION), 0) + STATION
    if len(name_block) % 2:
        name_block += b"\0"
    pdu = b"\xfe\xff" + b"\x05\x01" + xid + b"\x00\x00" + struct.pack("!H", len(name_block)) + name_block
    return pad(request[6:12] + own + b"\x88\x92" + pdu)


def lldp(own):
    tlvs = struct.pack("!H", (1 << 9) | 7) + b"\x04" + own           # chassis ID: MAC
    tlvs += struct.pack("!H", (2 << 9) | 5) + b"\x07" + b"p01"        # port ID: local
    tlvs += struct.pack("!H", (3 << 9) | 2) + struct.pack("!H", 120)  # TTL
    tlvs += struct.pack("!H", (5 << 9) | len(STATION)) + STATION     # system name
    tlvs += b"\x00\x00"
    return pad(LLDP_MULTICAST + own + b"\x88\xcc" + tlvs)


def main():
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((IFACE, 0))
    own = s.getsockname()[4][:6]
    status = Path(os.environ["VELMORA_LAB_RUN"]) / "peer-machine-l2.json"
    counters = {"identify_requests": 0, "identify_answers": 0, "lldp_sent": 0, "mac": own.hex()}
    next_lldp = 0.0
    print("machine responder on %s (%s)" % (IFACE, own.hex()), flush=True)
    while True:
        now = time.monotonic()
        if now >= next_lldp:
            s.send(lldp(own))
            counters["lldp_sent"] += 1
            next_lldp = now + LLDP_INTERVAL
        ready, _, _ = select.select([s], [], [], max(0.0, next_lldp - now))
        if ready:
            frame, address = s.recvfrom(65535)
            if address[2] != PACKET_OUTGOING:
                answer = identify_answer(frame, own)
                if answer:
                    counters["identify_requests"] += 1
                    s.send(answer)
                    counters["identify_answers"] += 1
        tmp = status.with_suffix(".tmp")
        tmp.write_text(json.dumps(counters, sort_keys=True))
        os.replace(tmp, status)


if __name__ == "__main__":
    main()

"""The device's serial server: two serial interfaces, each reachable over the device's LAN address.

Per interface n (1 or 2):
  - UDP 25399 + n: the control dialogue (version, TCP port, "TCP side in use", switch on/off,
    client address, address of the holding computer, driver parameters);
  - TCP 7000 + n: the data connection, a stream of frames (2-byte big-endian length, line state
    byte, payload) both ways;
  - a pseudo-terminal pair standing for the interface: the server holds the master, the slave's
    path is the symlink <run>/serial/port<n>, so a test plays the machine's serial device by
    opening it. Bytes from the data connection are written to the master, bytes read from the
    master go to the data connection, in order and without loss (each side is read only while
    the other side takes what is already queued).

A control socket <run>/serial/control.sock takes one JSON request per connection and answers one
JSON line: labctl's `serial` verbs and tests use it to read the live state, set the modem lines
the device reports (a pty has none) and switch faults. See README.md in this folder.
"""

import errno
import json
import os
import selectors
import signal
import socket
import struct
import sys
import termios
import time
import tty
from pathlib import Path

VERSION = "VLAB-SERIAL 2.4.1"
UDP_BASE = 25399
TCP_BASE = 7000
FRAME_MAX = 8192                 # payload bytes per frame sent to the client
READ_SIZE = 65536
HIGH_WATER = 1 << 20             # stop reading one side while this much waits for the other
DEFAULT_DRIVER = {
    1: "Name: MODBUS-RTU,MB-RTU-1,G1,1.0\nA: 7 - 0 - 0,1,100,1,1,1,1\nB: 7 - 0 - 0,1,100,1,1,1,1\n",
    2: "Name: MPI,GT-MPI-NET,G2,2.1\nA: 8 - 1 - 1,1,50,1,1,1,1\nB: 8 - 1 - 1,1,50,1,1,1,1\n",
}
MODES = ("pty", "echo", "modbus")
MODBUS_UNIT = 1
STRAY_TEXT = b"9"


def crc16(data):
    """The Modbus RTU check: CRC-16, polynomial 0xA001 (reflected), start 0xFFFF."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    return body + struct.pack("<H", crc16(body))


class ModbusUnit:
    """The machine's serial device as a Modbus RTU unit (address 1): read holding/input
    registers (3, 4; a register holds 0x1000 + its address until written), write single register
    (6, answered with the request); any other function gets exception 1. Requests are 8 bytes; a
    byte stream that does not start with a valid request is slid one byte on; requests for other
    units get no answer."""

    def __init__(self):
        self.pending = bytearray()
        self.registers = {}

    def feed(self, data):
        self.pending += data
        out = bytearray()
        while len(self.pending) >= 8:
            req = bytes(self.pending[:8])
            if crc16(req) != 0:
                del self.pending[:1]
                continue
            del self.pending[:8]
            unit, fn, addr, value = req[0], req[1], *struct.unpack(">HH", req[2:6])
            if unit != MODBUS_UNIT:
                continue
            if fn in (3, 4) and 1 <= value <= 125:
                regs = [self.registers.get(addr + i, (0x1000 + addr + i) & 0xFFFF)
                        for i in range(value)]
                out += with_crc(bytes([unit, fn, 2 * value]) + struct.pack(">%dH" % value, *regs))
            elif fn == 6:
                self.registers[addr] = value
                out += req
            else:
                out += with_crc(bytes([unit, fn | 0x80, 1]))
        return bytes(out)


def log(text):
    sys.stdout.write("%s %s\n" % (time.strftime("%H:%M:%S"), text))
    sys.stdout.flush()


class Conn:
    """One data connection of a port."""

    def __init__(self, sock, peer):
        self.sock = sock
        self.peer = peer                 # (ip, port)
        self.inbuf = bytearray()         # bytes from the client not yet split into frames
        self.outbuf = bytearray()        # framed bytes waiting for the client
        self.bytes_in = 0                # payload bytes from the client
        self.bytes_out = 0               # payload bytes to the client
        self.frames_in = 0
        self.frames_out = 0
        self.since = time.strftime("%Y-%m-%d %H:%M:%S")


class Port:
    def __init__(self, server, n, ip):
        self.server = server
        self.n = n
        self.ip = ip
        self.udp_port = UDP_BASE + n
        self.tcp_port = TCP_BASE + n
        self.driver = DEFAULT_DRIVER[n]
        self.mode = "pty"
        self.modbus = ModbusUnit()
        self.cts = self.dsr = self.dcd = True
        self.rts = self.dtr = None        # last line state the client sent (None: none yet)
        self.line_frames_in = 0           # frames of length 0 from the client
        self.switched_on = None           # address that switched the TCP side on (C 1)
        self.conn = None
        self.connections = 0              # data connections accepted so far
        self.refused = 0                  # data connections turned away (port held or refused)
        self.resets = 0                   # connections reset by the reset-after fault
        self.requests = {}                # request name -> count
        self.to_pty = bytearray()         # payload waiting for the master
        self.pty_bytes_in = 0             # bytes written to the master (reached the device side)
        self.pty_bytes_out = 0            # bytes read from the master (sent by the device side)
        # Fault switches.
        self.udp_silent = False
        self.held_by = None
        self.tcp_refuse = False
        self.reset_after = None
        self.stray = False
        self.last_request_from = None

        self.udp = None
        self.listener = None
        self.listen()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        attrs = termios.tcgetattr(self.slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        os.set_blocking(self.master, False)
        self.slave_path = os.ttyname(self.slave)
        os.chmod(self.slave_path, 0o666)

    # -- state ----------------------------------------------------------------------------------

    def line_byte(self):
        return (1 if self.cts else 0) | (2 if self.dsr else 0) | (4 if self.dcd else 0)

    def holder(self):
        """The computer that holds the interface: the data connection's peer, else the computer
        the held-by fault names, else the one that switched the TCP side on."""
        if self.conn:
            return self.conn.peer[0]
        return self.held_by or self.switched_on

    def status(self):
        c = self.conn
        return {
            "port": self.n, "udp_port": self.udp_port, "tcp_port": self.tcp_port,
            "pty": str(self.server.serial_dir / ("port%d" % self.n)), "pty_device": self.slave_path,
            "mode": self.mode, "tcp_active": 1 if self.holder() else 0, "holder": self.holder(),
            "switched_on": self.switched_on,
            "connection": None if c is None else {
                "peer": "%s:%d" % c.peer, "since": c.since, "bytes_in": c.bytes_in,
                "bytes_out": c.bytes_out, "frames_in": c.frames_in, "frames_out": c.frames_out},
            "connections": self.connections, "refused": self.refused, "resets": self.resets,
            "lines": {"cts": int(self.cts), "dsr": int(self.dsr), "dcd": int(self.dcd)},
            "client_lines": None if self.rts is None else {"rts": int(self.rts),
                                                           "dtr": int(self.dtr)},
            "line_frames_in": self.line_frames_in,
            "pty_bytes_in": self.pty_bytes_in, "pty_bytes_out": self.pty_bytes_out,
            "requests": dict(self.requests), "driver": self.driver,
            "last_request_from": self.last_request_from,
            "faults": {"udp_silent": self.udp_silent, "held_by": self.held_by,
                       "tcp_refuse": self.tcp_refuse, "reset_after": self.reset_after,
                       "stray": self.stray},
        }

    # -- UDP control dialogue -------------------------------------------------------------------

    def open_udp(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((self.ip, self.udp_port))
        self.udp.setblocking(False)
        self.server.sel.register(self.udp, selectors.EVENT_READ, (self, "udp"))

    def on_udp(self):
        for _ in range(64):
            try:
                data, src = self.udp.recvfrom(2048)
            except BlockingIOError:
                return
            name, reply = self.answer(data, src)
            self.requests[name] = self.requests.get(name, 0) + 1
            self.last_request_from = "%s:%d" % src
            if self.udp_silent:
                log("port %d: UDP %s from %s:%d not answered (udp-silent)" % (self.n, name, *src))
                continue
            if reply is None:
                log("port %d: UDP %r from %s:%d unknown, not answered" % (self.n, data, *src))
                continue
            log("port %d: UDP %s from %s:%d -> %r" % (self.n, name, src[0], src[1], reply))
            if self.stray:
                self.send_strays(src)
            try:
                self.udp.sendto(reply, src)
            except OSError as e:
                log("port %d: UDP reply to %s:%d failed: %s" % (self.n, src[0], src[1], e))

    def answer(self, data, src):
        """The request's name and the reply datagram (None: no reply)."""
        if data == b"A":
            return "version", VERSION.encode()
        if data == b"P":
            return "tcp-port", str(self.tcp_port).encode()
        if data == b"B":
            return "tcp-active", b"1" if self.holder() else b"0"
        if len(data) == 2 and data[0] == 0x43 and data[1] in (0, 1):
            if data[1] == 1:
                self.switched_on = src[0]
                return "switch-on", b"OK"
            self.release("release by %s" % src[0])
            return "release", b"OK"
        if data == b"D\x01":
            return "client-ip", src[0].encode()
        if data == b"D\xf0":
            return "connected-ip", (self.holder() or "0.0.0.0").encode()
        if data == b"T\x01":
            return "driver-params", self.driver.encode("ascii", "replace")
        return "unknown", None

    def send_strays(self, dst):
        """Decoys just before a reply: the text STRAY_TEXT from the other interface's UDP port and
        from this port on the device's tunnel address. A requester that takes any datagram as the
        answer takes a decoy."""
        decoys = [(self.server.ports[3 - self.n].udp, "%s:%d" % (self.ip, UDP_BASE + 3 - self.n))]
        if self.server.other_host_udp.get(self.n):
            decoys.append((self.server.other_host_udp[self.n], "%s:%d" % (self.server.tunnel_ip,
                                                                          self.udp_port)))
        for sock, source in decoys:
            try:
                sock.sendto(STRAY_TEXT, dst)
                log("port %d: stray %r from %s to %s:%d" % (self.n, STRAY_TEXT, source, *dst))
            except OSError as e:
                log("port %d: stray from %s failed: %s" % (self.n, source, e))

    def release(self, why):
        """The interface is free again: the data connection (whoever holds it) is closed."""
        self.switched_on = None
        self.held_by = None
        if self.conn:
            self.close_conn(why)

    # -- TCP data connection --------------------------------------------------------------------

    def listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.ip, self.tcp_port))
        s.listen(8)
        s.setblocking(False)
        self.listener = s
        self.server.sel.register(s, selectors.EVENT_READ, (self, "accept"))

    def unlisten(self):
        if self.listener:
            self.server.sel.unregister(self.listener)
            self.listener.close()
            self.listener = None

    def on_accept(self):
        try:
            sock, peer = self.listener.accept()
        except (BlockingIOError, ConnectionAbortedError):
            return
        held = self.conn.peer[0] if self.conn else (
            self.held_by if self.held_by and self.held_by != peer[0] else None)
        if held:
            self.refused += 1
            log("port %d: data connection from %s:%d turned away, held by %s"
                % (self.n, peer[0], peer[1], held))
            sock.close()
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = Conn(sock, peer)
        self.connections += 1
        log("port %d: data connection from %s:%d" % (self.n, peer[0], peer[1]))
        # The device tells the client its modem lines at once.
        self.queue_frame(b"")
        self.server.refresh(self)

    def close_conn(self, why, reset=False):
        c = self.conn
        if c is None:
            return
        self.conn = None
        self.server._set(c.sock, 0, None)
        if self.switched_on == c.peer[0]:
            # The switch-on was used by this connection; the interface is free once it ends, even
            # when the computer never sends its release.
            self.switched_on = None
        if reset:
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.sock.close()
        log("port %d: data connection from %s:%d closed (%s): %d bytes in, %d out"
            % (self.n, c.peer[0], c.peer[1], why, c.bytes_in, c.bytes_out))
        self.server.refresh(self)

    def queue_frame(self, payload):
        c = self.conn
        c.outbuf += struct.pack(">HB", len(payload), self.line_byte())
        c.outbuf += payload
        c.frames_out += 1
        c.bytes_out += len(payload)

    def queue_to_client(self, data):
        view = memoryview(data)
        for i in range(0, len(data), FRAME_MAX):
            self.queue_frame(view[i:i + FRAME_MAX])
        self.check_reset()

    def on_conn_read(self):
        c = self.conn
        try:
            data = c.sock.recv(READ_SIZE)
        except BlockingIOError:
            return
        except OSError as e:
            self.close_conn("error %s" % e)
            return
        if not data:
            self.close_conn("closed by the client")
            return
        c.inbuf += data
        self.take_frames()
        if self.conn is c:
            self.check_reset()
            self.server.refresh(self)

    def take_frames(self):
        c = self.conn
        buf = c.inbuf
        pos = 0
        end = len(buf)
        echo = bytearray()
        with memoryview(buf) as view:
            while end - pos >= 3:
                length = (buf[pos] << 8) | buf[pos + 1]
                if end - pos < 3 + length:
                    break
                state = buf[pos + 2]
                rts, dtr = bool(state & 1), bool(state & 2)
                if (rts, dtr) != (self.rts, self.dtr):
                    log("port %d: client lines RTS=%d DTR=%d" % (self.n, rts, dtr))
                self.rts, self.dtr = rts, dtr
                c.frames_in += 1
                if length == 0:
                    self.line_frames_in += 1
                c.bytes_in += length
                if self.mode != "pty":
                    echo += view[pos + 3:pos + 3 + length]
                else:
                    self.to_pty += view[pos + 3:pos + 3 + length]
                pos += 3 + length
        del buf[:pos]
        if echo:
            # The interface answers by itself: the same bytes, or the Modbus unit's answers.
            self.pty_bytes_in += len(echo)
            answer = self.modbus.feed(echo) if self.mode == "modbus" else echo
            self.pty_bytes_out += len(answer)
            if answer:
                self.queue_to_client(answer)
        self.flush_pty()

    def check_reset(self):
        c = self.conn
        if c and self.reset_after is not None and c.bytes_in + c.bytes_out >= self.reset_after:
            self.resets += 1
            self.close_conn("reset-after %d" % self.reset_after, reset=True)

    def on_conn_write(self):
        c = self.conn
        try:
            with memoryview(c.outbuf) as view:
                n = c.sock.send(view[:READ_SIZE * 4])
        except BlockingIOError:
            return
        except OSError as e:
            self.close_conn("error %s" % e)
            return
        del c.outbuf[:n]
        self.server.refresh(self)

    # -- pseudo-terminal ------------------------------------------------------------------------

    def flush_pty(self):
        while self.to_pty:
            try:
                with memoryview(self.to_pty) as view:
                    n = os.write(self.master, view[:READ_SIZE])
            except BlockingIOError:
                break
            except OSError as e:
                if e.errno == errno.EIO:
                    break
                raise
            del self.to_pty[:n]
            self.pty_bytes_in += n
        self.server.refresh(self)

    def on_pty_read(self):
        # A pty hands out at most a few KB per read: gather what is there into full frames.
        data = bytearray()
        while len(data) < READ_SIZE:
            try:
                chunk = os.read(self.master, READ_SIZE - len(data))
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            data += chunk
        if not data:
            return
        self.pty_bytes_out += len(data)
        if self.conn:
            self.queue_to_client(data)
        # Without a data connection the device's bytes go nowhere, as on a real interface.
        self.server.refresh(self)

    def set_lines(self, values):
        changed = False
        for k, v in values.items():
            if getattr(self, k) != bool(v):
                setattr(self, k, bool(v))
                changed = True
        if changed and self.conn:
            self.queue_frame(b"")
            self.server.refresh(self)
        log("port %d: lines CTS=%d DSR=%d DCD=%d%s" % (self.n, self.cts, self.dsr, self.dcd,
                                                      " (sent)" if changed and self.conn else ""))


class Server:
    def __init__(self, run, ip, tunnel_ip=None):
        self.run = run
        self.tunnel_ip = tunnel_ip
        self.other_host_udp = {}       # port -> socket on the tunnel address, for the stray fault
        self.serial_dir = run / "serial"
        self.serial_dir.mkdir(parents=True, exist_ok=True)
        self.sel = selectors.DefaultSelector()
        self.registered = {}           # fd -> events, for the data descriptors that refresh() manages
        self.ports = {}
        for n in (1, 2):
            p = Port(self, n, ip)
            self.ports[n] = p
            link = self.serial_dir / ("port%d" % n)
            tmp = self.serial_dir / (".port%d.tmp" % n)
            if tmp.is_symlink() or tmp.exists():
                tmp.unlink()
            os.symlink(p.slave_path, tmp)
            os.replace(tmp, link)
            log("port %d: UDP %s:%d, TCP %s:%d, serial device %s -> %s"
                % (n, ip, p.udp_port, ip, p.tcp_port, link, p.slave_path))
        self.control_path = self.serial_dir / "control.sock"
        if self.control_path.exists() or self.control_path.is_symlink():
            self.control_path.unlink()
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.bind(str(self.control_path))
        os.chmod(self.control_path, 0o600)
        self.control.listen(8)
        self.control.setblocking(False)
        self.sel.register(self.control, selectors.EVENT_READ, (None, "control"))
        self.clients = {}
        # UDP last: `labctl up` takes the bound UDP port as the sign that everything is ready.
        for p in self.ports.values():
            self.refresh(p)
            if tunnel_ip:
                try:
                    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    u.bind((tunnel_ip, p.udp_port))
                    self.other_host_udp[p.n] = u
                except OSError as e:
                    log("port %d: no stray sender on %s: %s" % (p.n, tunnel_ip, e))
            p.open_udp()

    def refresh(self, p):
        """Registers the port's descriptors for what they can do now: the pty and the connection
        are read only while the other side has room, written only while something waits."""
        c = p.conn
        if c:
            ev = 0
            if len(p.to_pty) < HIGH_WATER and (p.mode == "pty" or len(c.outbuf) < HIGH_WATER):
                ev |= selectors.EVENT_READ
            if c.outbuf:
                ev |= selectors.EVENT_WRITE
            self._set(c.sock, ev, (p, "conn"))
        ev = selectors.EVENT_WRITE if p.to_pty else 0
        if c is None or len(c.outbuf) < HIGH_WATER:
            ev |= selectors.EVENT_READ
        self._set(p.master, ev, (p, "pty"))

    def _set(self, fileobj, events, data):
        fd = fileobj if isinstance(fileobj, int) else fileobj.fileno()
        now = self.registered.get(fd, 0)
        if events == now:
            return
        if events == 0:
            self.sel.unregister(fileobj)
            del self.registered[fd]
        elif now == 0:
            self.sel.register(fileobj, events, data)
            self.registered[fd] = events
        else:
            self.sel.modify(fileobj, events, data)
            self.registered[fd] = events

    # -- control socket -------------------------------------------------------------------------

    def on_control_accept(self):
        try:
            s, _ = self.control.accept()
        except BlockingIOError:
            return
        s.setblocking(False)
        self.clients[s] = [bytearray(), time.monotonic()]
        self.sel.register(s, selectors.EVENT_READ, (None, "client"))

    def on_control_read(self, s):
        entry = self.clients[s]
        try:
            data = s.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        entry[0] += data
        if b"\n" not in entry[0] and data:
            return
        line = bytes(entry[0]).split(b"\n", 1)[0]
        try:
            reply = self.command(json.loads(line.decode()))
        except (ValueError, KeyError, TypeError) as e:
            reply = {"ok": False, "error": str(e) or type(e).__name__}
        self.sel.unregister(s)
        del self.clients[s]
        try:
            s.setblocking(True)
            s.settimeout(2)
            s.sendall(json.dumps(reply).encode() + b"\n")
        except OSError:
            pass
        s.close()

    def _ports(self, req):
        port = req.get("port")
        if port in (None, "all", 0):
            return list(self.ports.values())
        if int(port) not in self.ports:
            raise ValueError("port is 1 or 2")
        return [self.ports[int(port)]]

    def command(self, req):
        cmd = req["cmd"]
        if cmd == "status":
            pass
        elif cmd == "lines":
            values = {k: bool(int(req[k])) for k in ("cts", "dsr", "dcd") if k in req}
            for p in self._ports(req):
                p.set_lines(values)
        elif cmd == "mode":
            if req["mode"] not in MODES:
                raise ValueError("mode is one of %s" % ", ".join(MODES))
            for p in self._ports(req):
                p.mode = req["mode"]
                p.modbus = ModbusUnit()
        elif cmd == "driver":
            for p in self._ports(req):
                p.driver = req["text"] if req.get("text") is not None else DEFAULT_DRIVER[p.n]
        elif cmd == "drop":
            for p in self._ports(req):
                p.close_conn("dropped by the device", reset=bool(req.get("reset")))
        elif cmd == "fault":
            self.fault(req)
        elif cmd == "clear":
            for p in self._ports(req):
                self.clear(p, everything=bool(req.get("all")))
        else:
            raise ValueError("unknown command %r" % cmd)
        return {"ok": True, "version": VERSION,
                "ports": {str(n): p.status() for n, p in self.ports.items()}}

    def fault(self, req):
        name, value = req["name"], req.get("value")
        for p in self._ports(req):
            if name == "udp-silent":
                p.udp_silent = bool(value)
            elif name == "held-by":
                p.held_by = value or None
            elif name == "tcp-refuse":
                p.tcp_refuse = bool(value)
                if p.tcp_refuse:
                    p.unlisten()
                elif p.listener is None:
                    p.listen()
            elif name == "stray":
                p.stray = bool(value)
            elif name == "reset-after":
                p.reset_after = None if value is None else int(value)
                p.check_reset()
            else:
                raise ValueError("unknown fault %r" % name)
            log("port %d: fault %s %s" % (p.n, name, value))

    def clear(self, p, everything):
        """Fault switches off; with everything also the lines, the mode and the driver text back
        to their start values."""
        p.udp_silent = False
        p.stray = False
        p.held_by = None
        p.reset_after = None
        if p.tcp_refuse:
            p.tcp_refuse = False
            p.listen()
        if everything:
            p.set_lines({"cts": True, "dsr": True, "dcd": True})
            p.mode = "pty"
            p.driver = DEFAULT_DRIVER[p.n]

    # -- main loop ------------------------------------------------------------------------------

    def serve(self):
        stop = []
        signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
        signal.signal(signal.SIGINT, lambda *_: stop.append(1))
        while not stop:
            for key, events in self.sel.select(0.25):
                port, what = key.data
                if what == "udp":
                    port.on_udp()
                elif what == "accept":
                    port.on_accept()
                elif what == "conn":
                    if port.conn is None or key.fileobj is not port.conn.sock:
                        continue
                    if events & selectors.EVENT_WRITE:
                        port.on_conn_write()
                    if port.conn and events & selectors.EVENT_READ:
                        port.on_conn_read()
                elif what == "pty":
                    if events & selectors.EVENT_WRITE:
                        port.flush_pty()
                    if events & selectors.EVENT_READ:
                        port.on_pty_read()
                elif what == "control":
                    self.on_control_accept()
                elif what == "client":
                    if key.fileobj in self.clients:
                        self.on_control_read(key.fileobj)
            now = time.monotonic()
            for s, (_, t) in list(self.clients.items()):
                if now - t > 5:
                    self.sel.unregister(s)
                    del self.clients[s]
                    s.close()
        log("stopping")
        for n in (1, 2):
            link = self.serial_dir / ("port%d" % n)
            if link.is_symlink():
                link.unlink()
        if self.control_path.exists():
            self.control_path.unlink()


def main():
    run = Path(os.environ["VELMORA_LAB_RUN"])
    ip = os.environ.get("VELMORA_SERIAL_IP")
    tunnel_ip = None
    if not ip:
        from vlab import data as labdata
        data_file = os.environ.get("VELMORA_LAB_DATA") or str(Path(__file__).resolve().parents[2]
                                                             / "lab-data.json")
        dev = labdata.load(data_file).present_device
        ip, tunnel_ip = dev.lan_ip, dev.tunnel_ip
    Server(run, ip, tunnel_ip).serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())

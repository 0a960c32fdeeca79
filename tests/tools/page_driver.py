#!/usr/bin/env python3
"""Drives the page of a running client the way a person would, through the engine's DevTools
port (the client started with QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:PORT).

    page_driver.py --port PORT eval EXPR      print the value of EXPR in the page (JSON)
    page_driver.py --port PORT wait EXPR      the same, once EXPR is truthy (polls)
    page_driver.py --port PORT url            print the page's address

EXPR may be a promise; it is awaited. Exit code 0 with the value on stdout, 1 with the reason
on stderr (no page, the expression threw, --timeout passed). Standard library only, so it runs
inside a lab namespace with `ip netns exec`. It talks to 127.0.0.1 only.
"""

import argparse
import base64
import http.client
import json
import os
import socket
import struct
import sys
import time


class DriverError(Exception):
    pass


def page_targets(port, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/json/list")
        reply = conn.getresponse()
        if reply.status != 200:
            raise DriverError("DevTools answered %d" % reply.status)
        return [t for t in json.loads(reply.read()) if t.get("type") == "page"]
    finally:
        conn.close()


class WebSocket:
    """The client side of RFC 6455, text frames only, enough for DevTools."""

    def __init__(self, url, timeout):
        if not url.startswith("ws://"):
            raise DriverError("unexpected debugger address " + url)
        hostport, _, path = url[len("ws://"):].partition("/")
        host, _, port = hostport.partition(":")
        if host not in ("127.0.0.1", "localhost"):
            raise DriverError("refusing a debugger outside loopback: " + host)
        self.sock = socket.create_connection(("127.0.0.1", int(port or 80)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            "GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (path, port, key)
        )
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise DriverError("DevTools closed the connection during the handshake")
            head += chunk
            if len(head) > 16384:
                raise DriverError("DevTools handshake too long")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise DriverError("DevTools refused the WebSocket: " + head.split(b"\r\n", 1)[0].decode())
        self.buffer = b""

    def send(self, text):
        data = text.encode()
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise DriverError("DevTools closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            payload = self._read(length)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise DriverError("DevTools closed the WebSocket")
            if opcode in (0x9, 0xA):
                continue
            message += payload
            if b0 & 0x80:
                return message.decode()

    def close(self):
        self.sock.close()


def evaluate(port, expression, timeout):
    pages = page_targets(port, timeout)
    if not pages:
        raise DriverError("no page")
    ws = WebSocket(pages[0]["webSocketDebuggerUrl"], timeout)
    try:
        ws.send(json.dumps({
            "id": 1,
            "method": "Runtime.evaluate",
            "params": {"expression": expression, "returnByValue": True, "awaitPromise": True},
        }))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reply = json.loads(ws.receive())
            if reply.get("id") != 1:
                continue
            if "error" in reply:
                raise DriverError(reply["error"].get("message", "error"))
            result = reply["result"]
            if "exceptionDetails" in result:
                details = result["exceptionDetails"]
                text = details.get("exception", {}).get("description") or details.get("text")
                raise DriverError("the expression threw: %s" % text)
            return result["result"].get("value")
        raise DriverError("no answer")
    finally:
        ws.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds (default 10)")
    parser.add_argument("action", choices=("eval", "wait", "url"))
    parser.add_argument("expression", nargs="?")
    args = parser.parse_args()
    if args.action == "url":
        args.action, args.expression = "eval", "location.href"
    if args.expression is None:
        parser.error("%s needs an expression" % args.action)

    deadline = time.monotonic() + args.timeout
    last = "timed out"
    # A page being replaced, a port not yet open and a falsy value are all retried until the
    # deadline; eval retries only the first two.
    for _ in range(100000):
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            value = evaluate(args.port, args.expression, max(0.5, min(left, 5.0)))
            if args.action == "eval" or value:
                print(json.dumps(value))
                return 0
            last = "still %s" % json.dumps(value)
        except DriverError as e:
            last = str(e)
            if args.action == "eval" and last.startswith("the expression threw"):
                break
        except (OSError, ValueError) as e:
            last = str(e)
        time.sleep(0.2)
    print("page_driver: %s: %s" % (args.expression, last), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

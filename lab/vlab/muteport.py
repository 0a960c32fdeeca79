"""Stands in for a foreign service on a VPN port: accepts connections and answers with a line of
text instead of an OpenVPN packet (the "port-mute" fault).

    python3 -m vlab.muteport ADDR PORT
"""

import socket
import socketserver
import sys


class Foreign(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(30)
        try:
            self.request.recv(1024)
            self.request.sendall(b"lab: no OpenVPN here\r\n")
            # Keep the connection until the peer gives up, as a service that waits for more would.
            while self.request.recv(1024):
                pass
        except (socket.timeout, OSError):
            pass


class Threaded(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with Threaded((argv[0], int(argv[1])), Foreign) as srv:
        srv.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

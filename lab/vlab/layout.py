"""Names, addresses and paths of one lab instance.

Everything a lab instance creates is named from its prefix, so that a private instance for a test
and a demo instance can live side by side and `down` can find all of it again even when the run
directory is gone.
"""

import os
import re
from pathlib import Path

LAB_DIR = Path(__file__).resolve().parent.parent
DEFAULT_PREFIX = "vl"
DEFAULT_RUN_BASE = Path("/run/velmora-lab")
PREFIX_RE = re.compile(r"^[a-z][a-z0-9]{0,7}$")

# Namespace roles; the real namespace name is prefix + "-" + role.
ROLES = ("pc", "portal", "device", "machine", "lan")

# The "internet": two point-to-point links in 198.18.0.0/15, one per customer of the portal.
PORTAL_IP = "198.18.0.1"          # what the technician's client calls the VPN server
PC_INET_IP = "198.18.0.2"
PORTAL_DEVICE_SIDE_IP = "198.18.1.1"
DEVICE_INET_IP = "198.18.1.2"
INET_PREFIX = 24
PORTAL_HOSTNAME = "portal.velmora.lab"
VPN_HOSTNAME = "vpn.velmora.lab"
# Kept for the maker's update service: a second address of the portal namespace on the PC's link.
UPDATE_IP = "198.18.0.10"
UPDATE_HOSTNAME = "updates.velmora.lab"

# The tunnel: one layer-2 segment on the portal, the server answers on 10.0.1.1.
TUNNEL_NET = "10.0.1.0"
TUNNEL_MASK = "255.255.255.0"
TUNNEL_SERVER_IP = "10.0.1.1"
VPN_PORTS = (1194, 80, 443)
# Each server instance hands out its own slice of the pool, so the three never collide.
POOLS = {1194: ("10.0.1.10", "10.0.1.79"), 80: ("10.0.1.80", "10.0.1.149"),
         443: ("10.0.1.150", "10.0.1.219")}
PORTAL_HTTPS_PORT = 8443          # behind OpenVPN's port-share, also reachable directly
TUNNEL_HTTP_PORT = 80

# The technician's own local network, kept free for the local units of a later issue.
PC_LAN_IP = "192.168.200.1"
LAN_SEGMENT_IP = "192.168.200.2"
LAN_PREFIX = 24

MACHINE_HOST_HTTP_PORT = 80
MACHINE_HOST_ECHO_PORT = 7


class Lab:
    """One lab instance: its prefix, run directory and the names derived from them."""

    def __init__(self, prefix=None, run_dir=None):
        prefix = prefix if prefix is not None else os.environ.get("VELMORA_LAB_PREFIX", DEFAULT_PREFIX)
        if not PREFIX_RE.match(prefix):
            raise ValueError("lab prefix must be 1-8 lower-case letters or digits, starting with a "
                             "letter: %r" % prefix)
        self.prefix = prefix
        if run_dir is None:
            run_dir = os.environ.get("VELMORA_LAB_RUN") or str(DEFAULT_RUN_BASE / prefix)
        self.run = Path(run_dir).resolve()
        if re.search(r"[\s\"'\\]", str(self.run)):
            raise ValueError("the run directory may not contain blanks, quotes or backslashes: %s"
                             % self.run)
        data = os.environ.get("VELMORA_LAB_DATA")
        self.data_file = Path(data).resolve() if data else LAB_DIR / "lab-data.json"

    def ns(self, role):
        if role not in ROLES:
            raise KeyError(role)
        return "%s-%s" % (self.prefix, role)

    def all_ns(self):
        return [self.ns(r) for r in ROLES]

    def resolve_ns(self, name):
        """Accepts a role ("pc") or a full namespace name of this instance ("vl-pc")."""
        if name in ROLES:
            return self.ns(name)
        if name in self.all_ns():
            return name
        raise KeyError(name)

    # Paths inside the run directory.
    @property
    def logs(self):
        return self.run / "logs"

    @property
    def pids(self):
        return self.run / "pids"

    @property
    def pki(self):
        return self.run / "pki"

    @property
    def ovpn(self):
        return self.run / "ovpn"

    @property
    def client_dir(self):
        return self.run / "client"

    @property
    def client_config(self):
        return self.client_dir / "velmora-lab.ovpn"

    @property
    def state_file(self):
        return self.run / "state.json"

    def etc_netns(self, role):
        return Path("/etc/netns") / self.ns(role)

"""OpenVPN configuration files of the lab: the three server instances, the device's client and the
client configuration the portal hands to technicians.

The three server instances (TCP 1194, 80, 443) share one layer-2 segment: each has its own TAP
device, all three are ports of one bridge that carries 10.0.1.1, and the ports are isolated from
each other, so clients meet only the server (which routes), never each other directly. Each
instance hands non-OpenVPN connections (the portal's HTTPS) to the portal through port-share.
"""

import shlex
import sys

from . import layout

HOOKS = ("auth", "connect", "disconnect")


def tap_name(port):
    return "tap%d" % port


def write_hooks(lab):
    """Small wrapper scripts OpenVPN calls; they run the hook module with the lab's paths."""
    bindir = lab.run / "bin"
    bindir.mkdir(parents=True, exist_ok=True)
    for hook in HOOKS:
        path = bindir / ("vpn-" + hook)
        path.write_text("#!/bin/sh\n"
                        "PYTHONPATH=%s PYTHONDONTWRITEBYTECODE=1 exec %s -m vlab.hooks %s %s %s \"$@\"\n"
                        % (shlex.quote(str(layout.LAB_DIR)), shlex.quote(sys.executable), hook,
                           shlex.quote(str(lab.run)), shlex.quote(str(lab.data_file))))
        path.chmod(0o755)


def server_config(lab, port):
    first, last = layout.POOLS[port]
    run = lab.run
    return "\n".join([
        "# Lab VPN server instance on TCP port %d" % port,
        "proto tcp-server",
        "local %s" % layout.PORTAL_IP,
        "port %d" % port,
        "dev %s" % tap_name(port),
        "dev-type tap",
        "disable-dco",
        "server-bridge %s %s %s %s" % (layout.TUNNEL_SERVER_IP, layout.TUNNEL_MASK, first, last),
        "port-share 127.0.0.1 %d" % layout.PORTAL_HTTPS_PORT,
        "ca %s/pki/ca.crt" % run,
        "cert %s/pki/server.crt" % run,
        "key %s/pki/server.key" % run,
        "dh none",
        # Technicians authenticate with the portal account only, as the client's configuration
        # carries no certificate of its own.
        "verify-client-cert none",
        "username-as-common-name",
        "script-security 2",
        "setenv LAB_INSTANCE_PORT %d" % port,
        "auth-user-pass-verify %s/bin/vpn-auth via-file" % run,
        "client-connect %s/bin/vpn-connect" % run,
        "client-disconnect %s/bin/vpn-disconnect" % run,
        "client-config-dir %s/ovpn/ccd" % run,
        "tmp-dir %s/ovpn/tmp" % run,
        "keepalive 10 60",
        "max-clients 32",
        "verb 3",
        "",
    ])


def device_config(lab):
    lines = [
        "# The lab device: a remote router that is itself a client of the portal's VPN server",
        "client",
        "dev tapdev",
        "dev-type tap",
        "disable-dco",
        "proto tcp-client",
    ]
    lines += ["remote %s %d" % (layout.PORTAL_IP, p) for p in layout.VPN_PORTS]
    lines += [
        "nobind",
        # labctl gives the TAP device its fixed address and routes; the device does not take the
        # server's routes and sends everything for the tunnel net to the server.
        "ifconfig-noexec",
        "route-noexec",
        "ca %s/pki/ca.crt" % lab.run,
        "remote-cert-tls server",
        "verify-x509-name %s name" % layout.VPN_HOSTNAME,
        "auth-user-pass %s/ovpn/device-auth.txt" % lab.run,
        "auth-retry nointeract",
        "connect-retry 1 2",
        "connect-timeout 5",
        "verb 3",
        "",
    ]
    return "\n".join(lines)


def client_config(lab):
    ca = (lab.pki / "ca.crt").read_text().strip()
    return "\n".join([
        "# Velmora lab: the client configuration as the portal hands it out.",
        # --management is a Unix-domain socket in the client's private runtime directory.
        "# The client adds --remote, --port, --proto, --tls-cipher and --management itself.",
        "client",
        "dev tap",
        "dev-type tap",
        "nobind",
        "remote-cert-tls server",
        "verify-x509-name %s name" % layout.VPN_HOSTNAME,
        # Hold at start and ask for the credentials over the management interface: the client
        # releases the hold and answers the prompts.
        "management-hold",
        "management-query-passwords",
        "auth-user-pass",
        "auth-retry none",
        "verb 3",
        "<ca>",
        ca,
        "</ca>",
        "",
    ])


def write_all(lab, data):
    ovpn = lab.ovpn
    (ovpn / "ccd").mkdir(parents=True, exist_ok=True)
    (ovpn / "tmp").mkdir(mode=0o700, exist_ok=True)
    write_hooks(lab)
    for port in layout.VPN_PORTS:
        (ovpn / ("server-%d.conf" % port)).write_text(server_config(lab, port))
    for dev in data.devices.values():
        (ovpn / "ccd" / dev.vpn_user).write_text("ifconfig-push %s %s\n"
                                                  % (dev.tunnel_ip, layout.TUNNEL_MASK))
    dev = data.present_device
    auth = ovpn / "device-auth.txt"
    auth.write_text("%s\n%s\n" % (dev.vpn_user, dev.vpn_password))
    auth.chmod(0o600)
    (ovpn / "device.conf").write_text(device_config(lab))
    lab.client_dir.mkdir(parents=True, exist_ok=True)
    lab.client_config.write_text(client_config(lab))

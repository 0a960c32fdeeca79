"""getinfo.php and setinfo.php: the session information the client asks for through the tunnel.

Every reply is one text line "CODE:DATA" (code 1 = data follows). The answer depends on lab state:
the account must exist (-2), the request must come from that account's VPN address (-1), and its
portal session must be attached to a device whose own VPN session is up (-3). A fault switch can
force any code; another makes the session information ready only some seconds after the
attachment (-3 until then), as a portal that sets the session up in the background does.
"""

import time
from urllib.parse import unquote

from .. import layout
from ..state import now

MESSAGES = {
    0: "error",
    -1: "the request does not come from the VPN address of this account",
    -2: "user not found",
    -3: "no active device connection",
    -255: "internal error",
}


def parse_query(query):
    """Splits a query string; '+' stays '+' because the client encodes only blanks (as %20)."""
    out = {}
    for part in query.split("&") if query else []:
        if not part:
            continue
        name, _, value = part.partition("=")
        out.setdefault(unquote(name), unquote(value))
    return out


def reply(code, data=None):
    if data is None:
        data = MESSAGES.get(code, "error")
    return "%d:%s\n" % (code, data)


def _check(lab_data, st, user, client_ip):
    if user not in lab_data.accounts:
        return -2
    if client_ip not in [s["ip"] for s in st["vpn"].get(user, [])]:
        return -1
    return 1


def device_online(st, device):
    return bool(st["vpn"].get(device.vpn_user))


def active_connection(device, client_ip, extra):
    fields = [client_ip, device.tunnel_ip, device.network, device.netmask, device.network,
              layout.TUNNEL_SERVER_IP]
    if extra:
        fields += [str(device.lanseek_enabled), str(device.lanseek_port),
                   str(device.lanseek_filter_type), device.lanseek_filter_text,
                   str(len(device.lan_routes))]
    return ",".join(fields)


def device_record(device, online):
    # LAN address, netmask, serial, name, firmware, type, tunnel address, state, serial-port
    # setting, VPN user, USB mode, services switch.
    return ",".join([device.lan_ip, device.netmask, device.serial, device.name, device.firmware,
                     device.devicetype, device.tunnel_ip, "online" if online else "offline",
                     device.rs_com, device.vpn_user, device.usb_mode, device.service_connect])


def lan_routes(device):
    return ",".join("%s|%s|%s" % (r["network"], r["netmask"], r["gateway"])
                    for r in device.lan_routes)


def getinfo(lab_data, st, query, client_ip):
    q = parse_query(query)
    forced = st["faults"].get("getinfo_code")
    if forced is not None:
        return reply(int(forced))
    user = q.get("user", "")
    code = _check(lab_data, st, user, client_ip)
    if code != 1:
        return reply(code)
    dev_id = st["attached"].get(user)
    device = lab_data.devices.get(dev_id) if dev_id else None
    if device is None or not device_online(st, device):
        return reply(-3)
    delay = st["faults"].get("session_delay_s") or 0
    if delay and time.time() < st.get("attached_at", {}).get(user, 0) + delay:
        return reply(-3)
    info = q.get("info")
    if info is None:
        return reply(1, active_connection(device, client_ip, q.get("extrainfo") == "1"))
    if info == "device":
        return reply(1, device_record(device, True))
    if info == "device_lanroutes":
        return reply(1, lan_routes(device))
    if info == "device_usb":
        if device.usb_mode != "2" or not device.usb_ports:
            return reply(0, "no usb devices shared")
        return reply(1, device.usb_ports)
    return reply(0, "unknown info request")


def setinfo(lab_data, state, query, client_ip):
    """Records the client's announcement (user, version, OS); needs the state for writing."""
    q = parse_query(query)
    st = state.read()
    forced = st["faults"].get("setinfo_code")
    if forced is not None:
        return reply(int(forced))
    user = q.get("user", "")
    code = _check(lab_data, st, user, client_ip)
    if code != 1:
        return reply(code)
    with state.edit() as doc:
        doc["announced"][user] = {"version": q.get("version", ""), "os": q.get("os", ""),
                                  "ip": client_ip, "time": now()}
    return reply(1, "OK")

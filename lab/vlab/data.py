"""The lab's accounts and devices, read from one small JSON file (lab/lab-data.json).

The file is checked as a whole when it is read: a lab built from a half-valid file would fail
later in ways that are hard to trace back to a typo.
"""

import ipaddress
import json


class DataError(ValueError):
    pass


def _ipv4(value, what):
    try:
        return str(ipaddress.IPv4Address(value))
    except (ipaddress.AddressValueError, ValueError, TypeError):
        raise DataError("%s is not an IPv4 address: %r" % (what, value))


def _text(record, key, what, default=None, blank_ok=True):
    value = record.get(key, default)
    if value is None:
        raise DataError("%s: %s is missing" % (what, key))
    if not isinstance(value, str) or "\n" in value or "\r" in value:
        raise DataError("%s: %s must be a one-line text" % (what, key))
    if not blank_ok and (not value or any(c.isspace() for c in value)):
        raise DataError("%s: %s must be non-empty and without blanks" % (what, key))
    return value


class Account:
    def __init__(self, rec):
        what = "account %r" % rec.get("user")
        self.user = _text(rec, "user", what, blank_ok=False)
        if "@" not in self.user:
            raise DataError("%s: a portal user name is name@account" % what)
        self.password = _text(rec, "password", what)
        if not self.password:
            raise DataError("%s: empty password" % what)
        self.devices = list(rec.get("devices", []))
        otp = rec.get("otp")
        self.otp_kind = self.otp_code = None
        if otp is not None:
            self.otp_kind = otp.get("kind")
            if self.otp_kind not in ("sms", "ga"):
                raise DataError("%s: otp kind must be sms or ga" % what)
            self.otp_code = _text(otp, "code", what, blank_ok=False)
        self.note = rec.get("note", "")

    def vpn_password(self):
        """The password OpenVPN must receive: with a one-time code the client appends ":" + code."""
        if self.otp_code:
            return self.password + ":" + self.otp_code
        return self.password


class Device:
    def __init__(self, rec):
        what = "device %r" % rec.get("id")
        self.id = _text(rec, "id", what, blank_ok=False)
        self.name = _text(rec, "name", what, blank_ok=False)
        self.serial = _text(rec, "serial", what, blank_ok=False)
        self.devicetype = _text(rec, "devicetype", what, blank_ok=False)
        self.firmware = _text(rec, "firmware", what, "1.0", blank_ok=False)
        self.present = bool(rec.get("present", False))
        self.vpn_user = _text(rec, "vpn_user", what, blank_ok=False)
        self.vpn_password = _text(rec, "vpn_password", what)
        self.tunnel_ip = _ipv4(rec.get("tunnel_ip"), what + " tunnel_ip")
        self.lan_ip = _ipv4(rec.get("lan_ip"), what + " lan_ip")
        self.netmask = _ipv4(rec.get("netmask"), what + " netmask")
        try:
            net = ipaddress.IPv4Network("%s/%s" % (self.lan_ip, self.netmask), strict=False)
        except ValueError as e:
            raise DataError("%s: %s" % (what, e))
        self.network = str(net.network_address)
        self.prefixlen = net.prefixlen
        self.machine_host = _ipv4(rec.get("machine_host"), what + " machine_host")
        if ipaddress.IPv4Address(self.machine_host) not in net:
            raise DataError("%s: machine_host must lie in the device network" % what)
        self.lan_routes = []
        for r in rec.get("lan_routes", []):
            rnet = ipaddress.IPv4Network("%s/%s" % (_ipv4(r.get("network"), what + " lan route"),
                                                    _ipv4(r.get("netmask"), what + " lan route")),
                                         strict=True)
            host = _ipv4(r.get("host"), what + " lan route host")
            if ipaddress.IPv4Address(host) not in rnet:
                raise DataError("%s: lan route host %s outside %s" % (what, host, rnet))
            self.lan_routes.append({"network": str(rnet.network_address), "netmask": str(rnet.netmask),
                                    "prefixlen": rnet.prefixlen, "host": host,
                                    "gateway": _ipv4(r.get("gateway", "10.0.1.1"),
                                                     what + " lan route gateway")})
        self.rs_com = str(rec.get("rs_com", "1"))
        self.usb_mode = str(rec.get("usb_mode", "0"))
        self.usb_ports = _text(rec, "usb_ports", what, "")
        self.service_connect = str(rec.get("service_connect", "1"))
        lanseek = rec.get("lanseek", {})
        self.lanseek_enabled = 1 if lanseek.get("enabled") else 0
        self.lanseek_port = int(lanseek.get("partner_port", 7801))
        self.lanseek_filter_type = int(lanseek.get("filter_type", 0))
        self.lanseek_filter_text = _text(lanseek, "filter_text", what, "")
        if "," in self.lanseek_filter_text:
            raise DataError("%s: the filter text travels in a comma list; no commas" % what)
        self.config_text = rec.get("config_text", "")


class LabData:
    def __init__(self, doc):
        if not isinstance(doc, dict):
            raise DataError("the data file must hold one JSON object")
        self.accounts = {}
        for rec in doc.get("accounts", []):
            a = Account(rec)
            if a.user in self.accounts:
                raise DataError("account %r defined twice" % a.user)
            self.accounts[a.user] = a
        self.devices = {}
        for rec in doc.get("devices", []):
            d = Device(rec)
            if d.id in self.devices:
                raise DataError("device %r defined twice" % d.id)
            self.devices[d.id] = d
        for a in self.accounts.values():
            for dev in a.devices:
                if dev not in self.devices:
                    raise DataError("account %r names the unknown device %r" % (a.user, dev))
        vpn_users = [d.vpn_user for d in self.devices.values()]
        if len(set(vpn_users)) != len(vpn_users) or set(vpn_users) & set(self.accounts):
            raise DataError("device VPN user names must be unique and differ from portal accounts")
        tunnel_ips = [d.tunnel_ip for d in self.devices.values()]
        if len(set(tunnel_ips)) != len(tunnel_ips):
            raise DataError("two devices share a tunnel address")
        present = [d for d in self.devices.values() if d.present]
        if len(present) != 1:
            raise DataError("exactly one device must be present (the lab has one device namespace)")
        self.present_device = present[0]

    def device_by_vpn_user(self, user):
        for d in self.devices.values():
            if d.vpn_user == user:
                return d
        return None


def load(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except OSError as e:
        raise DataError("cannot read %s: %s" % (path, e.strerror))
    except json.JSONDecodeError as e:
        raise DataError("%s is not valid JSON: %s" % (path, e))
    return LabData(doc)

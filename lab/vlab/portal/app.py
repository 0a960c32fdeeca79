"""What the lab portal answers: login with optional one-time code, logout, the device page with
attach and detach, the tunnel's autologin and device list, the information requests.

The same application serves both listeners: over HTTPS it is the generation "2" portal, inside
the tunnel (plain HTTP on 10.0.1.1) the generation "1" pages and getinfo/setinfo.
"""

import os
import secrets
import time
from urllib.parse import unquote_plus

from .. import data as labdata
from ..state import attach, now
from . import info, pages

COOKIE = "vlabsid"
MAX_SESSIONS = 200
PAGE_PATHS = ("/portal/index.php", "/index.php")


class Request:
    def __init__(self, method, target, body=b"", cookies=None, origin="https", client_ip=""):
        self.method = method
        self.path, _, self.query = target.partition("?")
        self.body = body
        self.cookies = cookies or {}
        self.origin = origin
        self.client_ip = client_ip


class Response:
    def __init__(self, status=200, body=b"", content_type="text/html; charset=utf-8", headers=None):
        self.status = status
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = [("Content-Type", content_type)] + list(headers or [])


def parse_form(body):
    out = {}
    for part in body.decode("latin-1").split("&") if body else []:
        name, _, value = part.partition("=")
        out.setdefault(unquote_plus(name), unquote_plus(value))
    return out


def redirect(location, status=303, cookie=None):
    headers = [("Location", location)]
    if cookie:
        headers.append(("Set-Cookie", cookie))
    return Response(status, "", headers=headers)


def session_cookie(sid):
    return "%s=%s; Path=/; HttpOnly" % (COOKIE, sid)


EXPIRED_COOKIE = "%s=; Path=/; Max-Age=0" % COOKIE


class PortalApp:
    def __init__(self, state, data_file, client_config=None):
        self.state = state
        self.data_file = str(data_file)
        self.client_config = client_config
        self._data = None
        self._data_mtime = None

    def data(self):
        """The data file, read again when it changed, so accounts can be edited while running."""
        mtime = os.stat(self.data_file).st_mtime_ns
        if self._data is None or mtime != self._data_mtime:
            self._data = labdata.load(self.data_file)
            self._data_mtime = mtime
        return self._data

    # -- dispatch --------------------------------------------------------------------------

    def handle(self, req):
        gen = "2" if req.origin == "https" else "1"
        if req.path in ("/", "/portal", "/portal/"):
            return redirect("/portal/index.php", 302)
        if req.path in PAGE_PATHS and req.method in ("GET", "HEAD"):
            return self._get_page(req, gen)
        if req.path in PAGE_PATHS and req.method == "POST":
            return self._post_page(req, gen)
        if req.path == "/portal/getinfo.php" and req.origin == "tunnel" and req.method == "GET":
            return self._text(info.getinfo(self.data(), self.state.read(), req.query, req.client_ip))
        if req.path == "/portal/setinfo.php" and req.origin == "tunnel" and req.method == "GET":
            return self._text(info.setinfo(self.data(), self.state, req.query, req.client_ip))
        if req.path == "/portal/velmora-lab.ovpn" and self.client_config and \
                os.path.exists(self.client_config):
            with open(self.client_config, "rb") as f:
                return Response(200, f.read(), "text/plain; charset=utf-8",
                                [("Content-Disposition", 'attachment; filename="velmora-lab.ovpn"')])
        return Response(404, pages.message(gen, "Not found"))

    @staticmethod
    def _text(body):
        return Response(200, body, "text/plain; charset=utf-8")

    # -- sessions --------------------------------------------------------------------------

    def _session(self, req, st):
        sid = req.cookies.get(COOKIE)
        return sid, st["sessions"].get(sid) if sid else None

    def _new_session(self, user, stage, origin):
        sid = secrets.token_hex(16)
        with self.state.edit() as st:
            sessions = st["sessions"]
            if len(sessions) >= MAX_SESSIONS:
                for old in sorted(sessions, key=lambda k: sessions[k].get("t", 0))[:len(sessions)
                                                                                  - MAX_SESSIONS + 1]:
                    del sessions[old]
            sessions[sid] = {"user": user, "stage": stage, "origin": origin, "created": now(),
                             "t": time.time()}
        return sid

    def _logout(self, sid):
        with self.state.edit() as st:
            s = st["sessions"].pop(sid, None) if sid else None
            if s:
                # A technician who leaves the portal also leaves the device.
                st["attached"].pop(s["user"], None)

    # -- pages -----------------------------------------------------------------------------

    def _base(self, req):
        return req.path[:req.path.rfind("/") + 1]

    def _devices_page(self, gen, user, note=""):
        d = self.data()
        st = self.state.read()
        account = d.accounts.get(user)
        rows = []
        for dev_id in account.devices if account else []:
            dev = d.devices[dev_id]
            rows.append({"device": dev, "online": info.device_online(st, dev),
                         "attached": st["attached"].get(user) == dev_id})
        return Response(200, pages.devices(gen, user, rows, note))

    def _get_page(self, req, gen):
        q = info.parse_query(req.query)
        st = self.state.read()
        sid, s = self._session(req, st)
        if q.get("option") == "com_user" and q.get("task") == "logout":
            self._logout(sid)
            return Response(200, pages.login(gen), headers=[("Set-Cookie", EXPIRED_COOKIE)])
        if q.get("view") == "autologin":
            return self._autologin(req, gen, q)
        if s is None or s.get("user") not in self.data().accounts:
            return Response(200, pages.login(gen))
        if s["stage"] != "ok":
            return Response(200, pages.otp(gen, s["user"], self.data().accounts[s["user"]].otp_kind))
        if q.get("action") == "tounit":
            return self._config_download(q)
        return self._devices_page(gen, s["user"])

    def _autologin(self, req, gen, q):
        account = self.data().accounts.get(q.get("user", ""))
        password = q.get("password", "")
        if account is None or password not in (account.password, account.vpn_password()):
            return Response(200, pages.login(gen, "Automatic login failed.", q.get("user", "")))
        sid = self._new_session(account.user, "ok", req.origin)
        return redirect(self._base(req) + "index.php?option=com_kelvorn&view=devices", 302,
                        session_cookie(sid))

    def _config_download(self, q):
        d = self.data().devices.get(q.get("id", ""))
        text = d.config_text if d and d.config_text else "[unit]\n"
        name = "".join(c for c in q.get("unitname", "unit") if c.isalnum() or c in "-_") or "unit"
        return Response(200, text, "application/octet-stream",
                        [("Content-Disposition", 'attachment; filename="%s.zelq"' % name)])

    def _post_page(self, req, gen):
        form = parse_form(req.body)
        task = form.get("task", "")
        st = self.state.read()
        sid, s = self._session(req, st)
        if task == "login":
            return self._login(req, gen, form, sid, s)
        if task == "logout":
            self._logout(sid)
            return redirect("index.php", cookie=EXPIRED_COOKIE)
        if s is None or s["stage"] != "ok" or s["user"] not in self.data().accounts:
            return Response(200, pages.login(gen, "Please log in."))
        user = s["user"]
        if task == "connect":
            return self._attach(gen, user, form.get("device", ""))
        if task == "disconnect":
            with self.state.edit() as doc:
                doc["attached"].pop(user, None)
            return redirect("index.php")
        return redirect("index.php")    # reconnect and anything else: show the page again

    def _login(self, req, gen, form, sid, s):
        if form.get("pwdreset") == "1":
            return Response(200, pages.message(gen, "If the account exists, a reset link is on its way."))
        d = self.data()
        user = form.get("username", "")
        for kind in ("sms", "ga"):
            field = kind + "code"
            if field not in form:
                continue
            if s is None or s["stage"] != "otp" or s["user"] != user:
                return Response(200, pages.login(gen, "Your session has expired. Please log in again."))
            account = d.accounts[user]
            if account.otp_kind != kind or form[field] != account.otp_code:
                return Response(200, pages.otp(gen, user, account.otp_kind, "The code is not valid."))
            with self.state.edit() as doc:
                doc["sessions"][sid]["stage"] = "ok"
            return redirect("index.php")
        account = d.accounts.get(user)
        if account is None or form.get("passwd", "") != account.password:
            return Response(200, pages.login(gen, "Username and password do not match.", user))
        if sid:
            self._logout(sid)
        new_sid = self._new_session(user, "otp" if account.otp_kind else "ok", req.origin)
        return redirect("index.php", cookie=session_cookie(new_sid))

    def _attach(self, gen, user, dev_id):
        d = self.data()
        account = d.accounts[user]
        if dev_id not in account.devices:
            return self._devices_page(gen, user, "This device is not in your account.")
        if not info.device_online(self.state.read(), d.devices[dev_id]):
            return self._devices_page(gen, user, "The device is offline.")
        with self.state.edit() as doc:
            attach(doc, user, dev_id)
        return redirect("index.php")

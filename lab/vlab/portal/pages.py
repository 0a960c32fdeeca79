"""HTML of the lab portal's pages.

Every page defines SetEnvironment(name, value) in its global scope and shows each value it
receives in the table "environment" (cell id "env-" + name), so a test can read what the client
told the page. Buttons that talk to the client write their command to the console; the command
text sits in a data attribute, never inside script text, so no value can break out of it.
"""

from html import escape
from urllib.parse import quote

SCRIPT = """
var velmoraEnvironment = {};
var velmoraEnvironmentLog = [];
function SetEnvironment(name, value) {
    velmoraEnvironment[name] = value;
    velmoraEnvironmentLog.push([String(name), String(value)]);
    var table = document.getElementById('environment');
    if (!table) return;
    var cell = document.getElementById('env-' + name);
    if (!cell) {
        var row = document.createElement('tr');
        var label = document.createElement('td');
        label.textContent = name;
        cell = document.createElement('td');
        cell.id = 'env-' + name;
        row.appendChild(label);
        row.appendChild(cell);
        table.appendChild(row);
    }
    cell.textContent = value;
}
function portalCommand(text) {
    console.log(text);
    var last = document.getElementById('last-command');
    if (last) last.textContent = text;
}
function portalPassword() {
    portalCommand('CMD:ORVANE_P1:' + document.getElementById('p1-password').value);
}
"""

STYLE = """
body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; margin: 0.5em 0; }
td, th { border: 1px solid #bbb; padding: 0.2em 0.6em; }
form.inline { display: inline; }
.error { color: #b00; }
"""


def _a(value):
    return escape(str(value), quote=True)


def page(title, generation, body, status_line=""):
    return """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>%s</title>
<script>%s</script><style>%s</style></head>
<body data-generation="%s">
<h1>%s</h1>
<p id="status-line">%s</p>
%s
<h2>Client</h2>
<p>Last command: <span id="last-command"></span></p>
<table id="environment"><tr><th>name</th><th>value</th></tr></table>
</body></html>
""" % (_a(title), SCRIPT, STYLE, _a(generation), _a(title), _a(status_line), body)


def _hidden(name, value):
    return '<input type="hidden" name="%s" value="%s">' % (_a(name), _a(value))


def login(generation, error="", user=""):
    # Field order makes the body "task=login&username=…&passwd=…&w2gDevice=…&option=…".
    # Nothing in the form may be called "submit": document.login.submit() must stay the method.
    err = '<p class="error" id="error">%s</p>' % _a(error) if error else ""
    body = """%s
<form name="login" id="login" method="post" action="index.php">
%s
<p>User <input type="text" name="username" id="username" autocomplete="username" value="%s"></p>
<p>Password <input type="password" name="passwd" id="passwd" autocomplete="current-password"></p>
%s%s
<button type="submit" id="login-button">Log in</button>
</form>
<h2>Forgot your password?</h2>
<form name="pwdreset" id="pwdreset" method="post" action="index.php">
%s<input type="text" name="username" autocomplete="username">%s%s
<button type="submit">Send reset link</button>
</form>""" % (err, _hidden("task", "login"), _a(user), _hidden("w2gDevice", ""),
              _hidden("option", "com_user"), _hidden("task", "login"), _hidden("pwdreset", "1"),
              _hidden("option", "com_user"))
    return page("Velmora Lab Portal - Login", generation, body)


def otp(generation, user, kind, error=""):
    # The code field follows the user name and precedes w2gDevice, as the client expects
    # ("&smscode=" or "&gacode=" up to "&w2gDevice=").
    field = "smscode" if kind == "sms" else "gacode"
    label = "Code from the text message" if kind == "sms" else "Code from the authenticator app"
    err = '<p class="error" id="error">%s</p>' % _a(error) if error else ""
    body = """%s
<form name="login" id="login" method="post" action="index.php">
%s%s
<p>%s <input type="text" name="%s" id="%s" autocomplete="one-time-code"></p>
%s%s
<button type="submit" id="login-button">Confirm</button>
</form>""" % (err, _hidden("task", "login"), _hidden("username", user), label, field, field,
              _hidden("w2gDevice", ""), _hidden("option", "com_user"))
    return page("Velmora Lab Portal - One-time code", generation, body)


def message(generation, text):
    return page("Velmora Lab Portal", generation,
                '<p id="message">%s</p><p><a href="index.php">Back</a></p>' % _a(text))


def _cmd_button(ident, label, command):
    return ('<button type="button" id="%s" data-cmd="%s" onclick="portalCommand(this.dataset.cmd)">'
            '%s</button>' % (_a(ident), _a(command), _a(label)))


def _post_button(ident, label, fields):
    return ('<form class="inline" method="post" action="index.php" id="%s">%s'
            '<button type="submit">%s</button></form>'
            % (_a(ident), "".join(_hidden(k, v) for k, v in fields), _a(label)))


def devices(generation, user, rows, note=""):
    """rows: dicts with device, online, attached."""
    out = []
    for r in rows:
        d = r["device"]
        actions = []
        if r["attached"]:
            actions.append(_post_button("disconnect-" + d.id, "Disconnect",
                                        [("option", "com_kelvorn"), ("task", "disconnect"),
                                         ("device", d.id)]))
            actions.append(_cmd_button("services-connect-" + d.id, "Connect services",
                                       "CMD:SERVICE_CONNECT"))
            actions.append(_cmd_button("services-disconnect-" + d.id, "Disconnect services",
                                       "CMD:SERVICE_DISCONNECT"))
            for port in [p for p in d.usb_ports.split(",") if p] if d.usb_mode == "2" else []:
                actions.append(_cmd_button("usb-connect-%s-%s" % (d.id, port), "USB %s on" % port,
                                           "CMD:USB_CONNECT:%s:%s" % (d.tunnel_ip, port)))
                actions.append(_cmd_button("usb-disconnect-%s-%s" % (d.id, port), "USB %s off" % port,
                                           "CMD:USB_DISCONNECT:%s:%s" % (d.tunnel_ip, port)))
        else:
            actions.append(_post_button("connect-" + d.id, "Connect",
                                        [("option", "com_kelvorn"), ("task", "connect"),
                                         ("device", d.id)]))
        link = ("index.php?option=com_kelvorn&action=tounit&serial=%s&unitname=%s&devicetype=%s&id=%s"
                % tuple(quote(v, safe="-._~") for v in (d.serial, d.name, d.devicetype, d.id)))
        actions.append('<a id="config-%s" href="%s">Configuration to unit</a>' % (_a(d.id), _a(link)))
        out.append('<tr id="device-%s" data-attached="%d"><td>%s</td><td>%s</td><td>%s</td><td>%s</td>'
                   '<td>%s</td><td>%s</td></tr>'
                   % (_a(d.id), 1 if r["attached"] else 0, _a(d.name), _a(d.serial), _a(d.devicetype),
                      "online" if r["online"] else "offline", "attached" if r["attached"] else "",
                      " ".join(actions)))
    note_html = '<p class="error" id="error">%s</p>' % _a(note) if note else ""
    body = """<p>Logged in as <b id="user">%s</b></p>
%s
<form name="logout" id="logout" method="post" action="index.php">%s%s
<button type="submit">Log out</button></form>
<h2>VPN</h2>
<p>%s %s
%s</p>
<form id="p1" onsubmit="portalPassword(); return false;">
<input type="text" autocomplete="username" value="%s" hidden>
<input type="password" id="p1-password" autocomplete="current-password">
<button type="button" id="p1-button" onclick="portalPassword()">Hand the password to the client</button>
</form>
<h2>Devices</h2>
<table id="devices"><tr><th>name</th><th>serial</th><th>type</th><th>state</th><th>session</th>
<th></th></tr>
%s
</table>""" % (_a(user), note_html, _hidden("option", "com_user"), _hidden("task", "logout"),
               _cmd_button("vpn-connect", "Connect VPN", "CMD:ORVANE_CONNECT"),
               _cmd_button("vpn-update", "Update", "CMD:ORVANE_UPDATE"),
               _post_button("reconnect", "Reconnect", [("option", "com_kelvorn"),
                                                       ("task", "reconnect")]),
               _a(user), "\n".join(out))
    return page("Velmora Lab Portal - Devices", generation, body)

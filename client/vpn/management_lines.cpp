#include "client/vpn/management_lines.h"

#include <QStringList>

static bool has(const QString &line, const char *text)
{
    return line.contains(QLatin1String(text), Qt::CaseSensitive);
}

MgmLineEffect ClassifyMgmLine(const QString &line, const MgmLineContext &context)
{
    MgmLineEffect e;
    e.state = context.state;
    e.httpAuthRequestNeeded = context.httpAuthRequestNeeded;
    auto fail = [&e](Tovpn_status state, Tovpn_error error) {
        e.state = state;
        e.setsError = true;
        e.error = error;
    };

    // The up/down reports (--management-up-down) carry the tunnel's environment, values a server
    // pushes included: they change no state (link_dns_client reads them).
    if (line.startsWith(QLatin1String(">UPDOWN:")))
        return e;
    if (has(line, ">HOLD")) {
        if (has(line, "HOLD:Waiting for hold release"))
            e.state = top_HOLD_RELEASE;
    } else if (has(line, "ERROR: the ")) {
        fail(top_HTTP_AUTH_FAILED, teop_HTTP_AUTH_FAILURE);
    } else if (has(line, ">STATE")) {
        // The tests run one after another; a later match overrides an earlier one.
        if (has(line, "CONNECTED,SUCCESS"))
            e.state = top_CONNECTED;
        if (has(line, "CONNECTED,ERROR"))
            fail(top_CONNECTERROR, teop_CONNECTERROR);
        for (const char *phase :
             {"WAIT", "RESOLVE", "AUTH", "GET_CONFIG", "ASSIGN_IP", "ADD_ROUTES", "TCP_CONNECT"}) {
            if (has(line, phase)) {
                e.state = top_CONNECTING;
                break;
            }
        }
        if (has(line, "EXITING,auth-failure") || has(line, "RECONNECTING,auth-failure"))
            fail(top_AUTH_FAILED, teop_AUTH_FAILURE);
        if (has(line, "RECONNECTING,tls-error"))
            fail(top_TLS_FAILED, teop_TLS_FAILURE);
        if (has(line, "EXITING,init_instance") && context.state == top_HTTP_AUTH_REQ)
            fail(top_HTTP_AUTH_FAILED, teop_HTTP_AUTH_FAILURE);
        // Any other restart of an established tunnel (a ping-restart after its TAP device went
        // away or the link was silent too long, a SIGUSR1) loses it as a reset does: OpenVPN
        // would come back with a fresh TAP device and without the routes to the device, while
        // the client still counted the device as routed. It is stopped and reported instead.
        if (has(line, "RECONNECTING,") && !has(line, "RECONNECTING,auth-failure") &&
            !has(line, "RECONNECTING,tls-error") && !has(line, "RECONNECTING,connection-reset") &&
            context.orvaneConnected) {
            e.interrupt = true;
            e.setsError = true;
            e.error = teop_CONN_RESET;
        }
        if (has(line, "RECONNECTING,connection-reset")) {
            // Decided on the tunnel as it was when the line came: an established tunnel is
            // stopped; a reset while proxy credentials are pending restarts the dialogue.
            if (context.orvaneConnected) {
                e.interrupt = true;
                e.setsError = true;
                e.error = teop_CONN_RESET;
            } else if (context.httpAuthRequestNeeded && e.state != top_HTTPPROXY_RECONNECTING) {
                e.state = top_HTTPPROXY_RECONNECTING;
            }
        }
        e.isStateMessage = true;
    } else if (has(line, ">PASSWORD")) {
        if (has(line, ">PASSWORD:Verification Failed")) {
            if (context.userConnectInProgress) {
                fail(top_AUTH_FAILED, teop_AUTH_FAILURE);
            } else {
                e.interrupt = true;
                e.setsError = true;
                e.error = teop_CONN_RESET;
            }
        } else if (has(line, "Auth")) {
            e.state = top_AUTH_REQ;
        } else if (has(line, "HTTP Proxy") && context.state != top_AUTH_FAILED) {
            e.httpAuthRequestNeeded = true;
            e.state = top_HTTP_AUTH_REQ;
        }
    } else if (has(line, "SUCCESS")) {
        e.isCommandResponse = true;
        if (has(line, "CONNECTED,SUCCESS"))
            e.state = top_CONNECTED;
    }
    return e;
}

bool IsMgmCommandAnswer(const QString &line)
{
    return line.startsWith(QLatin1String("SUCCESS:")) || line.startsWith(QLatin1String("ERROR:")) ||
           line == QLatin1String("END");
}

const char *OvpnStatusName(Tovpn_status state)
{
    static const char *const names[] = {
        "top_NIL",          "top_HOLD_RELEASE",     "top_AUTH_REQ",   "top_HTTP_AUTH_REQ",
        "top_AUTH_FAILED",  "top_HTTP_AUTH_FAILED", "top_CONNECTING", "top_CONNECTED",
        "top_CONNECTERROR", "top_CONNECTTIMEOUT",   "top_TLS_FAILED", "top_HTTPPROXY_RECONNECTING"};
    return state <= top_HTTPPROXY_RECONNECTING ? names[state] : "?";
}

const char *OvpnErrorName(Tovpn_error error)
{
    static const char *const names[] = {"teop_NONE",         "teop_CONN_RESET",        "teop_CONNECTERROR",
                                        "teop_AUTH_FAILURE", "teop_HTTP_AUTH_FAILURE", "teop_CONNECTTIMEOUT",
                                        "teop_TLS_FAILURE"};
    return error <= teop_TLS_FAILURE ? names[error] : "?";
}

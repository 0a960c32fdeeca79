// The OpenVPN state model the controller reads every second: the state, the last error kind
// and the last lines the management interface sent.
#pragma once

#include <QString>

#include <cstdint>

enum Tovpn_status : std::uint8_t {
    top_NIL,
    top_HOLD_RELEASE,
    top_AUTH_REQ,
    top_HTTP_AUTH_REQ,
    top_AUTH_FAILED,
    top_HTTP_AUTH_FAILED,
    top_CONNECTING,
    top_CONNECTED,
    top_CONNECTERROR,
    top_CONNECTTIMEOUT,
    top_TLS_FAILED,
    top_HTTPPROXY_RECONNECTING,
};

enum Tovpn_error : std::uint8_t {
    teop_NONE,
    teop_CONN_RESET,
    teop_CONNECTERROR,
    teop_AUTH_FAILURE,
    teop_HTTP_AUTH_FAILURE,
    teop_CONNECTTIMEOUT,
    teop_TLS_FAILURE,
};

struct tOVPN {
    Tovpn_status state = top_NIL;
    Tovpn_error lasterror = teop_NONE;
    QString LastReturn;     // last management line
    QString CMD_Response;   // last line with "SUCCESS" outside a state message
    QString State_LastResp; // last real-time state message
    QString ReceiveConsole; // pending reply, shared by the management and the service connection
};

const char *OvpnStatusName(Tovpn_status state);
const char *OvpnErrorName(Tovpn_error error);

// What one line of the OpenVPN management interface does to the state model, as a pure
// function: the connector applies the result, tests read it directly.
#pragma once

#include "client/vpn/ovpn_types.h"

struct MgmLineContext {
    Tovpn_status state = top_NIL;
    bool userConnectInProgress = false; // UserConnectInProgress
    bool orvaneConnected = false;       // OrvaneConnected
    bool httpAuthRequestNeeded = false; // HTTPAuthRequestNeeded
};

struct MgmLineEffect {
    Tovpn_status state = top_NIL; // the state after the line (unchanged when nothing matched)
    bool setsError = false;
    Tovpn_error error = teop_NONE; // lasterror, when setsError
    // OpenVPN is to be stopped at once (DoInterruptOVPN) before the error is set: a reset or a
    // failed verification of a tunnel nobody is connecting.
    bool interrupt = false;
    bool httpAuthRequestNeeded = false; // HTTPAuthRequestNeeded after the line
    bool isStateMessage = false;        // the line becomes State_LastResp
    bool isCommandResponse = false;     // the line becomes CMD_Response
};

MgmLineEffect ClassifyMgmLine(const QString &line, const MgmLineContext &context);

// Whether a line is OpenVPN's answer to a command: "SUCCESS: …" or "ERROR: …" for a command
// with a one-line reply, "END" after the lines of a longer one ("state", "help", …). Real-time
// messages begin with ">" and answer nothing.
bool IsMgmCommandAnswer(const QString &line);

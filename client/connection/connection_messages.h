// The fixed texts a failed connect or a failed announcement shows.
#pragma once

#include "client/vpn/ovpn_types.h"

#include <QString>

// What a ConnectOVPN result below 1 means for the client after its message.
enum class ConnectFailureFollowUp { None, ShowBrowserPage, SystemReset };

struct ConnectFailure {
    QString message; // empty: nothing is shown (a cancel)
    ConnectFailureFollowUp followUp = ConnectFailureFollowUp::None;
};

// result < 1 of ConnectOVPN; A = ApplicationName, P = the program name; errorMessage is the
// launcher's text for the start code -5.
ConnectFailure ConnectResultFailure(int result, Tovpn_error lasterror, const QString &applicationName,
                                    const QString &programName, const QString &errorMessage);

// The announcement's result other than 1.
QString AnnounceFailureMessage(int result, const QString &applicationName, const QString &programName);

// The message when a connect is asked for without user name or password.
extern const QString MissingCredentialsMessage;

/*
 * Chooses the text shown for a failed connect or a refused announcement, and for the connect also
 * what the program does next. The functions only map result codes to values; ConnectionController
 * shows the message and carries out the follow-up. Both take the application name as a and the
 * program name as p, in that order, and swapped arguments would still compile.
 */
#include "client/connection/connection_messages.h"

#include "client/vpn/ovpn_connector.h"

// Both versions show this before touching the tunnel when the user name or the password is empty.
const QString MissingCredentialsMessage =
    QStringLiteral("You checked the option to start automatically after programstart, but you have not "
                   "specified a user and/or password.\r\nPlease type in a valid username and password.");

ConnectFailure ConnectResultFailure(int result, Tovpn_error lasterror, const QString &a, const QString &p,
                                    const QString &errorMessage)
{
    using F = ConnectFailureFollowUp;
    // lasterror is read only for result 0, when OpenVPN was started and then ended; a negative
    // result already names the failure by itself.
    if (result == 0) {
        switch (lasterror) {
        case teop_AUTH_FAILURE:
            return {QStringLiteral("The Authentification failed.\r\nPlease make sure you have the right "
                                   "username and password."),
                    F::ShowBrowserPage};
        case teop_TLS_FAILURE:
            return {QStringLiteral("The TLS negotation failed.\r\nPlease make sure you have the right "
                                   "certificate and a valid certificate time."),
                    F::ShowBrowserPage};
        case teop_CONNECTERROR:
            return {QStringLiteral("An connection error occured. Please check the following settings:\r\n"
                                   "- make sure the networkadapter ") +
                        p +
                        QStringLiteral(" is set to DHCP\r\n- make sure the TCP/IP protocol is activated "
                                       "in the networkadapter ") +
                        p + QStringLiteral("\r\n- make sure the windows service DHCP-Client is running"),
                    F::SystemReset};
        case teop_CONNECTTIMEOUT:
            return {QStringLiteral("The connection to the ") + a +
                        QStringLiteral(
                            " could not be established in the expected time.\r\nPlease try again later!"),
                    F::SystemReset};
        case teop_HTTP_AUTH_FAILURE:
            return {QStringLiteral("The HTTP Proxy Authentification failed.\r\nPlease make sure you have the "
                                   "right username and password."),
                    F::SystemReset};
        default:
            return {}; // the connect was cancelled
        }
    }
    // The codes -1 to -5 get their text from StartOVPNServiceMessage; a lower one, such as -6,
    // falls through to the local-service text below. The controller passes no positive result.
    if (result >= -5 && result <= -1)
        return {TForm_ovpn_connector::StartOVPNServiceMessage(result, a, errorMessage), F::None};
    return {QStringLiteral("Failed to connect to the local service ") + a +
                QStringLiteral(".\r\nPlease restart that service or reboot your computer!"),
            F::None};
}

// Joins a fixed sentence with a reason for the three listed codes. Another result, such as 0 or
// -3, leaves the reason empty, so the text ends after the line break.
QString AnnounceFailureMessage(int result, const QString &a, const QString &p)
{
    QString reason;
    switch (result) {
    case -255:
        reason =
            QStringLiteral("The vpn connection to the server is not established. Please check your firewall "
                           "settings on your computer and your internet connection.");
        break;
    case -2:
        reason = QStringLiteral("Your username is not found in that account.");
        break;
    case -1:
        reason =
            QStringLiteral("The IP-address of your vpn connection is not equal to the stored VPN-IP-addres "
                           "in your account.");
        break;
    default:
        break;
    }
    return p + QStringLiteral(" could not send the client information to the ") + a +
           QStringLiteral(" server.\r\n") + reason;
}

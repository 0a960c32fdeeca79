// The texts the client hands to OpenVPN: its command line (Linux form: no "--ip-win32", "/" in
// paths), the quoted arguments of the management protocol, and the masking of secrets in the
// lines the diagnostic window shows.
#pragma once

#include "client/core/settings_types.h"

#include <QString>

// The command line from the settings of the selected server (serverfile, vpnServerDNSIP, port,
// use_proxy, proxy_name, proxy_port, extended_logging, used_tls_cipher), the path of the
// management socket (ManagementSocketPath(), checked by PrepareManagementDirectory()) and, with
// extended logging on, the absolute path of OpenVPN's log file (set by PrepareOvpnLogDirectory();
// no --log-append when it is empty). A port index outside the port table uses its first row
// rather than reading past the table.
QString BuildOvpnCommandLine(const tGlobal &global, const QString &managementSocket,
                             const QString &logFile = QString());

// The working directory OpenVPN runs in: serverfile is relative to it.
QString OvpnWorkingDirectory(const tGlobal &global);

// The folder of OpenVPN's extended log: "ovpn/log" in the technician's own state folder
// (PrivateUserDirectory(UserFolder::State, "ovpn/log"), never the data folder, which an
// installation for all users shares with the whole group). Made with mode 0700 when missing;
// empty when no such private folder can be had.
QString OvpnLogDirectory();

// The log file in that folder, as the command line names it and the support archive reads it.
QString OvpnLogFile(const QString &directory);

// With extended logging on, makes the log folder (mode 0700, the user's own, no link) and sets
// *logFile to the absolute path of the log file; empty when OpenVPN may start, else why not (no
// private state folder, a path the OpenVPN command line cannot carry). With extended logging off
// *logFile is cleared and nothing is made.
QString PrepareOvpnLogDirectory(const tGlobal &global, QString *logFile);

// One argument of a management command in the protocol's quoted form: inside double quotes,
// backslash, double quote and blank are escaped with a backslash, so that credentials holding
// them reach OpenVPN unchanged.
QString QuoteMgmArgument(const QString &text);

// The line as the diagnostic window may show it: the secret of a "password" command is
// replaced by asterisks; other lines are unchanged.
QString MaskMgmCommand(const QString &line);
inline const QString MaskedSecret = QStringLiteral("********");

// The texts the client hands to OpenVPN: its command line (Linux form: no "--ip-win32", "/" in
// paths), the quoted arguments of the management protocol, and the masking of secrets in the
// lines the diagnostic window shows.
#pragma once

#include "client/core/settings_types.h"

#include <QString>

// The command line from the settings of the selected server (serverfile, vpnServerDNSIP, port,
// use_proxy, proxy_name, proxy_port, extended_logging, used_tls_cipher) and the path of the
// management socket (ManagementSocketPath(), checked by PrepareManagementDirectory()). A port
// index outside the port table uses its first row rather than reading past the table.
QString BuildOvpnCommandLine(const tGlobal &global, const QString &managementSocket);

// The working directory OpenVPN runs in: serverfile and the log path are relative to it.
QString OvpnWorkingDirectory(const tGlobal &global);

// The log file extended logging names on the command line, relative to the working directory.
inline const QString OvpnLogPath = QStringLiteral("../log/openvpn.log");

// The folder of that log file: <data>/ovpn/log.
QString OvpnLogDirectory(const tGlobal &global);

// With extended logging on, creates the log folder the command line names (mode 0700) unless it
// is there; empty when OpenVPN may start, else why not (an existing folder this user cannot
// write to, a file in its place, a failed creation). A missing configuration folder is left to
// the launcher, whose refusal names it.
QString PrepareOvpnLogDirectory(const tGlobal &global);

// One argument of a management command in the protocol's quoted form: inside double quotes,
// backslash, double quote and blank are escaped with a backslash, so that credentials holding
// them reach OpenVPN unchanged.
QString QuoteMgmArgument(const QString &text);

// The line as the diagnostic window may show it: the secret of a "password" command is
// replaced by asterisks; other lines are unchanged.
QString MaskMgmCommand(const QString &line);
inline const QString MaskedSecret = QStringLiteral("********");

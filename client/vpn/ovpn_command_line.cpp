#include "client/vpn/ovpn_command_line.h"

#include "client/core/parameters.h"
#include "common/text_helpers.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

QString BuildOvpnCommandLine(const tGlobal &global, const QString &managementSocket)
{
    const QStringList &ports = PortTable();
    const int row = global.port >= 0 && global.port < ports.size() ? global.port : 0;
    const QString server = global.vpnServerDNSIP.isEmpty() ? DefaultVpnServerDNSIP : global.vpnServerDNSIP;
    QString cmd = QStringLiteral("--config ") + global.serverfile;
    cmd += QStringLiteral(" --remote ") + server;
    // The server's port only: "--port" would set the local port as well, and a profile that binds
    // (lport 0, local, bind) would then bind port 80 or 443, which openvpn may not.
    cmd += QStringLiteral(" --rport ") + ports.at(row);
    // Every row of the port table is TCP.
    cmd += TunnelProtocol == QLatin1String("UDP") ? QStringLiteral(" --proto udp")
                                                  : QStringLiteral(" --proto tcp-client");
    if (global.use_proxy == QLatin1String("static"))
        cmd += QStringLiteral(" --http-proxy ") + global.proxy_name + QLatin1Char(' ') + global.proxy_port +
               QStringLiteral(" auto");
    if (global.extended_logging)
        cmd += QStringLiteral(" --log-append \"") + OvpnLogPath + QLatin1Char('"');
    const QString cipher = global.used_tls_cipher.isEmpty() ? DefaultTlsCipher : global.used_tls_cipher;
    cmd += QStringLiteral(" --tls-cipher \"") + cipher + QLatin1Char('"');
    // Up and down are reported with the tunnel's device and dhcp-options (the client runs no
    // scripts): the client hands the DNS options to the service (link_dns_client.h).
    cmd += QStringLiteral(" --management-up-down");
    // The management interface listens on a socket in the user's private directory (never a TCP
    // port another local user could reach or take first); its password comes from the terminal.
    cmd += QStringLiteral(" --management \"") + managementSocket + QStringLiteral("\" unix stdin");
    return cmd;
}

QString OvpnWorkingDirectory(const tGlobal &global)
{
    return global.ApplicationDataPath + QStringLiteral("/ovpn/config");
}

QString OvpnLogDirectory(const tGlobal &global)
{
    return QDir::cleanPath(OvpnWorkingDirectory(global) + QStringLiteral("/") + OvpnLogPath +
                           QStringLiteral("/.."));
}

QString PrepareOvpnLogDirectory(const tGlobal &global)
{
    if (!global.extended_logging)
        return QString();
    const QString directory = OvpnLogDirectory(global);
    const QByteArray native = QFile::encodeName(directory);
    // Only the folder itself: without its parent there is no configuration folder either, and
    // the launcher's refusal names that.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST && errno != ENOENT)
        return QStringLiteral("cannot create %1: %2")
            .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {
    };
    if (::stat(native.constData(), &st) != 0)
        return QString();
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a directory").arg(directory);
    // OpenVPN runs as this user: a folder another user made (one installation for all users)
    // would let it start and then end at its log.
    if (::access(native.constData(), W_OK | X_OK) != 0)
        return QStringLiteral("%1 is not writable by this user").arg(directory);
    return QString();
}

QString QuoteMgmArgument(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char(' '))
            out += QLatin1Char('\\');
        out += c;
    }
    return out + QLatin1Char('"');
}

QString MaskMgmCommand(const QString &line)
{
    // password <type> <secret>: the type may be quoted and hold blanks ("HTTP Proxy").
    if (!line.startsWith(QLatin1String("password ")))
        return line;
    qsizetype i = 9;
    while (i < line.size() && line.at(i) == QLatin1Char(' '))
        ++i;
    if (i < line.size() && line.at(i) == QLatin1Char('"')) {
        ++i;
        while (i < line.size() && line.at(i) != QLatin1Char('"')) {
            if (line.at(i) == QLatin1Char('\\'))
                ++i;
            ++i;
        }
        ++i;
    } else {
        while (i < line.size() && line.at(i) != QLatin1Char(' '))
            ++i;
    }
    return line.left(qMin(i, line.size())) + QLatin1Char(' ') + MaskedSecret;
}

#include "client/vpn/ovpn_command_line.h"

#include "client/core/parameters.h"
#include "common/text_helpers.h"
#include "platform/folders/folders.h"

QString BuildOvpnCommandLine(const tGlobal &global, const QString &managementSocket, const QString &logFile)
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
    // An absolute path in the user's own state folder: openvpn runs as this user and opens it
    // with his rights; the launcher accepts it there (a folder of his with no rights for others).
    if (global.extended_logging && !logFile.isEmpty())
        cmd += QStringLiteral(" --log-append \"") + logFile + QLatin1Char('"');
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

QString OvpnLogDirectory()
{
    return PrivateUserDirectory(UserFolder::State, QStringLiteral("ovpn/log"));
}

QString OvpnLogFile(const QString &directory)
{
    return directory + QStringLiteral("/openvpn.log");
}

QString PrepareOvpnLogDirectory(const tGlobal &global, QString *logFile)
{
    logFile->clear();
    if (!global.extended_logging)
        return QString();
    const QString directory = OvpnLogDirectory();
    if (directory.isEmpty())
        return QStringLiteral("there is no private folder for OpenVPN's log in this user's state folder "
                              "(XDG_STATE_HOME, else ~/.local/state: it must be a directory of this user, "
                              "no symbolic link)");
    const QString file = OvpnLogFile(directory);
    // The launcher reads the command line with double quotes around the path and backslash
    // escapes inside them; a path that needs either is refused rather than escaped.
    for (QChar c : file) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'"' || c == u'\\')
            return QStringLiteral("the path %1 holds a character the OpenVPN command line cannot carry")
                .arg(directory);
    }
    *logFile = file;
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

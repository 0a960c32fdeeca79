/*
 * Reads the options in one pass over the arguments, then derives the start type and lets
 * RemoteDebuggingPort make a pass of its own. A value option given twice keeps the last value.
 */
#include "client/core/command_line.h"

Tprgstarttype StartTypeOf(bool haveUser, bool haveServer)
{
    // Must come first: either single test below would also match when both are given.
    if (haveUser && haveServer)
        return Tpst_userpwd_server;
    if (haveUser)
        return Tpst_userpwd;
    if (haveServer)
        return Tpst_server;
    return Tpst_NONE;
}

int RemoteDebuggingPort(const QStringList &arguments)
{
    int port = 0;
    for (const QString &argument : arguments) {
        if (!argument.contains(QLatin1String("d:"), Qt::CaseInsensitive))
            continue;
        bool ok = false;
        const int value = argument.mid(2).toInt(&ok);
        // "d:9222" gives 9222; a later "d:70000" is out of range and sets the port back to 0.
        port = (ok && value > 0 && value <= 65535) ? value : 0;
    }
    return port;
}

CommandLineOptions ParseCommandLine(const QStringList &arguments)
{
    CommandLineOptions o;
    for (const QString &argument : arguments) {
        if (argument.compare(QLatin1String("s"), Qt::CaseInsensitive) == 0) {
            o.PRGCMD_StartSilent = true;
        } else if (argument.compare(QLatin1String("c"), Qt::CaseInsensitive) == 0) {
            o.PRGCMD_Connect = true;
        } else if (argument.contains(QLatin1String("u:"), Qt::CaseInsensitive)) {
            o.PRGCMD_User = argument.mid(2);
        } else if (argument.contains(QLatin1String("p:"), Qt::CaseInsensitive)) {
            o.PRGCMD_password = argument.mid(2);
        } else if (argument.contains(QLatin1String("l:"), Qt::CaseInsensitive)) {
            o.PRGCMD_server = argument.mid(2);
        }
    }
    // A bare "u:" leaves the user empty and counts as no user.
    o.PRGCMD_starttype = StartTypeOf(!o.PRGCMD_User.isEmpty(), !o.PRGCMD_server.isEmpty());
    o.remoteDebuggingPort = RemoteDebuggingPort(arguments);
    return o;
}

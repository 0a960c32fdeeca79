// The client's command line: start silently, connect after login, user, password, server entry
// and the browser's remote-debugging port, and the start type derived from them.
#pragma once

#include <QString>
#include <QStringList>

enum Tprgstarttype { Tpst_NONE, Tpst_userpwd, Tpst_server, Tpst_userpwd_server };

struct CommandLineOptions {
    bool PRGCMD_StartSilent = false;
    bool PRGCMD_Connect = false;
    QString PRGCMD_User;
    QString PRGCMD_password;
    QString PRGCMD_server;
    Tprgstarttype PRGCMD_starttype = Tpst_NONE;
    int remoteDebuggingPort = 0; // 0: no remote debugging
};

// arguments without the program name. Arguments are compared without regard to case; the
// values keep the case they were typed in; anything unknown is ignored.
CommandLineOptions ParseCommandLine(const QStringList &arguments);

// The port of the last "d:" argument: its text from the third character on as an integer,
// 0 when that is not a number.
int RemoteDebuggingPort(const QStringList &arguments);

// The start type uses the user name and the server; a password alone does not change it.
Tprgstarttype StartTypeOf(bool haveUser, bool haveServer);
inline bool StartTypeHasUser(Tprgstarttype t)
{
    return t == Tpst_userpwd || t == Tpst_userpwd_server;
}
inline bool StartTypeHasServer(Tprgstarttype t)
{
    return t == Tpst_server || t == Tpst_userpwd_server;
}

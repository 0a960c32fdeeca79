// The command interpreter of the service's command interface: one received line in, the reply
// bytes out. Everything it needs of the running service comes through CommandContext, so it
// runs the same under the TCP server, in table tests and under the fuzzer.
#pragma once

#include "service/l2_bridge_control.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

struct tCommandConnection {
    QString peerAddress;
    quint16 peerPort = 0;
    QDateTime ConnectTime;
};

struct tRouteResult {
    bool ok = false;
    QString output; // the route program's output, lines ended by CR LF
};

class CommandContext
{
public:
    virtual ~CommandContext() = default;
    virtual void log(const QString &text) = 0; // one service-log line
    virtual QDateTime now() const = 0;
    virtual QString dateTimeText(const QDateTime &when) const = 0; // short date + " " + long time
    virtual QString systemText() const = 0;
    virtual QList<tCommandConnection> connectionsNewestFirst() const = 0;
    virtual tRouteResult StartRouteCMD(const QString &line) = 0;
    virtual L2BridgeControl &bridge() = 0;
};

struct tDispatchResult {
    QByteArray reply;
    bool closeConnection = false; // after the reply (none for "exit") has been sent
};

extern const QByteArray HelpText;
extern const QByteArray BannerLine;
extern const QByteArray ServiceVersionText;

// Logs "[telnet], " + line and answers it. `line` has its line end removed already.
tDispatchResult MsgServerProcessData(const QByteArray &line, CommandContext &ctx);

// The argument text of "l2ovl3_start" (after the command and its blank) to a result code,
// logging as the service does. -155: the bridge has no capture monitor yet (the first second
// after start) or the capture library is missing.
int StartL2ovL3(const QString &args, CommandContext &ctx);

// The service-log line written for a StartL2ovL3 result code.
QString StartL2ovL3ResultText(int code, const QString &adapterList);

// The command interpreter of the service's command interface: one received line in, the reply
// bytes out. Everything it needs of the running service comes through CommandContext, so it
// runs the same under the TCP server, in table tests and under the fuzzer.
#pragma once

#include "service/l2_bridge_control.h"
#include "service/link_dns_control.h"
#include "service/usbip_control.h"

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
    QString output;    // the route program's output, lines ended by CR LF
    int exitCode = -1; // the route program's, when it ran to its end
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
    // Remote USB devices; null where the service has none (the commands then answer FAIL,-2).
    virtual UsbIpControl *usbIp() { return nullptr; }
    // DNS per link through systemd-resolved; null where the service has none (FAIL,-2).
    virtual LinkDnsControl *linkDns() { return nullptr; }
};

// Who sent a line: the uid owning the client's socket (-1 when the kernel could not tell) and
// whether that uid may run the commands that change the system (route, l2ovl3_start,
// l2ovl3_stop, usbip_attach, usbip_detach): root and the members of the command group.
struct tCommandPeer {
    qint64 uid = -1;
    bool mayChangeSystem = false;
    QString group;            // the command group's name, for the refusal's log line
    quint64 connectionId = 0; // unique per accepted connection, never reused (0: none)
    quint64 socketInode = 0;  // the client socket's inode, 0 when the kernel did not say
};

struct tDispatchResult {
    QByteArray reply;
    bool closeConnection = false; // after the reply (none for "exit") has been sent
    // The reply comes later (an attach importing in the background): the connection's further
    // lines wait for it, other connections are served meanwhile.
    bool deferred = false;
};

// Whether a line is one of the commands that change the system (route…, l2ovl3_start,
// l2ovl3_stop, usbip_attach, usbip_detach): those run only for a peer that may.
bool LineChangesSystem(const QByteArray &line);

extern const QByteArray HelpText;
extern const QByteArray BannerLine;
extern const QByteArray ServiceVersionText;

// Logs "[telnet], " + line (control characters escaped) and answers it. `line` has its line end
// removed already. A command that changes the system from a peer without the right is not run:
// the reply is FAIL (FAIL,-100 for l2ovl3_start) and the refusal is logged with the peer's uid.
tDispatchResult MsgServerProcessData(const QByteArray &line, CommandContext &ctx, const tCommandPeer &peer);

// The answer to "usbip_attach …", "usbip_detach …" and "usbip_status" (`command` is the first
// word, `args` the rest after its blank); empty when an attach answers later.
QByteArray UsbIpCommand(const QByteArray &command, const QString &args, CommandContext &ctx);
// The answer to "usbip_attach <args>" once its result is known, logged.
QByteArray UsbIpAttachReply(const QString &args, int code, const tUsbIpAttached &attached,
                            CommandContext &ctx);

// The l2ovl3_start code answered to a peer that may not change the system.
constexpr int RefusedPeerCode = -100;

// The argument text of "l2ovl3_start" (after the command and its blank) to a result code,
// logging as the service does. -155: the bridge has no capture monitor yet (the first second
// after start) or the capture library is missing.
int StartL2ovL3(const QString &args, CommandContext &ctx);

// The service-log line written for a StartL2ovL3 result code.
QString StartL2ovL3ResultText(int code, const QString &adapterList);

// Implementation of command_dispatch.h.
#include "service/command_dispatch.h"

#include "common/log_text.h"
#include "service/link_dns_command.h"
#include "service/route_validation.h"

#include <QStringList>

// Turns one received command line into a tDispatchResult, reaching the running service only
// through CommandContext. MsgServerProcessData logs the line, gives link DNS commands to their own
// handler, refuses system-changing lines from peers without the right, and then picks a branch by
// whole word or by prefix. The bridge and USB/IP branches turn numeric result codes into "OK" or
// "FAIL,<code>" replies, and their helpers write the log lines. The functions keep no state
// between calls, so order matters only within a line, as when a live bridge is stopped before a
// new start. An attach may give no reply yet; UsbIpAttachReply then builds the text once the
// result is known.
const QByteArray HelpText = QByteArrayLiteral("Commands are:\r\n  exit\r\n  who\r\n  time\r\n  version\r\n"
                                              "  system\r\n  l2ovl3_start \r\n  l2ovl3_stop \r\n"
                                              "  l2ovl3_getmacs \r\n  route [add, delete]\r\n");
const QByteArray BannerLine = QByteArrayLiteral("Welcome to Orvane server\r\n");
const QByteArray ServiceVersionText = QByteArrayLiteral("2.1.0");

namespace {
const QByteArray CrLf = QByteArrayLiteral("\r\n");

// Matches the whole line, ignoring ASCII case: "TIME" equals "time", but "time " does not because
// the sizes differ. Commands matched by prefix in MsgServerProcessData are case-sensitive instead.
bool sameText(const QByteArray &line, const char *word)
{
    const qsizetype n = qsizetype(qstrlen(word));
    return line.size() == n && qstrnicmp(line.constData(), word, size_t(n)) == 0;
}

QByteArray whoText(CommandContext &ctx)
{
    const QList<tCommandConnection> list = ctx.connectionsNewestFirst();
    QByteArray out = "There are " + QByteArray::number(list.size()) + " connected users:" + CrLf;
    for (const tCommandConnection &c : list)
        out += (c.peerAddress + u':' + QString::number(c.peerPort) + u' ' + ctx.dateTimeText(c.ConnectTime))
                   .toLocal8Bit() +
               CrLf;
    return out;
}
} // namespace

// These prefixes must cover the ones MsgServerProcessData uses for its changing branches, with the
// same case-sensitive match. "ROUTE" fails both tests and ends as an unknown command, so it needs
// no right. A new command that changes the system has to be added here as well, or it would run
// for every peer.
bool LineChangesSystem(const QByteArray &line)
{
    return line.startsWith("route") || line.startsWith("l2ovl3_start") || line.startsWith("l2ovl3_stop") ||
           line.startsWith("usbip_attach") || line.startsWith("usbip_detach") || line.startsWith("linkdns_");
}

QString StartL2ovL3ResultText(int code, const QString &adapterList)
{
    const QString tag = QStringLiteral("[StartL2ovL3], Result: ");
    switch (code) {
    case 101:
        return tag + QStringLiteral("OK");
    case -254:
        return tag + QStringLiteral("Could not StartTAPAdapter, Monitor is still running ");
    case -252:
        return tag + QStringLiteral("Could not find TAP Adapter. Here is what we have: ") + adapterList;
    case -155:
        return tag + QStringLiteral("Startroutine: no capture monitor (bridge not initialised or capture "
                                    "library missing)");
    case -154:
        return tag + QStringLiteral("Startroutine: Could not set IP/Mask for Adapter");
    case -153:
        return tag + QStringLiteral("Startroutine: Could not StartTAPAdapter, Monitor is still running");
    case -152:
        return tag + QStringLiteral("Startroutine: PCAP Monitor not connected");
    case -151:
        return tag + QStringLiteral("Startroutine: Exception to Start");
    default:
        return tag + QString::number(code);
    }
}

int StartL2ovL3(const QString &args, CommandContext &ctx)
{
    // Empty parts are kept because the fields are positional. "tap,A,B,C,2,,1" gives filter type
    // 2, an empty filter text and logging on; dropping the empty part would move the "1" into the
    // filter text.
    const QStringList f = args.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (f.size() < 4) {
        ctx.log(QStringLiteral("[StartL2ovL3], failure : not enough parameters"));
        return -255;
    }
    if (f.at(0) != QLatin1String("tap"))
        return -255;
    const QString partnerIp = f.at(1);
    const QString partnerPort = f.at(2);
    const QString routerIp = f.at(3);
    // The last three fields are optional: a missing or unparsable filter type becomes 0, and
    // logging is on only for exactly "1".
    const int filterTyp = f.size() > 4 ? DelphiStrToInt(f.at(4)).value_or(0) : 0;
    const QString filterTxt = f.size() > 5 ? f.at(5) : QString();
    const bool logging = f.size() > 6 && f.at(6) == QLatin1String("1");

    L2BridgeControl &bridge = ctx.bridge();
    // Logs the values as parsed, so a filter type that was not a number shows as 0. The fields
    // come from the client, hence the escaping.
    ctx.log(QStringLiteral("[StartL2ovL3], with params : ") +
            LogEscaped(QStringList{partnerIp, partnerPort, routerIp, QString::number(filterTyp), filterTxt,
                                   logging ? QStringLiteral("1") : QStringLiteral("0")}
                           .join(u',')) +
            QStringLiteral(", PCAP:") + bridge.GetPCAPVersion());
    // -155 is produced here, without calling the bridge, when it has no monitor; the other codes
    // on this path come from StartTAPAdapter.
    const int code = bridge.hasMonitor() ? bridge.StartTAPAdapter(partnerIp, partnerPort, logging, filterTxt,
                                                                  filterTyp, routerIp)
                                         : -155;
    // The adapter list is fetched only for -252, the one code whose text includes it.
    ctx.log(StartL2ovL3ResultText(code, code == -252 ? bridge.GetAdapterList() : QString()));
    return code;
}

QByteArray UsbIpCommand(const QByteArray &command, const QString &args, CommandContext &ctx)
{
    const auto fail = [](int code) { return "FAIL," + QByteArray::number(code) + CrLf; };
    UsbIpControl *usb = ctx.usbIp();
    if (command == "usbip_status") {
        // Null and empty differ here: the caller passes a null string when the line has no blank,
        // while "usbip_status " with a trailing blank gives an empty, non-null one and is refused.
        if (!args.isNull()) // "usbip_status" takes nothing
            return fail(UsbIpCode::BadArguments);
        const auto list = usb ? usb->attachedDevices() : std::nullopt;
        if (!list)
            return fail(UsbIpCode::NoVhci);
        // The count comes first so that the client knows how many device lines follow: "OK,2" is
        // followed by two.
        QByteArray out = "OK," + QByteArray::number(list->size()) + CrLf;
        for (const tUsbIpAttached &a : *list)
            out += QStringLiteral("%1 %2 %3 %4 %5 %6")
                       .arg(a.target.ip)
                       .arg(a.target.port)
                       .arg(a.target.busId)
                       .arg(a.vhciPort)
                       .arg(a.devid)
                       .arg(a.speed)
                       .toLatin1() +
                   CrLf;
        return out;
    }
    const bool attach = command == "usbip_attach";
    if (!attach && command != "usbip_detach")
        return fail(UsbIpCode::BadArguments);
    QString why;
    // Arguments are checked before the control is, so a malformed target answers BadArguments even
    // where the service has no USB/IP.
    const auto target = ParseUsbIpTarget(args, &why);
    if (!target) {
        ctx.log(QStringLiteral("[usbip], ") + QString::fromLatin1(command) + QStringLiteral(" refused: ") +
                why);
        return fail(UsbIpCode::BadArguments);
    }
    if (!usb)
        return fail(UsbIpCode::NoVhci);
    const QString what = QString::fromLatin1(command) + u' ' + args;
    if (attach) {
        tUsbIpAttached a;
        const int code = usb->attach(*target, &a);
        // The empty reply is the signal for "answer comes later"; MsgServerProcessData turns it
        // into `deferred`. Nothing is logged here, since UsbIpAttachReply logs the outcome.
        if (code == UsbIpCode::Pending)
            return {};
        return UsbIpAttachReply(args, code, a, ctx);
    }
    const int code = usb->detach(*target);
    ctx.log(QStringLiteral("[usbip], %1: %2")
                .arg(what, code == 0 ? QStringLiteral("OK") : QStringLiteral("FAIL,%1").arg(code)));
    return code == 0 ? "OK" + CrLf : fail(code);
}

// Serves both an attach that finishes at once and one that finishes later, so both give the same
// log line and reply. `a` is read only when code is 0. Port 1, socket 7, devid 65538 and speed 3
// give "OK,1,7,65538,3".
QByteArray UsbIpAttachReply(const QString &args, int code, const tUsbIpAttached &a, CommandContext &ctx)
{
    const QString what = QStringLiteral("usbip_attach ") + args;
    if (code != 0) {
        ctx.log(QStringLiteral("[usbip], %1: FAIL,%2").arg(what).arg(code));
        return "FAIL," + QByteArray::number(code) + CrLf;
    }
    ctx.log(QStringLiteral("[usbip], %1: vhci port %2, socket %3, devid %4, speed %5")
                .arg(what)
                .arg(a.vhciPort)
                .arg(a.sockfd)
                .arg(a.devid)
                .arg(a.speed));
    return QStringLiteral("OK,%1,%2,%3,%4")
               .arg(a.vhciPort)
               .arg(a.sockfd)
               .arg(a.devid)
               .arg(a.speed)
               .toLatin1() +
           CrLf;
}

tDispatchResult MsgServerProcessData(const QByteArray &line, CommandContext &ctx, const tCommandPeer &peer)
{
    const QString text = QString::fromLocal8Bit(line);
    ctx.log(QStringLiteral("[telnet], ") + LogEscaped(text));
    // This path returns before the permission check below, so the peer is handed on to the
    // handler.
    if (IsLinkDnsCommand(line))
        return LinkDnsCommand(line, ctx, peer);

    tDispatchResult r;
    const bool usbChange = line.startsWith("usbip_attach") || line.startsWith("usbip_detach");
    const bool changes = LineChangesSystem(line);
    if (changes && !peer.mayChangeSystem) {
        ctx.log(QStringLiteral("[telnet], refused: uid %1 is neither root nor a member of group %2")
                    .arg(peer.uid < 0 ? QStringLiteral("unknown") : QString::number(peer.uid),
                         peer.group.isEmpty() ? QStringLiteral("(none)") : peer.group));
        // The refusal keeps the reply form of the command: start, attach and detach carry a code
        // ("FAIL,-100"), the others answer a bare "FAIL".
        r.reply = line.startsWith("l2ovl3_start") || usbChange
                      ? "FAIL," + QByteArray::number(RefusedPeerCode) + CrLf
                      : "FAIL" + CrLf;
        return r;
    }
    if (sameText(line, "help")) {
        r.reply = HelpText;
    } else if (sameText(line, "exit")) {
        // The reply stays empty, but `deferred` stays false, so the server closes instead of
        // waiting.
        r.closeConnection = true;
    } else if (sameText(line, "time")) {
        r.reply = ctx.dateTimeText(ctx.now()).toLocal8Bit() + CrLf;
    } else if (sameText(line, "version")) {
        r.reply = ServiceVersionText + CrLf;
    } else if (sameText(line, "system")) {
        r.reply = ctx.systemText().toLocal8Bit() + CrLf;
    } else if (sameText(line, "who")) {
        r.reply = whoText(ctx);
    } else if (line.startsWith("route")) {
        const tRouteResult route = ctx.StartRouteCMD(text);
        r.reply = route.ok ? "OK, " + CrLf + route.output.toLocal8Bit() + CrLf : "FAIL" + CrLf;
    } else if (line.startsWith("l2ovl3_start")) {
        L2BridgeControl &bridge = ctx.bridge();
        if (bridge.MonLive())
            bridge.Stop();
        // 13 skips the 12 characters of "l2ovl3_start" and its blank.
        const int code = StartL2ovL3(text.mid(13), ctx);
        // Success needs both the code and a live monitor: a start that returned 101 with no live
        // monitor answers "FAIL,101".
        r.reply = (code == 101 && bridge.MonLive()) ? "OK" + CrLf : "FAIL," + QByteArray::number(code) + CrLf;
    } else if (line.startsWith("l2ovl3_stop")) {
        L2BridgeControl &bridge = ctx.bridge();
        // Without a capture monitor nothing can run, so there is nothing to stop.
        if (bridge.hasMonitor())
            bridge.Stop();
        r.reply = bridge.MonLive() ? "FAIL" + CrLf : "OK" + CrLf;
    } else if (line.startsWith("l2ovl3_getmacs")) {
        L2BridgeControl &bridge = ctx.bridge();
        r.reply = bridge.MonLive() ? "OK," + bridge.PartnerMACsText().toLocal8Bit() + CrLf : "FAIL" + CrLf;
    } else if (usbChange || line.startsWith("usbip_status")) {
        // The blank is a byte index used on the decoded text as well; the two agree because the
        // command words accepted by UsbIpCommand are plain ASCII. A longer word such as
        // "usbip_attachx" passes the prefix test but is answered with BadArguments there.
        const qsizetype blank = line.indexOf(' ');
        r.reply = UsbIpCommand(blank < 0 ? line : line.left(blank),
                               blank < 0 ? QString() : text.mid(blank + 1), ctx);
        // UsbIpCommand returns nothing only for a pending attach. Any other empty return would
        // leave the connection's later lines waiting for a reply that never comes.
        r.deferred = r.reply.isEmpty();
    } else {
        // Echoes the received bytes, not the decoded text, so the client sees its own encoding.
        r.reply = "Unknown command: '" + line + "'" + CrLf;
    }
    return r;
}

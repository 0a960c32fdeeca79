// A CommandContext and a bridge that record what the interpreter asks of them, for the table
// tests of the command interpreter. Route lines are validated for real but never run.
#pragma once

#include "service/command_dispatch.h"
#include "service/route_validation.h"

#include <QStringList>

// A peer that may run every command (root).
inline const tCommandPeer TrustedPeer{0, true, QStringLiteral("velmora")};

// Touches no adapter: the answers come from the public fields, which a test sets beforehand, while
// Init, StartTAPAdapter and Stop append to `calls` in the order they arrive. The queries leave no
// entry there.
class RecordingBridge : public L2BridgeControl
{
public:
    bool monitor = false;
    bool live = false;
    // With this set, Stop still returns true but MonLive keeps its value, so a caller has to ask
    // again to learn that the bridge is running.
    bool stopLeavesRunning = false;
    // Returned unchanged by StartTAPAdapter. Only 101 can turn `live` on, and only together with
    // startMakesLive; a start that yields -252 leaves `live` as it was.
    int startResult = 101;
    bool startMakesLive = true;
    QStringList calls; // "Init", "Stop", "Start:<partner>|<port>|<logging>|<filtertxt>|<filtertyp>|<router>"
    QString macs = QStringLiteral("00-11-22-33-44-55,66-77-88-99-AA-BB");

    bool Init() override
    {
        calls << QStringLiteral("Init");
        return true;
    }
    bool hasMonitor() const override { return monitor; }
    bool MonLive() const override { return live; }
    QString GetPCAPVersion() const override
    {
        return monitor ? QStringLiteral("libpcap 1.10.3") : QStringLiteral("not loaded!!");
    }
    QString GetAdapterList() const override { return QStringLiteral("eth0,lo"); }
    int StartTAPAdapter(const QString &partnerIp, const QString &partnerPort, bool logging,
                        const QString &filterTxt, int filterTyp, const QString &routerIp) override
    {
        calls << QStringLiteral("Start:%1|%2|%3|%4|%5|%6")
                     .arg(partnerIp, partnerPort, logging ? QStringLiteral("1") : QStringLiteral("0"),
                          filterTxt)
                     .arg(filterTyp)
                     .arg(routerIp);
        if (startResult == 101 && startMakesLive)
            live = true;
        return startResult;
    }
    bool Stop() override
    {
        calls << QStringLiteral("Stop");
        if (!stopLeavesRunning)
            live = false;
        return true;
    }
    QString PartnerMACsText() const override { return macs; }
};

// The bridge is a member handed out by reference, so a test sets `l2` before a command and reads
// `l2.calls` after it.
class FakeCommandContext : public CommandContext
{
public:
    QStringList logLines;
    QStringList routeLines;
    // Handed out as stored, without sorting: the test itself must put the newest first.
    QList<tCommandConnection> connections;
    RecordingBridge l2;
    QString routeOutput = QStringLiteral("ip said\r\nsecond line");

    void log(const QString &text) override { logLines << text; }
    // A fixed moment, so a reply that holds the time can be compared as text: dateTimeText makes
    // it 14.12.2026 12:34:56.
    QDateTime now() const override { return QDateTime(QDate(2026, 12, 14), QTime(12, 34, 56)); }
    QString dateTimeText(const QDateTime &when) const override
    {
        return when.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    }
    QString systemText() const override
    {
        return QStringLiteral("Debian GNU/Linux 12 (bookworm) Linux 6.1.0 x86_64");
    }
    QList<tCommandConnection> connectionsNewestFirst() const override { return connections; }
    tRouteResult StartRouteCMD(const QString &line) override
    {
        // Recorded before the check, so a refused line is in the list as well.
        routeLines << line;
        return ValidateRouteLine(line).ok ? tRouteResult{true, routeOutput} : tRouteResult{};
    }
    L2BridgeControl &bridge() override { return l2; }
};

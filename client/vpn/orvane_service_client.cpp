// The connector's end of the service's command interface: one TCP connection to
// 127.0.0.1:7800, one command at a time, the reply being the first line that arrives.
#include "client/vpn/ovpn_connector.h"

#include "client/vpn/event_wait.h"
#include "common/text_helpers.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>

bool TForm_ovpn_connector::ConnectToOrvaneServ()
{
    orvaneServReconnectCount = 0;
    orvaneServConnected = false;
    mgmOrvaneServ.abort();
    m_orvaneServWanted = true;
    m_orvaneFramer.clear();
    m_orvaneLines.clear();
    mgmOrvaneServ.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), m_orvaneServPort);
    bTimeOutExpiredConOrvaneServ = false;
    TimerTimeoutConOrvaneServ.start();
    WaitProcessingEvents([this] { return orvaneServConnected || bTimeOutExpiredConOrvaneServ; });
    TimerTimeoutConOrvaneServ.stop();
    return orvaneServConnected;
}

void TForm_ovpn_connector::orvaneServConnectedEvent()
{
    m_orvaneFramer.clear();
    m_orvaneGreeted = false;
    memo(QStringLiteral("Connected to orvane Service (0)"));
    orvaneServConnected = true;
}

void TForm_ovpn_connector::reconnectOrvaneServLater()
{
    QTimer::singleShot(OrvaneServRetryMs, this, [this] {
        if (!m_orvaneServWanted || mgmOrvaneServ.state() != QAbstractSocket::UnconnectedState ||
            TimerTimeoutConOrvaneServ.isActive())
            return;
        m_orvaneFramer.clear();
        m_orvaneLines.clear();
        ++orvaneServReconnectCount;
        mgmOrvaneServ.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), m_orvaneServPort);
    });
}

bool TForm_ovpn_connector::DisconnectFromOrvaneServ()
{
    m_orvaneServWanted = false;
    mgmOrvaneServ.abort();
    orvaneServConnected = false;
    return true;
}

bool TForm_ovpn_connector::SendCommandOrvaneServ(const QString &cmd)
{
    if (mgmOrvaneServ.state() != QAbstractSocket::ConnectedState)
        return false;
    ovpn_status.ReceiveConsole.clear();
    m_orvaneLineArrived = false;
    m_routeVerdict = 0;
    if (mgmOrvaneServ.write(cmd.toUtf8() + "\r\n") < 0)
        return false;
    mgmOrvaneServ.flush();
    memo(QStringLiteral("SND-OrvaneServ: ") + cmd);
    bTimeOutExpiredSNDCMDOrvaneServ = false;
    TimerTimeoutSNDCMDOrvaneServ.start();
    WaitProcessingEvents([this] { return m_orvaneLineArrived || bTimeOutExpiredSNDCMDOrvaneServ; });
    TimerTimeoutSNDCMDOrvaneServ.stop();
    return true;
}

void TForm_ovpn_connector::orvaneServReadyRead()
{
    m_orvaneLines.append(m_orvaneFramer.feed(mgmOrvaneServ.readAll()));
    while (!m_orvaneLines.isEmpty())
        mgmOrvaneServLine(m_orvaneLines.takeFirst());
}

void TForm_ovpn_connector::mgmOrvaneServLine(const QString &line)
{
    memo(QStringLiteral("RCV-OrvaneServ: ") + line + QLatin1Char('\r'));
    // The greeting opens every connection and can arrive after the first command was sent: it
    // answers nothing, so it must not end that command's wait (a refused bridge start would
    // otherwise read as started).
    if (!m_orvaneGreeted) {
        m_orvaneGreeted = true;
        if (line == QLatin1String("Welcome to Orvane server"))
            return;
    }
    ovpn_status.ReceiveConsole = line;
    m_orvaneLineArrived = true;
    // The service's banner can arrive after a command was sent; only a reply form decides.
    if (m_routeVerdict == 0) {
        if (line.startsWith(QLatin1String("OK, ")))
            m_routeVerdict = RouteDone;
        else if (line.startsWith(QLatin1String("FAIL")))
            m_routeVerdict = RouteRefused;
    }
}

int TForm_ovpn_connector::RouteExecute(const QString &cmd)
{
    // Above 32 only for a route the service changed; a route the service refused, one it never
    // answered and one that could not be sent are failures the callers report.
    QElapsedTimer clock;
    clock.start();
    if (!SendCommandOrvaneServ(cmd))
        return RouteNotSent;
    // The shared reply may have been ended by a management line or the banner; the verdict is
    // the service's own "OK, " or "FAIL", which may still be on its way within the reply time.
    const int rest = int(qMax<qint64>(0, TimerTimeoutSNDCMDOrvaneServ.interval() - clock.elapsed()));
    WaitProcessingEvents([this] { return m_routeVerdict != 0; }, rest);
    return m_routeVerdict != 0 ? m_routeVerdict : int(RouteNoAnswer);
}

int TForm_ovpn_connector::L2ovL3_Start(const QString &_ip_partner, const QString &_portpartner,
                                       const QString &_ip_router, const QString &_filtertyp,
                                       const QString &_filtertxt, const QString &_logging)
{
    SendCommandOrvaneServ(
        QStringLiteral("l2ovl3_start tap,") +
        QStringList{_ip_partner, _portpartner, _ip_router, _filtertyp, _filtertxt, _logging}.join(
            QLatin1Char(',')));
    const QString &reply = ovpn_status.ReceiveConsole;
    const qsizetype at = reply.indexOf(QLatin1String("FAIL,"));
    if (at < 0)
        return 1;
    bool ok = false;
    const int code = DigitsOnly(reply.mid(at + 5)).toInt(&ok);
    return ok ? code : -255;
}

QString TForm_ovpn_connector::L2ovL3_GetMACs()
{
    SendCommandOrvaneServ(QStringLiteral("l2ovl3_getmacs"));
    return ovpn_status.ReceiveConsole;
}

int TForm_ovpn_connector::L2ovL3_Stop()
{
    SendCommandOrvaneServ(QStringLiteral("l2ovl3_stop"));
    return 1;
}

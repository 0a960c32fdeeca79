#include "client/vpn/ovpn_connector.h"

#include "client/vpn/connect_trace.h"
#include "client/vpn/event_wait.h"
#include "client/vpn/link_dns_client.h"
#include "client/vpn/management_lines.h"
#include "client/vpn/ovpn_command_line.h"
#include "common/text_helpers.h"

#include <QCoreApplication>
#include <QNetworkProxy>

TForm_ovpn_connector::TForm_ovpn_connector(QObject *parent)
    : QObject(parent)
{
    const struct {
        QTimer *timer;
        int interval;
        bool *flag;
    } timers[] = {
        {&TimerTimeoutConMgmCon, 12000, &bTimeOutExpiredConMgmCon},
        {&TimerTimeoutSNDCMDMgm, 2000, &bTimeOutExpiredSNDCMDMgmCon},
        {&TimerTimeout, 120000, &bTimeOutExpired},
        {&TimerTimeoutConOrvaneServ, 12000, &bTimeOutExpiredConOrvaneServ},
        {&TimerTimeoutSNDCMDOrvaneServ, 2000, &bTimeOutExpiredSNDCMDOrvaneServ},
    };
    for (const auto &t : timers) {
        t.timer->setSingleShot(true);
        t.timer->setTimerType(Qt::PreciseTimer);
        t.timer->setInterval(t.interval);
        bool *flag = t.flag;
        connect(t.timer, &QTimer::timeout, this, [flag] { *flag = true; });
    }
    // The tunnel's DNS servers and domains go to the service at "up" (--management-up-down).
    new LinkDnsClient(*this);
    // OpenVPN asks for the management password without a line end and waits for it.
    m_mgmFramer.setPrompts({QByteArrayLiteral("ENTER PASSWORD:")});
    connect(&mgmConsoleOVPN, &QLocalSocket::connected, this, &TForm_ovpn_connector::mgmConnected);
    connect(&mgmConsoleOVPN, &QLocalSocket::errorOccurred, this, [this](QLocalSocket::LocalSocketError code) {
        if (mgmConsoleOVPN.state() == QLocalSocket::ConnectedState || MgmConOvpnConnected)
            return;
        memo(QStringLiteral(" could not connect to OpenVPN Management Console (") +
             QString::number(int(code)) + QStringLiteral("), try reconnect"));
        // OpenVPN binds its management socket a moment after the launcher has started it: the
        // connect is tried again while the connect wait runs.
        if (TimerTimeoutConMgmCon.isActive())
            QTimer::singleShot(MgmReconnectDelayMs, this, [this] {
                if (TimerTimeoutConMgmCon.isActive() &&
                    mgmConsoleOVPN.state() == QLocalSocket::UnconnectedState)
                    mgmConsoleOVPN.connectToServer(m_mgmPathInUse);
            });
    });
    // Queued, so that a wait inside the line handler (a stop of OpenVPN) still receives lines:
    // a socket does not emit readyRead again while its own emission is running.
    connect(&mgmConsoleOVPN, &QLocalSocket::readyRead, this, &TForm_ovpn_connector::mgmReadyRead,
            Qt::QueuedConnection);
    connect(&mgmConsoleOVPN, &QLocalSocket::disconnected, this, [this] {
        MgmConOvpnConnected = false;
        // OpenVPN ended on its own under an established tunnel (killed, stopped with its launcher,
        // its TAP device gone): no state line says so, only its management connection ends. That
        // is a lost connection like a reset OpenVPN reports itself, and handled the same way once
        // the lines still queued are read: OpenVPN is stopped for good and the main window says
        // the connection was interrupted. Without this the client showed a tunnel and routes that
        // were gone until the technician logged out.
        if (OrvaneConnected)
            QTimer::singleShot(0, this, [this] {
                if (!OrvaneConnected || MgmConOvpnConnected)
                    return;
                memo(QStringLiteral("OpenVPN Management Console closed, OpenVPN has ended"));
                DoInterruptOVPN();
                ovpn_status.lasterror = teop_CONN_RESET;
                emit ovpnStateChanged();
            });
    });

    // The service is on this computer: its connection never takes the browser's proxy.
    mgmOrvaneServ.setProxy(QNetworkProxy::NoProxy);
    connect(&mgmOrvaneServ, &QTcpSocket::connected, this, &TForm_ovpn_connector::orvaneServConnectedEvent);
    connect(&mgmOrvaneServ, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError code) {
        if (!orvaneServConnected) {
            memo(QStringLiteral(" could not connect to orvane Service  (") + QString::number(int(code)) +
                 QStringLiteral("), try reconnect"));
            // Outside ConnectToOrvaneServ's own wait: a service that is coming back is tried again.
            if (m_orvaneServWanted && !TimerTimeoutConOrvaneServ.isActive())
                reconnectOrvaneServLater();
        }
    });
    connect(&mgmOrvaneServ, &QTcpSocket::readyRead, this, &TForm_ovpn_connector::orvaneServReadyRead,
            Qt::QueuedConnection);
    // A service restarted under the client dropped the connection: without a new one every route
    // and bridge command after it went nowhere (the next login was never routed) until the
    // program was started again.
    connect(&mgmOrvaneServ, &QTcpSocket::disconnected, this, [this] {
        orvaneServConnected = false;
        if (m_orvaneServWanted) {
            memo(QStringLiteral("orvane Service closed the connection, reconnecting"));
            reconnectOrvaneServLater();
        }
    });
    ovpn_status.lasterror = teop_NONE;
}

TForm_ovpn_connector::~TForm_ovpn_connector()
{
    if (mgmOrvaneServ.state() == QAbstractSocket::ConnectedState) {
        mgmOrvaneServ.close();
        QCoreApplication::processEvents();
        Delay(1000);
    }
    CloseOvpnPipe();
}

void TForm_ovpn_connector::memo(const QString &text)
{
    ConnectTrace(text);
    emit diagnosticLine(text);
}

void TForm_ovpn_connector::setState(Tovpn_status state)
{
    if (ovpn_status.state != state) {
        ovpn_status.state = state;
        emit ovpnStateChanged();
    }
}

// ---- Management connection ----------------------------------------------------------------

bool TForm_ovpn_connector::ConnectToMgmConOvpn(const QString &_path, const QString &_pw)
{
    MgmConOvpnReconnectCount = 0;
    MgmConOvpnConnected = false;
    mgmConsoleOVPN.abort();
    m_mgmFramer.clear();
    m_authRequested = m_proxyAuthRequested = false; // a new OpenVPN asks anew
    m_mgmPathInUse = _path;
    bTimeOutExpiredConMgmCon = false;
    // Started before the connect: a socket that is not there yet fails at once, and the retry
    // runs only while this wait does.
    TimerTimeoutConMgmCon.start();
    mgmConsoleOVPN.connectToServer(m_mgmPathInUse);
    WaitProcessingEvents(
        [this] { return MgmConOvpnConnected || bTimeOutExpiredConMgmCon || MgmConOvpnReconnectCount > 3; });
    TimerTimeoutConMgmCon.stop();
    if (!MgmConOvpnConnected)
        return false;
    // The first line is the management password; the window shows it masked.
    sendMgmLine(_pw, MaskedSecret);
    return true;
}

void TForm_ovpn_connector::mgmConnected()
{
    m_mgmFramer.clear();
    memo(QStringLiteral("Connected to OpenVPN Management Console (0)"));
    MgmConOvpnConnected = true;
}

bool TForm_ovpn_connector::DisconnectFromMgmConOvpn()
{
    mgmConsoleOVPN.abort();
    MgmConOvpnConnected = false;
    return true;
}

bool TForm_ovpn_connector::SendCommandMgmConOvpn(const QString &_cmd)
{
    return sendMgmLine(_cmd, MaskMgmCommand(_cmd));
}

bool TForm_ovpn_connector::sendMgmLine(const QString &cmd, const QString &shown)
{
    if (mgmConsoleOVPN.state() != QLocalSocket::ConnectedState)
        return false;
    ovpn_status.ReceiveConsole.clear();
    const quint64 answersBefore = m_mgmAnswers;
    QByteArray bytes = cmd.toUtf8() + "\r\n";
    const qint64 written = mgmConsoleOVPN.write(bytes);
    bytes.fill('\0');
    if (written < 0)
        return false;
    mgmConsoleOVPN.flush();
    memo(QStringLiteral("SND-MgmCon: ") + shown);
    // The wait ends on OpenVPN's answer to this command ("SUCCESS: …", "ERROR: …", or the "END"
    // of a reply of several lines), not on the first line that comes: real-time messages
    // (">STATE", ">PASSWORD", …) arrive between commands at any time. The reply timer bounds it.
    bTimeOutExpiredSNDCMDMgmCon = false;
    TimerTimeoutSNDCMDMgm.start();
    WaitProcessingEvents(
        [this, answersBefore] { return m_mgmAnswers != answersBefore || bTimeOutExpiredSNDCMDMgmCon; });
    TimerTimeoutSNDCMDMgm.stop();
    return true;
}

void TForm_ovpn_connector::waitForPasswordRequest(const bool &requested)
{
    // OpenVPN takes credentials once it has asked for them; a request that has come already
    // ends the wait at once. The bound is the pause the dialogue used to make here.
    if (requested)
        return;
    bool expired = false;
    QTimer bound;
    bound.setSingleShot(true);
    bound.setTimerType(Qt::PreciseTimer);
    connect(&bound, &QTimer::timeout, this, [&expired] { expired = true; });
    bound.start(PasswordRequestWaitMs);
    WaitProcessingEvents(
        [&] { return requested || expired || mgmConsoleOVPN.state() != QLocalSocket::ConnectedState; });
}

void TForm_ovpn_connector::mgmReadyRead()
{
    m_mgmLines.append(m_mgmFramer.feed(mgmConsoleOVPN.readAll()));
    // Lines are handled in arrival order even when a handler waits and this runs again inside it.
    while (!m_mgmLines.isEmpty())
        mgmConsoleOVPNLine(m_mgmLines.takeFirst());
}

void TForm_ovpn_connector::mgmConsoleOVPNLine(const QString &line)
{
    memo(QStringLiteral("RCV-MgmCon: ") + line + QLatin1Char('\r'));
    ovpn_status.ReceiveConsole = line;
    if (IsMgmCommandAnswer(line))
        ++m_mgmAnswers;
    if (line.contains(QLatin1String(">PASSWORD:Need 'Auth'")))
        m_authRequested = true;
    else if (line.contains(QLatin1String(">PASSWORD:Need 'HTTP Proxy'")))
        m_proxyAuthRequested = true;
    MgmLineContext context;
    context.state = ovpn_status.state;
    context.userConnectInProgress = UserConnectInProgress;
    context.orvaneConnected = OrvaneConnected;
    context.httpAuthRequestNeeded = HTTPAuthRequestNeeded;
    const MgmLineEffect effect = ClassifyMgmLine(line, context);
    HTTPAuthRequestNeeded = effect.httpAuthRequestNeeded;
    if (effect.interrupt) {
        DoInterruptOVPN();
    } else {
        setState(effect.state);
    }
    if (effect.setsError && ovpn_status.lasterror != effect.error) {
        ovpn_status.lasterror = effect.error;
        emit ovpnStateChanged();
    }
    if (effect.isStateMessage)
        ovpn_status.State_LastResp = line;
    if (effect.isCommandResponse)
        ovpn_status.CMD_Response = line;
    ovpn_status.LastReturn = line;
    emit managementLine(line);
}

// ---- Commands -------------------------------------------------------------------------------

bool TForm_ovpn_connector::OMan_State_On()
{
    SendCommandMgmConOvpn(QStringLiteral("state on"));
    return true;
}

bool TForm_ovpn_connector::OMan_State_Off()
{
    SendCommandMgmConOvpn(QStringLiteral("state off"));
    return true;
}

bool TForm_ovpn_connector::OMan_State()
{
    SendCommandMgmConOvpn(QStringLiteral("state"));
    return true;
}

bool TForm_ovpn_connector::OMan_Hold_On()
{
    SendCommandMgmConOvpn(QStringLiteral("hold on"));
    return true;
}

bool TForm_ovpn_connector::OMan_Hold_Off()
{
    SendCommandMgmConOvpn(QStringLiteral("hold off"));
    return true;
}

bool TForm_ovpn_connector::OMan_HoldRelease()
{
    SendCommandMgmConOvpn(QStringLiteral("hold release"));
    return true;
}

// The user name and the password each wait for OpenVPN's answer before the next line goes.
bool TForm_ovpn_connector::OMan_Auth(const QString &username, const QString &password)
{
    waitForPasswordRequest(m_authRequested);
    SendCommandMgmConOvpn(QStringLiteral("username \"Auth\" ") + QuoteMgmArgument(username));
    SendCommandMgmConOvpn(QStringLiteral("password \"Auth\" ") + QuoteMgmArgument(password));
    m_authRequested = false;
    PasswordSent = true;
    return true;
}

bool TForm_ovpn_connector::OMan_AuthHTTPProxy(const QString &username, const QString &password)
{
    waitForPasswordRequest(m_proxyAuthRequested);
    SendCommandMgmConOvpn(QStringLiteral("username \"HTTP Proxy\" ") + QuoteMgmArgument(username));
    SendCommandMgmConOvpn(QStringLiteral("password \"HTTP Proxy\" ") + QuoteMgmArgument(password));
    m_proxyAuthRequested = false;
    PasswordSent = true;
    return true;
}

bool TForm_ovpn_connector::OMan_SigHUP()
{
    SendCommandMgmConOvpn(QStringLiteral("signal SIGHUP"));
    return true;
}

bool TForm_ovpn_connector::OMan_SigTERM()
{
    SendCommandMgmConOvpn(QStringLiteral("signal SIGTERM"));
    return true;
}

bool TForm_ovpn_connector::OMan_forget_Passw()
{
    if (PasswordSent) {
        SendCommandMgmConOvpn(QStringLiteral("forget-passwords"));
        PasswordSent = false;
    }
    return true;
}

// ---- Connect dialogue -----------------------------------------------------------------------

void TForm_ovpn_connector::sendStartCommands()
{
    OMan_State_On();
    OMan_State();
    OMan_Hold_Off();
    OMan_HoldRelease();
}

int TForm_ovpn_connector::ConnectOVPN(const QString &username, const QString &passwort,
                                      const QString &http_user, const QString &http_password)
{
    CancelConnection = false;
    const int started = StartOVPNService();
    if (started != 0)
        return started;
    OrvaneConnected = false;
    HTTPAuthRequestNeeded = false;
    UserConnectInProgress = true;
    ovpn_status.lasterror = teop_NONE;
    sendStartCommands();

    bTimeOutExpired = false;
    TimerTimeout.start(m_connectTimeoutMs);
    int step = 1;
    int result = 0;
    bool finished = false;
    while (!finished) {
        const int before = step;
        const Tovpn_status s = ovpn_status.state;
        switch (step) {
        case 1:
            if (s == top_AUTH_REQ)
                step = 2;
            else if (s == top_CONNECTING)
                step = 10;
            else if (s == top_CONNECTED)
                step = 250;
            break;
        case 2:
            OMan_Auth(username, passwort);
            step = 3;
            break;
        case 3:
            if (s == top_CONNECTING)
                step = 10;
            else if (s == top_HTTP_AUTH_REQ)
                step = 20;
            else if (s == top_AUTH_FAILED || s == top_TLS_FAILED)
                step = 254;
            break;
        case 10:
            if (s == top_HTTPPROXY_RECONNECTING)
                step = 22;
            else if (s == top_HTTP_AUTH_REQ)
                step = 20;
            else if (s == top_CONNECTED)
                step = 250;
            else if (s == top_AUTH_FAILED || s == top_CONNECTERROR || s == top_TLS_FAILED)
                step = 254;
            break;
        case 20:
            OMan_AuthHTTPProxy(http_user, http_password);
            step = 21;
            break;
        case 21:
            if (s == top_HTTPPROXY_RECONNECTING)
                step = 22;
            else if (s == top_CONNECTING)
                step = 10;
            else if (s == top_CONNECTED)
                step = 250;
            else if (s == top_HTTP_AUTH_FAILED)
                step = 253;
            else if (s == top_AUTH_FAILED)
                step = 254;
            break;
        case 22:
            DisConnectOVPN();
            FixedDelay(3000);
            StartOVPNService();
            sendStartCommands();
            step = 2;
            break;
        case 250:
            OrvaneConnected = true;
            result = 1;
            finished = true;
            break;
        case 253:
            finished = true;
            break;
        case 254:
            DisConnectOVPN();
            finished = true;
            break;
        }
        if (finished)
            break;
        if (bTimeOutExpired || CancelConnection) {
            if (bTimeOutExpired) {
                DisConnectOVPN();
                setState(top_CONNECTTIMEOUT);
                ovpn_status.lasterror = teop_CONNECTTIMEOUT;
            }
            if (CancelConnection) {
                DisConnectOVPN();
                setState(top_NIL);
                ovpn_status.lasterror = teop_NONE;
            }
            emit ovpnStateChanged();
            break;
        }
        // The state only moves through events: a pass that changed nothing sleeps until the next.
        if (step == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        else
            QCoreApplication::processEvents();
    }
    TimerTimeout.stop();
    UserConnectInProgress = false;
    return result;
}

bool TForm_ovpn_connector::DisConnectOVPN()
{
    OrvaneConnected = false;
    SendCommandMgmConOvpn(QStringLiteral("signal SIGTERM"));
    const Tovpn_status s = ovpn_status.state;
    if (s == top_CONNECTING || s == top_CONNECTED || s == top_HTTPPROXY_RECONNECTING)
        setState(top_NIL);
    StopOVPNService();
    return true;
}

bool TForm_ovpn_connector::DoInterruptOVPN()
{
    DisConnectOVPN();
    return false;
}

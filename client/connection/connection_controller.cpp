/*
 * Turns the connect and disconnect requests kept in TForm_Main's flags into calls on the
 * ConnectionLink, and OpenVPN's state back into texts, icon numbers and the state sent to the
 * page. Version 1 runs from ConnectionRequests through ConnectStateMashine, which also logs in to
 * the portal in the browser; version 2 runs through Connect2VPN_V2. Both share connectTunnel and
 * announce. Status ticks can run while a connect is waiting, so Connect2Start and
 * Connecting2VPN_V2 tell StatusTick that one is under way. attach must have supplied the form
 * before these paths run; StateChanged alone tests for it.
 */
#include "client/connection/connection_controller.h"

#include "client/connection/connection_messages.h"
#include "client/core/parameters.h"
#include "client/vpn/connect_trace.h"
#include "client/vpn/event_wait.h"
#include "common/log_file.h"
#include "common/os_info.h"
#include "common/text_helpers.h"

#include <QCoreApplication>

namespace {

const QString DevicesPage1 =
    QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvorn&view=devices");
const QString DevicesPage2 = QStringLiteral("http://10.0.1.1/index.php?option=com_kelvorn&view=devices");
// Chromium reports this address for its own error page, shown when a page failed to load; the
// version-1 login takes it as the sign to try again.
const QString BrowserErrorPage = QStringLiteral("data:text/html,chromewebdata");

// A step of the connect sequence: into the client log, and with its time into the trace.
void LogStep(const QString &text)
{
    LogAdd(text);
    ConnectTrace(text);
}

// The settings button and the server list may change only while no tunnel is being built or up.
bool ServerChoiceOpen(Tovpn_status s)
{
    return s == top_NIL || s == top_HOLD_RELEASE || s == top_AUTH_FAILED || s == top_HTTP_AUTH_FAILED ||
           s == top_CONNECTTIMEOUT || s == top_TLS_FAILED;
}

} // namespace

ConnectionController::ConnectionController(ConnectionLink *link, QObject *parent)
    : QObject(parent)
    , m_link(link)
{
}

bool ConnectionController::TestServerConnection(int &portIndex)
{
    return m_link->TestServerConnection(portIndex);
}

void ConnectionController::ConnectServiceInterface()
{
    m_link->ConnectToOrvaneServ();
}

void ConnectionController::DisconnectServiceInterface()
{
    m_link->DisconnectFromOrvaneServ();
}

void ConnectionController::StopOpenVPNService()
{
    m_link->StopOVPNService();
}

void ConnectionController::BtnCancelClick()
{
    m_link->SetCancelConnection(true);
}

void ConnectionController::pause(int ms)
{
    if (ms > 0)
        FixedSleep(ms);
}

QString ConnectionController::displayName() const
{
    return GlobalSettings.UnitName.isEmpty() ? GlobalSettings.ApplicationName : GlobalSettings.UnitName;
}

// Gives the table's entry for the port index, or the index itself as text when it lies outside the
// table, so -1 shows as "-1" instead of reaching at().
QString ConnectionController::portText() const
{
    const QStringList &ports = PortTable();
    const int index = GlobalSettings.port;
    return index >= 0 && index < ports.size() ? ports.at(index) : QString::number(index);
}

QString ConnectionController::GetAssignedIP() const
{
    const QString &line = m_link->ovpnStatus().State_LastResp;
    const int at = line.indexOf(QLatin1String("ASSIGN_IP"));
    if (at < 0)
        return QString();
    // The address follows "ASSIGN_IP" and two commas; a field without a comma within 15
    // characters is no address this client takes.
    const QString field = line.mid(at + 11, 15);
    const int comma = field.indexOf(QLatin1Char(','));
    return comma < 0 ? QString() : field.left(comma);
}

void ConnectionController::RefreshPanelInformation()
{
    TForm_Main &f = *m_form;
    QString text;
    // The later tests overwrite the earlier ones: a missing server choice wins over the connect
    // progress, which wins over the page-loading text. With none of them true, an empty text is
    // sent.
    if (f.BrowserLoadStart)
        text = QStringLiteral("Please wait while loading serversite");
    if (f.Connect2Start)
        text = f.StatusMessageConnecting + QStringLiteral("\r\n") + f.OpenVPNResponseStr;
    if (GlobalSettings.lastSelectedServer.isEmpty())
        text = QStringLiteral("Please select a server from the list!");
    emit f.informationText(text);
}

// ---- Controller tick -----------------------------------------------------------------------

void ConnectionController::ConnectionRequests()
{
    TForm_Main &f = *m_form;
    // Connect2VPN is what is wanted and FlagConnect2VPN what was last carried out; work is done
    // only when they differ. Once connected, both are true and the tick does nothing. When
    // StatusTick clears Connect2VPN after a connection reset, the second branch takes the tunnel
    // down, and only once because it lowers the flag first.
    if (f.Connect2VPN && !f.FlagConnect2VPN) {
        if (!f.PRGCMD_StartSilent)
            emit showProgressWindow();
        emit f.browserPageEnabled(false);
        // Stays set until the connect has returned: meanwhile RefreshPanelInformation shows the
        // progress text, and StatusTick leaves lasterror in place for handleConnectFailure to
        // read.
        f.Connect2Start = true;
        if (ConnectStateMashine()) {
            f.FlagConnect2VPN = true;
        } else {
            // ConnectStateMashine can fail with the tunnel up and TimerOrvane started, for example
            // at the portal login, so everything is undone here whichever step failed. The timer
            // stops first, then the routes go, then the tunnel, as in the other disconnect paths.
            f.TimerOrvane.stop();
            m_link->DeleteRoutes2Device();
            m_link->DisConnectOVPN();
            pause(m_pauseMs);
            emit f.hideProgressWindow();
            f.FlagConnect2VPN = false;
            f.LoadPortal();
        }
        // A failed attempt also withdraws the request; left true, it would start the whole connect
        // again at the next tick.
        f.Connect2VPN = f.FlagConnect2VPN;
        f.Connect2Start = false;
    } else if (!f.Connect2VPN && f.FlagConnect2VPN) {
        f.FlagConnect2VPN = false;
        ConnectStateMashine();
    }
}

// ---- Shared connect steps ------------------------------------------------------------------

void ConnectionController::handleConnectFailure(int result, const QString &logPrefix)
{
    // Expects a result below 1, and must run while Connect2Start or Connecting2VPN_V2 is still
    // set, since a status tick could otherwise clear the lasterror that selects the message.
    TForm_Main &f = *m_form;
    const ConnectFailure failure =
        ConnectResultFailure(result, m_link->ovpnStatus().lasterror, GlobalSettings.ApplicationName,
                             ProgramName, m_link->ovpnErrMsg());
    if (!failure.message.isEmpty())
        f.ErrorMessages(failure.message);
    switch (failure.followUp) {
    case ConnectFailureFollowUp::ShowBrowserPage:
        f.StatusMessageTestServerConnection.clear();
        f.StatusMessageConnecting.clear();
        emit f.showBrowserPage();
        break;
    case ConnectFailureFollowUp::SystemReset:
        f.SystemReset();
        break;
    case ConnectFailureFollowUp::None:
        break;
    }
    if (result < 0)
        LogAdd(logPrefix + QStringLiteral("[ConnectOVPN], Result = ") + QString::number(result) +
               QStringLiteral(",PID = ") + m_link->ovpnPID() + QStringLiteral(", ErrNum = ") +
               m_link->ovpnErrNum() + QStringLiteral(", ErrMsg = ") + m_link->ovpnErrMsg());
}

// Runs the port test and ConnectOVPN for both versions. With version2 set, each failing path also
// lowers Connecting2VPN_V2, while version 1 leaves the clean-up to ConnectionRequests. On success
// Connecting2VPN_V2 stays set, because Connect2VPN_V2 still has to announce the client.
bool ConnectionController::connectTunnel(const QString &logPrefix, bool version2)
{
    TForm_Main &f = *m_form;
    const QString prefix = version2 ? QStringLiteral("CONNECT V2: ") : QStringLiteral("CONNECT: ");
    LogStep(prefix + QStringLiteral("[Start], Account = ") + f.working_username);
    f.StatusMessageConnecting = QStringLiteral("Checking ports...");
    // Drops the state line of the previous attempt, so that a status tick does not read an old
    // step or address from it.
    m_link->ovpnStatus().State_LastResp.clear();
    f.OpenVPNResponseStr.clear();
    RefreshPanelInformation();

    if (!GlobalSettings.dont_portcheck) {
        // The test works on a copy, so GlobalSettings.port changes only when the test succeeds:
        // starting from index 0 with index 2 found, the setting becomes 2 and portText shows entry
        // 2 from then on.
        int portIndex = GlobalSettings.port;
        if (!m_link->TestServerConnection(portIndex)) {
            f.StatusMessageTestServerConnection.clear();
            f.StatusMessageConnecting.clear();
            emit f.showBrowserPage();
            if (version2)
                f.Connected2VPN_V2 = f.Connecting2VPN_V2 = false;
            return false;
        }
        GlobalSettings.port = portIndex;
        LogStep(prefix + QStringLiteral("[CheckPorts], Port success = ") + QString::number(portIndex));
    }

    f.StatusMessageTestServerConnection.clear();
    f.StatusMessageConnecting = QStringLiteral("Connecting... ");
    f.NewIconState = 1;
    emit f.trayIconImage(1);
    LogStep(prefix + QStringLiteral("[StartVPN], Before Connect"));

    const int result = m_link->ConnectOVPN(f.working_username, f.working_password, f.working_proxy_username,
                                           f.working_proxy_password);
    // Covers 0, when OpenVPN ended or the connect was cancelled, as well as the negative start
    // codes. The version-2 flag is lowered only after the failure has been handled.
    if (result < 1) {
        handleConnectFailure(result, logPrefix);
        if (version2)
            f.Connecting2VPN_V2 = false;
        return false;
    }
    LogStep(prefix + QStringLiteral("[ConnectedVPN], Connection established, IP: ") + f.AssignedIP);
    return true;
}

int ConnectionController::announce()
{
    return m_link->SetInfoOrvane(m_form->working_username, TOSInfo::OSDescription(), VersionText);
}

// ---- Version 1 -----------------------------------------------------------------------------

bool ConnectionController::ConnectStateMashine()
{
    TForm_Main &f = *m_form;
    // The method serves both directions: with Connect2VPN false it takes the connection down and
    // returns true, a result ConnectionRequests does not look at.
    if (!f.Connect2VPN) {
        f.TimerOrvane.stop();
        m_link->DeleteRoutes2Device();
        m_link->DisConnectOVPN();
        pause(m_pauseMs);
        f.LoadPortal();
        return true;
    }

    if (f.working_username.isEmpty() || f.working_password.isEmpty()) {
        f.ErrorMessages(MissingCredentialsMessage);
        return false;
    }
    if (!connectTunnel(QStringLiteral("CONNECT V1: "), false))
        return false;

    const int result = announce();
    LogStep(QStringLiteral("CONNECT: [SetInfoPortal], Result = ") + QString::number(result));
    // Version 1 asks just once; returning false makes ConnectionRequests close the tunnel that is
    // already up.
    if (result != 1) {
        f.ErrorMessages(AnnounceFailureMessage(result, GlobalSettings.ApplicationName, ProgramName));
        return false;
    }

    if (!GlobalSettings.DisablePolling)
        f.TimerOrvane.start();
    f.StatusMessageConnecting = QStringLiteral("Connection established. Login in progress...");
    Browser *browser = f.browser();

    // First login stage: the page gets 5 seconds to finish loading. The wait's own limit of 6000
    // ms lies one second beyond the timer's interval. The outcome is only logged; the second stage
    // decides whether the login worked.
    f.Timerout.setInterval(5000);
    f.TimedOut = false;
    f.Timerout.start();
    f.Login2PortalLocal();
    WaitProcessingEvents([&] { return !browser->isLoading() || f.TimedOut; }, 5000 + 1000);
    LogAdd(QStringLiteral("CONNECT: [Login1], Result = ") + QLatin1Char(f.TimedOut ? '1' : '0') +
           QStringLiteral(", Url = ") + browser->mainFrameUrl());

    // The second stage gets 30 seconds of its own. The flag is cleared again because a first stage
    // that ran out of time leaves it set, which would end this wait at its first check.
    f.Timerout.setInterval(30000);
    f.TimedOut = false;
    f.Timerout.start();
    // More than a test: on the browser's error page it stops a load still running and, once the
    // browser is idle, submits the login again, so a poll can start a retry. Because contains is
    // used, an address with further parameters after view=devices also counts.
    auto onDevicesPage = [&] {
        const QString url = browser->mainFrameUrl();
        if (url.contains(DevicesPage1) || url.contains(DevicesPage2))
            return true;
        if (url.contains(BrowserErrorPage)) {
            if (browser->isLoading())
                browser->stopLoad();
            if (!browser->isLoading()) {
                LogAdd(QStringLiteral("CONNECT: [LoginRetry], Url = ") + url);
                f.Login2PortalLocal();
            }
        }
        return false;
    };
    WaitProcessingEvents([&] { return onDevicesPage() || f.TimedOut; }, 30000 + 1000);
    // Asks for the page itself rather than TimedOut, so a devices page that arrives just as the
    // time runs out still counts as a login.
    const bool timedOut = !onDevicesPage();
    LogAdd(QStringLiteral("CONNECT: [Login2], Result = ") + QLatin1Char(timedOut ? '1' : '0') +
           QStringLiteral(", Url = ") + browser->mainFrameUrl());
    f.Timerout.stop();
    if (timedOut) {
        f.ErrorMessages(QStringLiteral("The server pages could not be loaded in the expected time.\r\n"
                                       "Please try again later!"));
        return false;
    }
    return true;
}

// ---- Version 2 -----------------------------------------------------------------------------

bool ConnectionController::Connect2VPN_V2(bool _connect)
{
    TForm_Main &f = *m_form;
    if (!_connect) {
        f.TimerOrvane.stop();
        m_link->DeleteRoutes2Device();
        // While a connect is still running, the cancel request makes it end at its own next step;
        // otherwise the tunnel is closed directly. The flag therefore has to be read before it is
        // lowered further down.
        if (f.Connecting2VPN_V2)
            m_link->SetCancelConnection(true);
        else
            m_link->DisConnectOVPN();
        LogAdd(QStringLiteral("DISCONNECT V2: [LoadStartpage], Account = ") + f.working_username);
        f.LoadPortal();
        f.Connected2VPN_V2 = f.Connecting2VPN_V2 = false;
        return true;
    }

    // Connecting2VPN_V2 is raised before the first check, so that a disconnect arriving during the
    // connect takes the cancel path and status ticks keep lasterror. Each way out has to lower it
    // again.
    f.Connected2VPN_V2 = false;
    f.Connecting2VPN_V2 = true;
    if (f.working_username.isEmpty() || f.working_password.isEmpty()) {
        f.ErrorMessages(MissingCredentialsMessage);
        f.Connecting2VPN_V2 = false;
        return false;
    }
    if (!connectTunnel(QStringLiteral("CONNECT V2: "), true))
        return false;

    int result = announce();
    int retries = 0;
    // Only -255, no vpn connection to the server, is asked again: one call and up to 4 retries
    // make at most 5. Results such as -2 or -1 go straight to the message.
    while (result == -255 && retries < 4) {
        ++retries;
        LogStep(QStringLiteral("CONNECT V2: [SetInfoPortal RETRY], Result = ") + QString::number(result) +
                QStringLiteral(", Retries = ") + QString::number(retries));
        result = announce();
    }
    LogStep(QStringLiteral("CONNECT V2: [SetInfoPortal], Result = ") + QString::number(result) +
            QStringLiteral(", Retries = ") + QString::number(retries));
    if (result == 1) {
        f.StatusMessageConnecting = QStringLiteral("Connection established.");
        f.Connected2VPN_V2 = true;
        // A request for the session information that the page made meanwhile goes now.
        m_link->ConnectionEstablished();
    } else {
        f.ErrorMessages(AnnounceFailureMessage(result, GlobalSettings.ApplicationName, ProgramName));
        f.Connected2VPN_V2 = false; // the tunnel stays up: the page may ask again
    }
    f.Connecting2VPN_V2 = false;
    return f.Connected2VPN_V2;
}

// ---- Status tick ---------------------------------------------------------------------------

void ConnectionController::clearDeviceState()
{
    // Runs at every idle tick, not just once when the tunnel ends, so its steps must bear
    // repetition. VCOMLanConnected is tested before it is cleared, which keeps StopVCOMLan from
    // being called again each second.
    TForm_Main &f = *m_form;
    f.TimerOrvane.stop();
    // The tunnel is gone: the serial ports' bridging ends with it (their local ports stay).
    if (f.VCOMLanConnected && m_serial)
        m_serial->StopVCOMLan();
    f.RouteAdded = f.VCOMLanConnected = f.VUSBoverIPPresent = f.VPNNetworkRouteAdded = f.VLanseekactive =
        false;
    f.VLanseekState = 0;
    m_link->ResetInfoOrvane();
}

// Sets the numbers only; tellState sends them. For the page, 0 is idle, 1 connecting, 2
// authenticating, 3 connected, 4 connected with the device routes, 254 a failed connect and 255 a
// refused login. A state not listed leaves the former values.
void ConnectionController::stateStep(Tovpn_status state)
{
    TForm_Main &f = *m_form;
    switch (state) {
    case top_NIL:
    case top_HOLD_RELEASE:
        f.NewIconState = 0;
        f.VPN_Connect_State = 0;
        break;
    case top_AUTH_REQ:
        f.VPN_Connect_State = 2;
        f.NewIconState = 2;
        break;
    case top_AUTH_FAILED:
    case top_HTTP_AUTH_FAILED:
        f.NewIconState = 0;
        f.VPN_Connect_State = 255;
        break;
    case top_CONNECTING:
        f.VPN_Connect_State = 1;
        break;
    case top_CONNECTED:
        // Once the routes are added, the 4 set by the caller must survive this step; without the
        // test it would be put back to 3.
        if (!f.RouteAdded) {
            f.NewIconState = 3;
            f.VPN_Connect_State = 3;
        }
        break;
    case top_CONNECTERROR:
    case top_CONNECTTIMEOUT:
        f.NewIconState = 0;
        f.VPN_Connect_State = 254;
        break;
    default:
        break;
    }
}

void ConnectionController::tellState()
{
    TForm_Main &f = *m_form;
    // Each new value is stored before it is sent, so a call that comes back in while the signal is
    // handled finds nothing left to tell.
    if (f.NewIconState != f.OldIconState) {
        f.OldIconState = f.NewIconState;
        emit f.trayIconImage(f.NewIconState);
    }
    if (f.VPN_Connect_State != f.Old_VPN_Connect_State) {
        f.Old_VPN_Connect_State = f.VPN_Connect_State;
        ConnectTrace(QStringLiteral("vpn_state ") + QString::number(f.VPN_Connect_State) +
                     QStringLiteral(" to the page"));
        f.SetVPN_State2Web();
    }
}

void ConnectionController::StateChanged()
{
    if (!m_form)
        return;
    TForm_Main &f = *m_form;
    const tOVPN &ovpn = m_link->ovpnStatus();
    // As the status tick decides it: the tunnel with the device routes is 4 (its text step),
    // then OpenVPN's state names the rest (its state step).
    if (ovpn.State_LastResp.contains(QLatin1String("CONNECTED,SUCCESS")) && f.RouteAdded) {
        f.NewIconState = 4;
        f.VPN_Connect_State = 4;
    }
    // Runs after the 4 is set so that OpenVPN's state has the last word: if the line still says
    // CONNECTED,SUCCESS but the state is top_AUTH_FAILED, the page gets 255.
    stateStep(ovpn.state);
    tellState();
}

void ConnectionController::StatusTick()
{
    TForm_Main &f = *m_form;
    tOVPN &ovpn = m_link->ovpnStatus();
    f.OpenVPNResponseStr.clear();

    const QString &line = ovpn.State_LastResp;
    QString response;
    const struct {
        const char *key;
        QString text;
    } responses[] = {{"RESOLVE", QStringLiteral("Resolve DNS for ") + displayName()},
                     {"WAIT", QStringLiteral("wait for Server")},
                     {"AUTH", QStringLiteral("Authentication")},
                     {"GET_CONFIG", QStringLiteral("Configuration")},
                     {"ASSIGN_IP", QStringLiteral("Assign IP")},
                     {"ADD_ROUTES", QStringLiteral("Add Routes")},
                     {"TCP_CONNECT", QStringLiteral("establish Network")},
                     {"EXITING", QStringLiteral("EXIT, Failure")},
                     {"CONNECTED,ERROR", QStringLiteral("Failed!")},
                     {"CONNECTING", QStringLiteral("in progress...")},
                     {"RECONNECTING", QStringLiteral("in progress...")}};
    // There is no break, so the last matching key wins. "RECONNECTING" also matches "CONNECTING",
    // and both give the same text. CONNECTED,SUCCESS matches no key, which leaves the response
    // empty.
    for (const auto &r : responses) {
        if (line.contains(QLatin1String(r.key))) {
            response = r.text;
            if (qstrcmp(r.key, "ASSIGN_IP") == 0)
                f.AssignedIP = GetAssignedIP();
        }
    }
    f.OpenVPNResponseStr = response;

    const QString port = portText();
    progressText = QStringLiteral("Connecting, ") + response;
    deviceText.clear();
    if (!line.contains(QLatin1String("CONNECTED,SUCCESS"))) {
        statusText = progressText + QStringLiteral("\r\nPort:") + port;
    } else if (f.RouteAdded) {
        deviceText = m_link->deviceIp() + QStringLiteral(" / ") + m_link->deviceNetwork();
        statusText =
            QStringLiteral("Connection established\r\nPort:") + port + QStringLiteral("\r\n") + deviceText;
        f.NewIconState = 4;
        f.VPN_Connect_State = 4;
    } else {
        statusText = QStringLiteral("Connection established\r\nPort:") + port;
    }

    QString &panel0 = f.StatusBarState.connectionText;
    stateStep(ovpn.state);
    switch (ovpn.state) {
    case top_NIL:
    case top_HOLD_RELEASE:
        f.Connected2VPN_V2 = f.connected = false;
        panel0 = QStringLiteral("not connected");
        f.starttimer = 0;
        // Moved forward at every idle tick, so the elapsed time counts from the last idle tick
        // before the connect.
        f.ConnectStartTime = QDateTime::currentDateTime();
        if (trayStatusVisible) {
            trayStatusVisible = false;
            emit trayStatusWindowVisible(false);
        }
        clearDeviceState();
        break;
    case top_AUTH_REQ:
        f.connected = false;
        ++f.starttimer;
        panel0 = progressText;
        break;
    case top_AUTH_FAILED:
    case top_HTTP_AUTH_FAILED:
        f.connected = false;
        f.starttimer = 0;
        panel0 = QStringLiteral("Authentification FAILED!");
        f.AssignedIP.clear();
        clearDeviceState();
        break;
    case top_CONNECTING:
        f.connected = false;
        ++f.starttimer;
        panel0 = progressText;
        // The signal goes out only on the change; trayStatusVisible remembers it until the idle
        // state hides the window.
        if (!GlobalSettings.dont_show_connectpanel && !trayStatusVisible) {
            trayStatusVisible = true;
            emit trayStatusWindowVisible(true);
        }
        break;
    case top_CONNECTED:
        f.connected = true;
        panel0 = QStringLiteral("Connection established");
        break;
    case top_CONNECTERROR:
    case top_CONNECTTIMEOUT:
        f.connected = false;
        f.starttimer = 0;
        panel0 = QStringLiteral("Connecting FAILED!");
        f.AssignedIP.clear();
        f.TimerOrvane.stop();
        f.RouteAdded = f.VCOMLanConnected = f.VUSBoverIPPresent = false;
        break;
    default:
        break;
    }

    // The page hears the state this tick arrived at now, not at the next tick.
    tellState();

    const bool open = ServerChoiceOpen(ovpn.state);
    // The first tick sends the value even when it equals the initial true, so the receivers get a
    // starting state.
    if (open != serverListEnabled || !f.StatusBarState.statusTickRan) {
        serverListEnabled = open;
        emit serverListEnabledChanged(open);
    }

    if (f.Connect2VPN || f.Connected2VPN_V2 || f.Connecting2VPN_V2) {
        // A clock set back gives 0 instead of a negative time. 3725 seconds become 1 hour, 3725 /
        // 60 % 60 = 2 minutes and 5 seconds, shown as "Time: 01.02.05".
        const qint64 seconds = qMax<qint64>(0, f.ConnectStartTime.secsTo(QDateTime::currentDateTime()));
        elapsedText = QStringLiteral("Time: %1.%2.%3")
                          .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                          .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
                          .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    } else {
        elapsedText.clear();
    }
    userText = QStringLiteral("User: ") + f.working_username;
    emit trayStatusTexts(elapsedText, userText, statusText);
    if (!deviceText.isEmpty())
        connectionLine = elapsedText + QStringLiteral(", ") + userText + QStringLiteral(", Port:") + port +
                         QStringLiteral(", ") + deviceText;
    else if (!elapsedText.isEmpty())
        connectionLine = elapsedText + QStringLiteral(", ") + userText + QStringLiteral(", Port:") + port;
    else
        connectionLine = userText + QStringLiteral(", Port:") + port;
    emit connectionLineChanged(connectionLine);

    // While a connect runs, its own result handling reads lasterror once the connector has
    // stopped OpenVPN (that stop waits and lets this tick run): clearing it here would turn a
    // refused password into a silent cancel.
    const bool connectRunning = f.Connect2Start || f.Connecting2VPN_V2;
    if (ovpn.lasterror != teop_NONE && !connectRunning) {
        // A connection reset is the one error handled here; others are just cleared. Version 2
        // only asks for the portal to be reloaded, while version 1 tells the user and clears
        // Connect2VPN, which ConnectionRequests answers with a disconnect.
        if (ovpn.lasterror == teop_CONN_RESET) {
            if (GlobalSettings.version == QLatin1String("2")) {
                f.ReloadPortalFlag = true;
            } else {
                f.ErrorMessages(
                    QStringLiteral("The connection to the ") + displayName() +
                    QStringLiteral(" server has been interrupted.\r\nPlease try to reconnect in 1 minute!"));
                f.Connect2VPN = false;
            }
        }
        ovpn.lasterror = teop_NONE;
    }
    RefreshPanelInformation();
}

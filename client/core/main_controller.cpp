/*
 * Runs the client from start to close on single-shot timers and browser signals. FormCreate loads
 * the settings and ends in Initialise, FormShow starts the timers, and TimerStartTimer does the
 * server test and the service checks. After that the status and state machine ticks carry the
 * work, reaching the VPN and the devices through ControllerPeers and the window through signals.
 * Closeinprogress is shared by the handlers: once it is set they no longer re-arm. Closing takes
 * two rounds, because the window may go only after the browser has reported its own end.
 */
#include "client/core/main_controller.h"

#include "client/core/parameters.h"
#include "common/log_file.h"
#include "common/service_manager.h"
#include "common/text_helpers.h"
#include "platform/folders/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

TForm_Main *Form_Main = nullptr;

QString NoServerSetUpMessage(const QString &applicationName)
{
    return QStringLiteral("No ") + applicationName +
           QStringLiteral(
               " server is set up yet.\r\nPlease open Settings and enter the server you were given.");
}

// The default makes no test: it reports success with the configured port, so SystemStartup writes
// back the value it already had.
bool ControllerPeers::TestServerConnection(int &portIndex)
{
    portIndex = GlobalSettings.port;
    return true;
}

bool ControllerPeers::ServiceRunning(const QString &serviceName)
{
    return WinServiceRunning(QString(), serviceName);
}

bool ControllerPeers::TunnelAdapterPresent()
{
    // OpenVPN creates its TAP device when it connects; what must exist beforehand is the driver.
    return QFile::exists(QStringLiteral("/dev/net/tun"));
}

TForm_Main::TForm_Main(Browser *browser, ControllerPeers *peers, const QString &programDirectory,
                       QObject *parent)
    : QObject(parent)
    , m_browser(browser)
    , m_peers(peers)
    , m_programDirectory(programDirectory)
{
    const struct {
        QTimer *timer;
        int interval;
    } timers[] = {{&TimerStart, 500},
                  {&TimerInitChromium, 300},
                  {&TimerStatus, 1000},
                  {&TimerConnectStateMachine, 1000},
                  {&TimerOrvane, 2000},
                  {&TimerGetSetOrvaneInfo, 2000},
                  {&Timerout, 3000},
                  // The page's connect command only hands the connect over to the main loop,
                  // out of the browser's event: nothing the connect reads is still to come
                  // then (a password the page hands over with it is read when OpenVPN asks).
                  {&TimerConnect2VPN_V2, 0},
                  {&TimerDisConnect2VPN_V2, 100},
                  {&TimerConnectUoIP, 1000},
                  {&TimerDisConnectUoIP, 1000},
                  {&TimerDisConnectAllUoIP, 500},
                  {&TimerConnectVCOMLan, 1000},
                  {&TimerDisConnectVCOMLan, 1000}};
    // Every timer runs one interval at a time: the periodic ones re-arm themselves at the end of
    // their handler unless the close sequence runs, so none fires again inside its own wait.
    for (const auto &t : timers) {
        t.timer->setSingleShot(true);
        t.timer->setInterval(t.interval);
    }
    m_autoSubmit.setSingleShot(true);
    m_autoSubmit.setInterval(1000);

    connect(&TimerStart, &QTimer::timeout, this, &TForm_Main::TimerStartTimer);
    connect(&TimerInitChromium, &QTimer::timeout, this, &TForm_Main::TimerInitChromiumTimer);
    connect(&TimerStatus, &QTimer::timeout, this, &TForm_Main::TimerStatusTimer);
    connect(&TimerConnectStateMachine, &QTimer::timeout, this, &TForm_Main::TimerConnectStateMachineTimer);
    connect(&Timerout, &QTimer::timeout, this, &TForm_Main::TimeroutTimer);
    connect(&TimerOrvane, &QTimer::timeout, this, [this] { m_peers->InformationExchange(); });
    connect(&TimerGetSetOrvaneInfo, &QTimer::timeout, this, [this] { m_peers->InformationExchange(); });
    connect(&TimerConnect2VPN_V2, &QTimer::timeout, this, [this] { m_peers->Connect2VPN_V2(); });
    connect(&TimerDisConnect2VPN_V2, &QTimer::timeout, this, [this] { m_peers->DisConnect2VPN_V2(); });
    // Submits the login form one second after the timer is started. The browser can be gone or the
    // close begun by then, so both are checked when it fires.
    connect(&m_autoSubmit, &QTimer::timeout, this, [this] {
        if (m_browser->exists() && !Closeinprogress)
            m_browser->executeJavaScript(QStringLiteral("document.login.submit();"));
    });

    connect(m_browser, &Browser::loadStart, this, &TForm_Main::BrowserLoadStartEvent);
    connect(m_browser, &Browser::loadingStateChange, this, &TForm_Main::BrowserLoadingStateChange);
    connect(m_browser, &Browser::loadEnd, this, &TForm_Main::BrowserLoadEnd);
    connect(m_browser, &Browser::loadError, this, &TForm_Main::BrowserLoadError);
    connect(m_browser, &Browser::browserClosed, this, &TForm_Main::BrowserClosed);
}

TForm_Main::~TForm_Main()
{
    // Another instance may have taken the global pointer; only the one it points to may clear it.
    if (Form_Main == this)
        Form_Main = nullptr;
}

void TForm_Main::FormCreate(const QStringList &arguments)
{
    ProgramName = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    // Problems with the configuration are shown but do not end the start; the client goes on with
    // the settings it has.
    const QString registryError = LocateConfiguration();
    if (!registryError.isEmpty())
        ErrorMessages(registryError);
    ReadParameters();
    const QString settingsProblem = LastSettingsFileProblem();
    if (!settingsProblem.isEmpty())
        ErrorMessages(settingsProblem);

    // The downloads (device configurations from the portal, installers) and the log are the
    // technician's own: in his cache and state folders, never in a data directory that other
    // accounts share, where one of them could plant a file or a link under the expected name.
    CertDir = PrivateUserDirectory(UserFolder::Cache);
    if (CertDir.isEmpty() || UpdatesFolder().isEmpty())
        ErrorMessages(QStringLiteral("Failed to create Directory : ") +
                      PrivateUserDirectory(UserFolder::Cache) + QStringLiteral("/updates"));

    // Has to follow ReadParameters, which supplies the setting.
    LogSetEnabled(GlobalSettings.extended_logging);
    LogOpen(ClientLogPath());
    Initialise(arguments);
}

void TForm_Main::Initialise(const QStringList &arguments)
{
    FCanClose = FClosing = Closeinprogress = FlagAutoStart = false;
    // With this false, the next FormShow goes through the whole start sequence.
    SystemStarted = false;
    FlagConnectUoIP = FlagConnectVCOMLan = false;
    _displayErrorText.clear();
    if (CertDir.isEmpty())
        CertDir = GlobalSettings.ApplicationDataPath;

    const CommandLineOptions options = ParseCommandLine(arguments);
    PRGCMD_StartSilent = options.PRGCMD_StartSilent;
    PRGCMD_Connect = options.PRGCMD_Connect;
    PRGCMD_User = options.PRGCMD_User;
    PRGCMD_password = options.PRGCMD_password;
    PRGCMD_server = options.PRGCMD_server;
    PRGCMD_starttype = options.PRGCMD_starttype;

    ServiceName = GlobalSettings.ServiceName.isEmpty() ? ServiceNameDefault : GlobalSettings.ServiceName;

    // The command line wins over the settings, and each value falls back on its own: "u:anna"
    // without a password is used together with the stored password.
    working_username = PRGCMD_User.isEmpty() ? GlobalSettings.login_username : PRGCMD_User;
    working_password = PRGCMD_password.isEmpty() ? GlobalSettings.login_password : PRGCMD_password;
    working_proxy_username = GlobalSettings.proxy_username;
    working_proxy_password = GlobalSettings.proxy_password;

    SetCBXWithServerlist();
    Old_VPN_Connect_State = 0;
    StatusBarState.applicationName = GlobalSettings.ApplicationName;
    StatusBarState.vcom1Name = GlobalSettings.VCOM1.com;
    StatusBarState.vcom2Name = GlobalSettings.VCOM2.com;
    StatusBarState.vcom2Present = GlobalSettings.VCOM2.present;
}

void TForm_Main::FormShow()
{
    // Input stays blocked until the start timer has run; a later show leaves the window usable.
    if (!m_startTimerRan)
        emit mainWindowEnabled(false);
    if (PRGCMD_StartSilent) {
        emit closeSplash();
        emit minimiseWindow();
    }
    // Done once per Initialise: a later show starts no timers again. The adapter check below
    // stands outside and is repeated at each show.
    if (!SystemStarted) {
        NewIconState = OldIconState = 0;
        emit trayIconImage(0);
        // If the browser cannot be created yet, TimerInitChromiumTimer tries again every 300 ms
        // until it succeeds or the close begins.
        if (!m_browser->create())
            TimerInitChromium.start();
        TimerStart.start();
        SystemStarted = true;
        if (!Closeinprogress)
            TimerConnectStateMachine.start();
    }
    if (!m_peers->TunnelAdapterPresent())
        ErrorMessages(
            QStringLiteral("No VPN Network Adapter was found on your computer. Typically there should be a "
                           "Network Adapter called \"") +
            m_peers->TunnelAdapterName() +
            QStringLiteral("\" showing in your Networksettings. Please reinstall this software!"));
}

void TForm_Main::TimerStartTimer()
{
    TimerStart.stop();
    // The start-up test goes to the server the client starts with, not to whatever server the
    // settings file kept from before: the selected entry's settings are in place before it.
    SetGlobalFromSelectedServer();
    SystemStartup();
    SetSelectedServerIndex();
    if (!PRGCMD_StartSilent)
        emit closeSplash();
    // Set only after SystemStartup, which handles events on its way: a FormShow arriving during it
    // still finds false and keeps the input blocked.
    m_startTimerRan = true;
    emit mainWindowEnabled(true);
    // Comes after SystemStartup because that calls VCOMLanSettings; SettingsDialogApplied keeps
    // the same order of settings first, then opening the port.
    m_peers->OpenVCOM_Port();
}

void TForm_Main::TimerInitChromiumTimer()
{
    TimerInitChromium.stop();
    if (!m_browser->create() && !Closeinprogress)
        TimerInitChromium.start();
}

// Puts the session state back to its beginning, tests the server, then checks the two services the
// client depends on. It expects the selected server's values in GlobalSettings, which
// TimerStartTimer puts there just before.
void TForm_Main::SystemStartup()
{
    TimerOrvane.stop();
    StatusMessageTestServerConnection.clear();
    RouteAdded = VCOMLanConnected = VUSBoverIPPresent = VPNNetworkRouteAdded = VLanseekactive = false;
    ReloadRetryCnt = 0;
    VLanseekState = 0;
    m_peers->ResetInfoOrvane();

    emit informationText(QStringLiteral("The ") + GlobalSettings.ApplicationName +
                         QStringLiteral(" Service is starting..."));
    // Lets the window paint the text before the server test holds up the main loop. Other waiting
    // events are handled here as well.
    QCoreApplication::processEvents();

    if (IsPlaceholderServer(GlobalSettings.vpnServerDNSIP)) {
        // Nothing to test yet: a name nobody chose would only be reported as a DNS fault.
        ErrorMessages(NoServerSetUpMessage(GlobalSettings.ApplicationName));
    } else if (!GlobalSettings.dont_portcheck) {
        // The test works on a copy, so a failed one leaves the configured port alone. If 1194 is
        // set and the test succeeds with 443, then 443 is used from here on.
        int portIndex = GlobalSettings.port;
        if (m_peers->TestServerConnection(portIndex)) {
            StatusMessageTestServerConnection.clear();
            GlobalSettings.port = portIndex;
        }
    }
    emit informationText(QString());
    TimerStatus.start();

    const QString notRunning =
        QStringLiteral(" service ist not running.\r\nPlease restart that service or reboot your computer!");
    if (m_peers->ServiceRunning(ServiceName)) {
        m_peers->ConnectServiceInterface();
    } else {
        ErrorMessages(QStringLiteral("The ") + GlobalSettings.ApplicationName + notRunning);
        // Asks for the close but does not leave the method: the launcher is still checked, so one
        // start can show both messages.
        emit closeMainWindow();
    }
    const QString launcher = OpenVPNServicePrefix + GlobalSettings.ApplicationName;
    if (!m_peers->ServiceRunning(launcher)) {
        ErrorMessages(QStringLiteral("The ") + launcher + notRunning);
        emit closeMainWindow();
    }

    m_peers->StopOpenVPNService();
    m_peers->VCOMLanSettings();
    if (GlobalSettings.OverrideIEProxy)
        SetInternetProxyOffOn(false);
}

// Returns to the state before a connection without leaving the program. Unlike SystemStartup it
// makes no server test, shows no message for a stopped service and leaves TimerOrvane stopped.
void TForm_Main::SystemReset()
{
    TimerStart.stop();
    TimerStatus.stop();
    TimerOrvane.stop();
    RouteAdded = VCOMLanConnected = VUSBoverIPPresent = false;
    ReloadRetryCnt = 0;

    emit hideProgressWindow();
    emit browserPageEnabled(true);
    VPNNetworkRouteAdded = VLanseekactive = false;
    VLanseekState = 0;
    m_peers->ResetInfoOrvane();
    emit showBrowserPage();

    emit informationText(QStringLiteral("The ") + GlobalSettings.ApplicationName +
                         QStringLiteral(" Service is reseting..."));
    QCoreApplication::processEvents();

    // The old link to the service is dropped first, so the reset begins with a new one. If the
    // service is not running, the client stays without a link and the next status tick shows that
    // in the bar.
    m_peers->DisconnectServiceInterface();
    if (m_peers->ServiceRunning(ServiceName))
        m_peers->ConnectServiceInterface();
    if (!Closeinprogress)
        TimerStatus.start();
}

// Until a message display is set, the text goes to stderr, so problems in the early start are not
// lost. The second argument separates errors (0) from warnings (1); the result is true in either
// case.
bool TForm_Main::ErrorMessages(const QString &text)
{
    if (m_messages)
        m_messages->show_message(text, 0);
    else
        std::fprintf(stderr, "%s\n", qPrintable(text));
    return true;
}

bool TForm_Main::WarningMessages(const QString &text)
{
    if (m_messages)
        m_messages->show_message(text, 1);
    else
        std::fprintf(stderr, "%s\n", qPrintable(text));
    return true;
}

void TForm_Main::TimerStatusTimer()
{
    TimerStatus.stop();
    // The bar runs while a page loads or a version-1 connect runs, one step a tick, 1 to 10.
    if (BrowserLoadStart || Connect2Start)
        ProgressPosition = ProgressPosition >= ProgressMaximum ? 1 : ProgressPosition + 1;
    else
        ProgressPosition = 0;
    StatusBarState.serviceRunning = m_peers->ServiceRunning(ServiceName);
    feedDeviceServices();
    m_peers->StatusTick();
    // Set after feedDeviceServices, which uses it to recognise the first tick.
    StatusBarState.statusTickRan = true;
    emit statusChanged();
    if (!Closeinprogress)
        TimerStatus.start();
}

void TForm_Main::feedDeviceServices()
{
    StatusBarInputs &in = StatusBarState;
    in.lanseekEnabled = m_peers->LanseekEnabled();
    in.usbServiceRunning = m_peers->USBoverIPServiceRunning();
    const bool usbConnected = m_peers->USBDeviceConnected();
    // Compared before the new value is stored. On the first tick there is no earlier state, so a
    // device already connected is not a change; if it goes from absent to connected later, that
    // tick informs the page. TakeUSBStateChange stands first in the condition below so that it is
    // called at each tick, whatever usbChanged says.
    const bool usbChanged = in.statusTickRan && usbConnected != in.usbDeviceConnected;
    in.usbDeviceConnected = usbConnected;
    in.port1Connected = m_peers->SerialPortConnected(1);
    in.port1Indicator = m_peers->SerialPortIndicator(1);
    in.port2Connected = m_peers->SerialPortConnected(2);
    in.port2Indicator = m_peers->SerialPortIndicator(2);
    // The page shows the USB devices too: it hears of a change at once.
    if (m_peers->TakeUSBStateChange() || usbChanged)
        m_peers->SetUSB_State2Web();
}

void TForm_Main::TimerConnectStateMachineTimer()
{
    TimerConnectStateMachine.stop();
    DeferredPageActions();
    m_peers->ConnectionRequests();
    // Read after both calls, so a close that began during them keeps the timer stopped.
    if (!Closeinprogress)
        TimerConnectStateMachine.start();
}

void TForm_Main::TimeroutTimer()
{
    Timerout.stop();
    // One flag serves all waits: whoever starts Timerout has to clear it first, or the wait ends
    // at once.
    TimedOut = true;
}

// Waits without blocking the program: a nested event loop runs while the condition is polled every
// 10 ms. It has no limit of its own, so the caller must have started Timerout, or a condition that
// never comes true keeps it here for good. Handlers run during the wait and can change the state
// the caller relies on.
void TForm_Main::waitUntil(const std::function<bool()> &done)
{
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || TimedOut)
            loop.quit();
    });
    poll.start();
    // Checked once before the loop, so a condition already met costs no wait.
    if (!done() && !TimedOut)
        loop.exec();
}

// The first call does the whole shutdown but normally answers false, since the browser is still
// open. When BrowserClosed has set FCanClose and asked for the close again, the second call
// returns true at the Closeinprogress check without repeating anything.
bool TForm_Main::FormCloseQuery()
{
    const bool canClose = FCanClose;
    if (Closeinprogress)
        return canClose;
    // Refused before anything is changed, so the client goes on working as before.
    if (VPN_Connect_State == 4) {
        WarningMessages(
            QStringLiteral("You are still connected to a device. Please disconnect from the device before "
                           "you can close the program."));
        return false;
    }
    // Set ahead of the shutdown steps, so a second close request during the waits returns at once
    // and no tick handler re-arms its timer.
    Closeinprogress = true;
    emit busyCursor(true);
    TimerOrvane.stop();
    TimerConnectStateMachine.stop();
    TimerStatus.stop();

    m_peers->StopVCOMLan();
    m_peers->CleanUpVCOMPorts();
    emit hideProgressWindow();
    m_peers->DeleteRoutes();
    m_peers->DisconnectOpenVPN();
    Delay(1000);

    if (GlobalSettings.version == QLatin1String("2") && LoggedIn) {
        m_peers->CancelConnectionAttempt();
        LoadPortalReload();
        // Both waits below share these 3 seconds. The first waits for the reload to begin, since
        // without it the second could find the page not loading yet and finish too early. If
        // loading starts after 200 ms, 2800 ms remain for it to end; after a time-out the second
        // wait returns immediately.
        TimedOut = false;
        Timerout.setInterval(3000);
        Timerout.start();
        if (m_browser->exists()) {
            waitUntil([this] { return m_browser->isLoading(); });
            waitUntil([this] { return !m_browser->isLoading(); });
        }
        Timerout.stop();
    }

    LogClose();
    emit busyCursor(false);
    m_peers->FreeRouteLists();
    if (!FClosing) {
        // Must be set before closeBrowser: BrowserClosed ignores the signal while this is false,
        // and the window would then never get its final close.
        FClosing = true;
        emit hideMainWindow();
        m_browser->closeBrowser();
    }
    return canClose;
}

void TForm_Main::BrowserClosed()
{
    // A browser that ends outside the close sequence does not close the program.
    if (!FClosing)
        return;
    FCanClose = true;
    emit closeMainWindow();
}

void TForm_Main::Beende1Click()
{
    if (Closeinprogress)
        return;
    // In state 4 FormCloseQuery refuses the close and the client keeps running, so the serial
    // ports must stay as they are.
    if (VPN_Connect_State != 4)
        m_peers->CleanUpVCOMPorts();
    emit closeMainWindow();
}

void TForm_Main::ReloadPage()
{
    if (m_browser->exists())
        m_browser->reload();
}

StatusBarPanels TForm_Main::statusBarPanels() const
{
    // Works on a copy: the values kept in other members are filled in for this one build, and the
    // stored inputs stay untouched.
    StatusBarInputs in = StatusBarState;
    in.closing = Closeinprogress;
    in.lanseekState = VLanseekState;
    in.usbOverIpPresent = VUSBoverIPPresent;
    return BuildStatusBar(in);
}

// The server list is rebuilt before the selection is set, as the selection refers to its entries.
// The serial ports are opened again only when their settings changed, so other changes do not
// disturb a port in use.
void TForm_Main::SettingsDialogApplied(bool serialPortSettingsChanged)
{
    BrowserProxyAuthCount = 0;
    SetCBXWithServerlist();
    SetSelectedServerIndex();
    if (serialPortSettingsChanged) {
        m_peers->VCOMLanSettings();
        m_peers->OpenVCOM_Port();
    }
}

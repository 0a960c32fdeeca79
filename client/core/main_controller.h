// TForm_Main: the client's controller. It owns the start-up and close sequences, the timers
// that drive everything, the run-time state other parts read and write, and which page the
// browser shows. It has no widgets: the main window listens to its signals and calls its
// handlers, so the whole controller runs under QCoreApplication.
#pragma once

#include "client/core/command_line.h"
#include "client/core/status_bar_model.h"
#include "client/portal/browser.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

// Program identity.
inline const QString VersionText = QStringLiteral("V3.9 R0.5");
inline const QString VersionNumber = QStringLiteral("3.9.5");
inline const QString UserAgentPrefix = QStringLiteral("Velmora/");
inline const QString EntryApplicationTitle = QStringLiteral("Velmora");

// What the start shows instead of testing the server while the client has none set up yet.
QString NoServerSetUpMessage(const QString &applicationName);

// The one message window: its text is replaced, type 0 shows the error picture, 1 the warning.
class MessageView
{
public:
    virtual ~MessageView() = default;
    virtual void show_message(const QString &text, int type) = 0;
};

// What the controller asks of the connection, service and device parts. The defaults do what a
// client without those parts can do; the parts override them as they arrive, tests record them.
class ControllerPeers
{
public:
    virtual ~ControllerPeers() = default;
    // Server reachability; on success the port index found (kept in GlobalSettings.port).
    virtual bool TestServerConnection(int &portIndex);
    virtual bool ServiceRunning(const QString &serviceName);
    virtual void ConnectServiceInterface() {}
    virtual void DisconnectServiceInterface() {}
    virtual void StopOpenVPNService() {}
    virtual void VCOMLanSettings() {}
    virtual void OpenVCOM_Port() {}
    virtual void ResetInfoOrvane() {}
    // The close sequence's tear-down: serial ports, routes, OpenVPN.
    virtual void StopVCOMLan() {}
    virtual void CleanUpVCOMPorts() {}
    virtual void DeleteRoutes() {}
    virtual void DisconnectOpenVPN() {}
    virtual void CancelConnectionAttempt() {}
    virtual void FreeRouteLists() {}
    // Whether the PC can create the tunnel's TAP device, and the name the message gives it.
    virtual bool TunnelAdapterPresent();
    virtual QString TunnelAdapterName() const { return QStringLiteral("TUN/TAP device /dev/net/tun"); }
    // The periodic work of the connection state machine.
    virtual void StatusTick() {}
    virtual void ConnectionRequests() {}
    virtual void InformationExchange() {}
    virtual void Connect2VPN_V2() {}
    virtual void DisConnect2VPN_V2() {}
    // The USB states told to the page after every load end.
    virtual void SetUSB_State2Web() {}

    // The device services' state the status tick shows in the status bar, and their stops. The
    // Layer-2 bridge belongs to the information exchange; remote USB and the serial ports answer
    // through these defaults until their modules override them.
    virtual bool LanseekEnabled() { return false; } // the session information enables the bridge
    // Sends the bridge's stop to the service and clears the session's l2overl3_enabled.
    virtual void StopLanseek() {}
    virtual bool USBoverIPServiceRunning() { return true; }
    virtual bool USBDeviceConnected() { return false; }
    virtual void StopUSBoverIP() {}
    // True once after the USB device list changed while a device is connected (the page is told).
    virtual bool TakeUSBStateChange() { return false; }
    // port is 1 or 2: the TCP connection to the device's serial server, and the port's use
    // indicator in the serial window.
    virtual bool SerialPortConnected(int port)
    {
        Q_UNUSED(port)
        return false;
    }
    virtual PanelColor SerialPortIndicator(int port)
    {
        Q_UNUSED(port)
        return PanelColor::ButtonFace;
    }
};

class TForm_Main : public QObject
{
    Q_OBJECT
public:
    // programDirectory holds localsites/ and images/.
    TForm_Main(Browser *browser, ControllerPeers *peers, const QString &programDirectory,
               QObject *parent = nullptr);
    ~TForm_Main() override;

    void setMessageView(MessageView *view) { m_messages = view; }
    // The automatic login's submit follows the filled form after this delay (1000 ms); tests
    // shorten it. Pending while the submit is scheduled.
    void setAutoSubmitDelayMs(int ms) { m_autoSubmit.setInterval(ms); }
    bool autoSubmitPending() const { return m_autoSubmit.isActive(); }
    Browser *browser() const { return m_browser; }
    QString programDirectory() const { return m_programDirectory; }

    // Window creation: locate and read the settings, open the log, then Initialise.
    void FormCreate(const QStringList &arguments);
    // The part of the creation that works on settings already in memory.
    void Initialise(const QStringList &arguments);
    void FormShow();
    // The close query: true when the window may close now.
    bool FormCloseQuery();

    void SystemStartup();
    void SystemReset();
    bool ErrorMessages(const QString &text);
    bool WarningMessages(const QString &text);

    // Top-bar and key handlers.
    void Beende1Click();
    void ReloadPage(); // F5

    // Server list (the window's drop-down list mirrors serverListNames()).
    void SetCBXWithServerlist();
    int GetSelectedServerIndex() const;
    void SetSelectedServerIndex();
    void Cbx_ServerlistChange(int listIndex); // the user picked an entry
    void SetGlobalFromSelectedServer();
    QStringList serverListNames() const { return m_serverListNames; }
    int serverListIndex() const { return m_serverListIndex; }

    // Page loaders.
    void LoadPortal();
    void LoadPortalReload();
    void LoadV2Errorpage();
    void LoadV2ErrorProxypage();
    void LoadV2CertErrorpage();
    void Login2PortalLocal();
    void SetUserPasswdField();
    void SetVPN_State2Web();
    void SetEnvironment(const QString &name, const QString &value);

    // Proxy settings.
    void SetWebProxy();
    bool SetInternetProxyOffOn(bool onoff);

    // After the settings dialog closed with OK: the browser's proxy-authentication retries start
    // again, the server selection is refilled and selected again, and when the settings of the
    // local serial ports changed, the peers' VCOMLanSettings and OpenVCOM_Port make them anew.
    void SettingsDialogApplied(bool serialPortSettingsChanged);

    StatusBarPanels statusBarPanels() const;

    // Run-time state.
    QString _displayErrorText;
    bool FCanClose = false;
    bool FClosing = false;
    bool connected = false;
    bool FlagAutoStart = false;
    int starttimer = 0;
    QString AssignedIP;
    int OldIconState = 0, NewIconState = 0;
    bool SystemStarted = false;
    QDateTime ConnectStartTime;
    bool TestTCPConnected = false, TimedOut = false;
    bool RouteAdded = false, VPNNetworkRouteAdded = false;
    bool VCOMLanConnected = false;
    bool VUSBoverIPPresent = false;
    bool VLanseekactive = false;
    QString RouteVPNNetDelete, RouteVPNNetAdd;
    int OrvaneConnectErrorCount = 0;
    bool PRGCMD_StartSilent = false, PRGCMD_Connect = false;
    QString PRGCMD_User, PRGCMD_password, PRGCMD_server;
    Tprgstarttype PRGCMD_starttype = Tpst_NONE;
    bool Connect2Start = false;
    bool BrowserLoadStart = false;
    bool LoadStartPage = false;
    bool Connect2VPN = false, FlagConnect2VPN = false;
    bool Connecting2VPN_V2 = false, Connected2VPN_V2 = false, DisConnect2VPN_V2 = false;
    QString StatusMessageTestServerConnection, StatusMessageConnecting;
    int ReloadRetryCnt = 0;
    bool ReloadFlag = false, ReloadPortalFlag = false, LoadV2ErrorPageFlag = false,
         LoadV2ErrorProxyPageFlag = false, LoadV2CertErrorPageFlag = false;
    QString working_username, working_password, working_proxy_username, working_proxy_password;
    QString OpenVPNResponseStr;
    QString localSiteLoginURL;
    bool FlagTransferToUnit = false, FlagOpenTransferToUnit = false;
    QString UnitConfig_Serialnumber, UnitConifg_Devicetype, UnitConfig_Name;
    bool UnitConfig_Conftooloff = false;
    bool Closeinprogress = false;
    bool PollOrvaneInfo = false;
    int BrowserProxyAuthCount = 0;
    int VPN_Connect_State = 0, Old_VPN_Connect_State = 0;
    bool LoggedIn = false;
    QString VUSBoverIP_TMP_IP, VUSBoverIP_TMP_PORT;
    QString VRS_COM_TMP_ACTIVE, VRS_COM_TMP_LAN_IP;
    int VSERVICES_CONNECT = 0;
    int VLanseekState = 0;
    bool FlagConnectUoIP = false, FlagConnectVCOMLan = false;
    QString CertDir;
    QString ServiceName;            // the privileged service's name
    StatusBarInputs StatusBarState; // filled by the status tick
    // PBarBrowser (0 to ProgressMaximum): stepped by the status tick only.
    static constexpr int ProgressMaximum = 10;
    int ProgressPosition = 0;

    // The timers, all created disabled.
    QTimer TimerStart, TimerInitChromium, TimerStatus, TimerConnectStateMachine, TimerOrvane,
        TimerGetSetOrvaneInfo, Timerout, TimerConnect2VPN_V2, TimerDisConnect2VPN_V2, TimerConnectUoIP,
        TimerDisConnectUoIP, TimerDisConnectAllUoIP, TimerConnectVCOMLan, TimerDisConnectVCOMLan;

signals:
    void informationText(const QString &text); // PnlInformation
    void serverListFilled(const QStringList &names);
    void serverListSelected(int listIndex);
    void secureImages(bool secureVisible, bool unsecureVisible);
    void showBrowserPage();
    void browserPageEnabled(bool enabled);
    void mainWindowEnabled(bool enabled);
    void minimiseWindow();
    void closeSplash();
    void hideProgressWindow();
    void hideMainWindow();
    void closeMainWindow(); // a close request; the window runs FormCloseQuery
    void busyCursor(bool busy);
    void trayIconImage(int image);
    void statusChanged();

public:
    // Timer handlers; each first stops its own timer.
    void TimerStartTimer();
    void TimerInitChromiumTimer();
    void TimerStatusTimer();
    void TimerConnectStateMachineTimer();
    void TimeroutTimer();

private:
    void DeferredPageActions();
    // The status bar's inputs from the device services (bridge, remote USB, serial ports).
    void feedDeviceServices();
    // Browser events.
    void BrowserLoadStartEvent(const QString &url);
    void BrowserLoadingStateChange(bool isLoading, const QString &url);
    void BrowserLoadEnd(int httpStatus, const QString &url);
    void BrowserLoadError(int errorCode, const QString &errorText, const QString &url);
    void BrowserClosed();

    void loadPage(const QUrl &url, bool startPage);
    const struct tServer *selectedServer() const;
    QString selectionKey() const;
    // Processes events until done() or TimedOut.
    void waitUntil(const std::function<bool()> &done);

    Browser *m_browser;
    ControllerPeers *m_peers;
    MessageView *m_messages = nullptr;
    QString m_programDirectory;
    QStringList m_serverListNames;
    int m_serverListIndex = -1;
    bool m_startTimerRan = false;
    QTimer m_autoSubmit; // the automatic login's submit, 1 s after the form is filled
};

// The one controller of the running program (set by the program entry).
extern TForm_Main *Form_Main;

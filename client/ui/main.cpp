// Entry of the windowed client: browser engine set-up, the single-instance guard, the modules
// created once in their order, the splash, and the event loop until the main window has closed.
#include "client/connection/connection_controller.h"
#include "client/connection/connector_console.h"
#include "client/connection/connector_link.h"
#include "client/core/command_line.h"
#include "client/core/main_controller.h"
#include "client/core/parameters.h"
#include "client/core/single_instance.h"
#include "client/ui/bridge_windows.h"
#include "client/ui/connector_window.h"
#include "client/ui/device_config_wiring.h"
#include "client/ui/display.h"
#include "client/ui/info_window.h"
#include "client/ui/information_menu.h"
#include "client/ui/main_window.h"
#include "client/ui/message_window.h"
#include "client/ui/netinfo_window.h"
#include "client/ui/progress_window.h"
#include "client/ui/session_end.h"
#include "client/ui/settings_window.h"
#include "client/ui/splash_window.h"
#include "client/ui/tray_window.h"
#include "client/ui/update_windows.h"
#include "client/ui/usb_window.h"
#include "client/ui/vcom_status_window.h"
#include "client/ui/web_engine_browser.h"
#include "client/update/software_update.h"
#include "client/usb/usb_glue.h"
#include "client/vcom/vcom_controller.h"
#include "client/vpn/orvane_exchange.h"
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"
#include "client/vpn/server_reachability.h"
#include "common/log_file.h"
#include "platform/folders/folders.h"
#include "velmora_version.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWebEngineProfile>

#include <cstdio>
#include <unistd.h>

namespace {

const char *const HelpText = "Usage: velmora [s] [c] [u:USER] [p:PASSWORD] [l:SERVER] [d:PORT]\n"
                             "Velmora remote-maintenance client.\n\n"
                             "  s           start minimised, without the splash and the progress window\n"
                             "  c           connect automatically after the login\n"
                             "  u:USER      portal user name (keeps the case as typed)\n"
                             "  p:PASSWORD  portal password\n"
                             "  l:SERVER    name of the server entry to select\n"
                             "  d:PORT      browser remote-debugging port on 127.0.0.1 (0: off)\n"
                             "  --help      show this text\n"
                             "  --version   show the version\n";

// Flags for the browser engine, appended to whatever the environment already asks for. The
// engine talks to the portal only: no background services, updates, sync or crash reports.
void SetUpBrowserEngine(int remoteDebuggingPort)
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const QByteArray ours = "--disable-gpu --disable-background-networking --disable-component-update "
                            "--no-first-run --disable-sync --disable-breakpad --disable-domain-reliability "
                            "--no-pings --dns-prefetch-disable";
    flags = flags.trimmed().isEmpty() ? ours : flags.trimmed() + ' ' + ours;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    if (remoteDebuggingPort > 0)
        qputenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + QByteArray::number(remoteDebuggingPort));
    // The engine's sandbox cannot run as root (the lab and CI run the client as root).
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

// Messages raised before the message window exists.
class PlainMessageBox : public MessageView
{
public:
    void show_message(const QString &text, int type) override
    {
        std::fprintf(stderr, "%s\n", qPrintable(text));
        if (InteractiveDisplay())
            type == 0 ? QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), text)
                      : QMessageBox::warning(nullptr, QApplication::applicationDisplayName(), text);
    }
};

// The connection's parts that report to the controller: the port test's texts, OpenVPN's state
// and the device routes, and the information exchange, which runs on the controller's own
// exchange timers.
void WireConnection(TForm_Main &controller, ConnectionController &connection, TForm_ovpn_connector &connector,
                    ServerReachability &reachability, ConnectorLink &link, OrvaneExchange &exchange)
{
    link.setSharedTimeout(&controller.Timerout);
    // The page hears OpenVPN's state and the device routes as they change.
    QObject::connect(&connector, &TForm_ovpn_connector::ovpnStateChanged, &connection,
                     &ConnectionController::StateChanged);
    QObject::connect(&exchange, &OrvaneExchange::routesChanged, &connection,
                     &ConnectionController::StateChanged);
    link.proxyCredentials = [&controller] {
        return qMakePair(controller.working_proxy_username, controller.working_proxy_password);
    };
    QObject::connect(&reachability, &ServerReachability::errorMessage, &controller,
                     &TForm_Main::ErrorMessages);
    QObject::connect(&reachability, &ServerReachability::statusMessage, &controller,
                     [&controller](const QString &t) {
                         controller.StatusMessageTestServerConnection = t;
                         emit controller.informationText(t);
                     });
    link.setInformationExchange(ProgramExchangeHooks(connector, exchange));
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        std::fputs(HelpText, stdout);
        return 0;
    }
    if (arguments.contains(QStringLiteral("--version"))) {
        std::printf("velmora %s (%s, build %s)\n", qPrintable(VersionNumber), qPrintable(VersionText),
                    VELMORA_VERSION);
        return 0;
    }

    SetUpBrowserEngine(RemoteDebuggingPort(arguments));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationDisplayName(EntryApplicationTitle);
    QApplication::setApplicationVersion(VersionNumber);
    QApplication::setQuitOnLastWindowClosed(false);
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(UserAgentPrefix + VersionNumber);

    SingleInstanceGuard guard(ClientInstanceLockFile());
    if (!guard.acquired()) {
        const QString title = EntryApplicationTitle;
        const QString text = title + QStringLiteral(" is currently running. Check your Taskbar for the ") +
                             title + QStringLiteral(" icon");
        std::fprintf(stderr, "%s\n", qPrintable(text));
        if (InteractiveDisplay())
            QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
        return 1;
    }

    const QString programDirectory = ProgramDirectory();
    const QString imagesDirectory = programDirectory + QStringLiteral("/images");
    PlainMessageBox plainMessages;

    // The modules, each once, in their order. The connection controller is the controller's
    // peer: through it the controller drives the OpenVPN connector and the service client.
    TForm_ovpn_connector connector;
    ServerReachability reachability;
    ConnectorLink link(&connector, &reachability);
    ConnectionController connection(&link);
    MainWindow window(imagesDirectory);
    WebEngineBrowser browser(window.browserHost());
    TForm_Main controller(&browser, &connection, programDirectory);
    Form_Main = &controller;
    connection.attach(&controller);
    // Remote USB: the manager on the service's usbip commands, its glue on the controller's timers.
    TcpUsbServiceChannel usbChannel;
    UsbIpLibrary usbLibrary(&usbChannel);
    TForm_USBoverIP usbOverIp(usbLibrary);
    UsbOverIpGlue usbGlue(controller, usbOverIp);
    UsbControllerPeers usbPeers(usbGlue);
    connection.setUsbPeers(&usbPeers);
    // The remote serial ports: their module and the controller's part of them.
    TForm_VCOM vcom;
    VcomController vcomController(controller, vcom);
    connection.setSerialPorts(&vcomController);
    vcom.errorMessage = [&controller](const QString &text) {
        LogAdd(QStringLiteral("VCOM: Message: ") + text);
        controller.ErrorMessages(text);
    };
    vcom.askYesNo = [&window](const QString &question) {
        LogAdd(QStringLiteral("VCOM: Question: ") + question);
        // Nobody could answer on a display without a person: the port is not taken over.
        if (!InteractiveDisplay())
            return false;
        return QMessageBox::warning(&window, QApplication::applicationDisplayName(), question,
                                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    // A pass of the information exchange starts and stops both device-side modules.
    CombinedDeviceServices deviceServices(vcomController, usbGlue);
    OrvaneExchange exchange(controller, connector, &deviceServices);
    WireConnection(controller, connection, connector, reachability, link, exchange);
    // The page bridge and the certificate trust answer the browser's questions.
    DeviceConfigBridgePeers bridgePeers(connection);
    BridgeWindows bridgeWindows(&window);
    PageBridge bridge(controller, bridgePeers, &bridgeWindows);
    CertificateTrust trust(controller, &bridgeWindows);
    bridge.setCertificateTrust(&trust);
    browser.setHandler(&bridge);
    bridgeWindows.attachTrustImage(window.unsecureImage(), &trust);
    controller.setMessageView(&plainMessages);
    controller.FormCreate(arguments);
    QApplication::setApplicationDisplayName(ProgramName);
    window.attach(&controller);
    // Parentless: the main window is disabled until the start timer has run, and a child window
    // of a disabled window could not be answered.
    TForm_Message messageWindow;
    controller.setMessageView(&messageWindow);
    usbOverIp.errorMessage = [&controller](const QString &text) { controller.ErrorMessages(text); };
    usbOverIp.FormCreate();
    UsbOverIpWindow usbWindow(usbGlue);
    usbWindow.message = usbOverIp.errorMessage;
    QObject::connect(&window, &MainWindow::usbWindowRequested, &usbWindow,
                     [&] { usbWindow.showCentredOn(&window); });
    TForm_Tray trayWindow(GlobalSettings.ApplicationColor);
    trayWindow.placeNextToTaskbar();
    QObject::connect(&connection, &ConnectionController::trayStatusWindowVisible, &trayWindow,
                     &QWidget::setVisible);
    QObject::connect(&connection, &ConnectionController::trayStatusTexts, &trayWindow, &TForm_Tray::SetText);
    QObject::connect(&connection, &ConnectionController::connectionLineChanged, &window,
                     &MainWindow::setConnectionLine);
    QObject::connect(&connection, &ConnectionController::serverListEnabledChanged, &window,
                     &MainWindow::setServerChoiceEnabled);
    VcomStatusWindow vcomWindow(&vcom, &window);
    QObject::connect(&window, &MainWindow::serialWindowRequested, &vcomWindow,
                     [&] { vcomWindow.showCentredOn(&window); });
    NetinfoWindow netinfoWindow;
    QObject::connect(&window, &MainWindow::networkInformationRequested, &netinfoWindow,
                     &NetinfoWindow::showAndRaise);
    TFormProgress progress(imagesDirectory);
    QObject::connect(&progress, &TFormProgress::cancelRequested, &connection,
                     &ConnectionController::BtnCancelClick);
    QObject::connect(&connection, &ConnectionController::showProgressWindow, &progress,
                     [&] { progress.showCentredOn(&window); });
    QObject::connect(&controller, &TForm_Main::hideProgressWindow, &progress, &QWidget::hide);
    QObject::connect(&controller, &TForm_Main::informationText, &progress, [&](const QString &text) {
        if (progress.isVisible())
            progress.setProgressText(text);
    });
    // The connector's diagnostic window collects its lines from the start; Ctrl+Alt+D shows it.
    ConnectorConsole connectorConsole(connector);
    ConnectorWindow connectorWindow(&connectorConsole);
    window.setConnectorWindow(&connectorWindow);
    // The local units: the scan and transfer dialog, from the page bridge and the main window.
    DeviceConfiguration deviceConfiguration(controller, browser, window);
    bridgePeers.setDialog(&deviceConfiguration.dialog);
    TForm_Splashscreen splash(imagesDirectory);
    QObject::connect(&controller, &TForm_Main::closeSplash, &splash, &QWidget::close);

    QObject::connect(&window, &MainWindow::settingsRequested, &controller,
                     [&] { Orvane1Click(controller, &window); });
    QObject::connect(&window, &MainWindow::infoRequested, &controller, [&] { Info1Click(&window); });
    QObject::connect(&window, &MainWindow::openDataDirectoryRequested, &controller, &OpenDataDirectory1Click);
    QObject::connect(&window, &MainWindow::supportInformationRequested, &controller,
                     [&] { CreateSupportinformation1Click(controller, &window); });
    // "Check for Updates": the version check, its boxes and the download window.
    WidgetUpdateUser updateUser(&window);
    TFrm_version_control versionControl(&updateUser);
    TFrm_Download download;
    DownloadWindow downloadWindow(&download, &window);
    SoftwareUpdate softwareUpdate(&updateUser, &versionControl, &download);
    QObject::connect(&softwareUpdate, &SoftwareUpdate::closeMainWindow, &controller,
                     &TForm_Main::closeMainWindow);
    QObject::connect(&window, &MainWindow::checkForUpdatesRequested, &softwareUpdate, [&] {
        softwareUpdate.ApplySettings(GlobalSettings, ProgramName);
        softwareUpdate.CheckUpdatesClick();
    });

    SessionEndWatcher sessionEnd;
    QObject::connect(&sessionEnd, &SessionEndWatcher::sessionEnding, &window, &QWidget::close);

    splash.show();
    window.show();
    const int result = app.exec();
    browser.setHandler(nullptr);
    usbOverIp.FormDestroy();
    Form_Main = nullptr;
    return result;
}

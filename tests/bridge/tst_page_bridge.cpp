// The page bridge's logic on a scripted browser: the console commands, the request check on
// login, one-time-code, logout and connect bodies, the navigation check and the device
// download with its file-name checks, script dialogs, authentication and external protocols.
#include "../portal/controller_fixture.h"
#include "client/portal/page_bridge.h"

#include <QtTest>

namespace {

// Records what the bridge asks of the device services, as texts in call order, and does none of
// it. Tests compare the whole list, so a missing, additional or reordered call fails.
class BridgePeersRecorder : public BridgePeers
{
public:
    QStringList calls;
    bool usbConnected = false;
    void StopVCOMLAN() override { calls << QStringLiteral("StopVCOMLAN"); }
    // A query, so it leaves no entry in calls; a test sets usbConnected to choose the answer.
    bool USBDeviceConnected() override { return usbConnected; }
    void StopUSBoverIP() override { calls << QStringLiteral("StopUSBoverIP"); }
    void StopLanseek() override { calls << QStringLiteral("StopLanseek"); }
    void SetUSB_State2Web() override { calls << QStringLiteral("SetUSB_State2Web"); }
    void ConfigureDevice(const QString &name, const QString &serial, const QString &type, bool off) override
    {
        // The flag is formatted as a number, so true ends the text with 1 and false with 0.
        calls << QStringLiteral("ConfigureDevice:%1,%2,%3,%4").arg(name, serial, type).arg(off);
    }
};

// Plays the user: it notes each dialog under a short prefix and returns the answer set beforehand.
class DialogRecorder : public BridgeDialogs
{
public:
    QStringList shown;
    bool confirmAnswer = false;
    bool passwordOk = true;
    QString user = QStringLiteral("u1"), password = QStringLiteral("p1");
    void Alert(const QString &m) override { shown << QStringLiteral("alert:") + m; }
    bool Confirm(const QString &m) override
    {
        shown << QStringLiteral("confirm:") + m;
        return confirmAnswer;
    }
    // The user name and password are filled in even when the dialog is cancelled, so a caller has
    // to go by the return value and not by the texts.
    bool PasswordDialog(const QString &d, QString &u, QString &p) override
    {
        shown << QStringLiteral("pwd:") + d;
        u = user;
        p = password;
        return passwordOk;
    }
};

// The bridge holds on to the form, the peers and the dialogs, so it is declared last: it is built
// after them and destroyed before them. The single server is selected in the constructor, and its
// version decides which generation of the portal a test runs against.
struct BridgeFixture {
    ControllerFixture f;
    BridgePeersRecorder peers;
    DialogRecorder dialogs;
    PageBridge bridge;
    explicit BridgeFixture(const QString &version)
        : f({MakeServer(QStringLiteral("S"), QStringLiteral("portal.lab"), version)}, true)
        , bridge(*f.form, peers, &dialogs)
    {
        GlobalSettings.lastSelectedServer = QStringLiteral("S");
        f.form->SetGlobalFromSelectedServer();
    }
    TForm_Main &m() { return *f.form; }
};

// Which timers a command started, as a list of names.
QStringList ActiveTimers(TForm_Main &m)
{
    QStringList out;
    // The order of this list is the order of the names returned, and expected lists in the data
    // rows must follow it: ConnectUoIP comes before ConnectVCOMLan.
    const QList<QPair<QString, QTimer *>> timers = {
        {QStringLiteral("GetSetOrvaneInfo"), &m.TimerGetSetOrvaneInfo},
        {QStringLiteral("Connect2VPN_V2"), &m.TimerConnect2VPN_V2},
        {QStringLiteral("ConnectUoIP"), &m.TimerConnectUoIP},
        {QStringLiteral("DisConnectUoIP"), &m.TimerDisConnectUoIP},
        {QStringLiteral("DisConnectAllUoIP"), &m.TimerDisConnectAllUoIP},
        {QStringLiteral("ConnectVCOMLan"), &m.TimerConnectVCOMLan},
        {QStringLiteral("DisConnectVCOMLan"), &m.TimerDisConnectVCOMLan}};
    for (const auto &t : timers)
        if (t.second->isActive())
            out << t.first;
    return out;
}

} // namespace

// Every test builds its own BridgeFixture, so flags on the form start afresh. GlobalSettings is a
// global, however, and a test that changes it can affect the ones that run later.
class TestPageBridge : public QObject
{
    Q_OBJECT
private slots:
    void consoleCommands_data();
    void consoleCommands();
    void usbCommandRefusedWhileAnotherRuns();
    void passwordCommandKeepsThePasswordOutOfTheLog();
    void requestCheck_data();
    void requestCheck();
    void oneTimeCodesAppendToTheCapturedPassword_data();
    void oneTimeCodesAppendToTheCapturedPassword();
    void logoutAndConnectStopDeviceServices();
    void deviceDownloadIsStoredUnderItsNames();
    void deviceDownloadWithUnsafeNamesIsRefused_data();
    void deviceDownloadWithUnsafeNamesIsRefused();
    void downloadProgressAndCancel();
    void scriptDialogs();
    void proxyAuthenticationCounter();
    void serverAuthentication();
    void externalProtocolsAreNeverHandedOver();
};

// Each row gives the server version, the VPN state, the console text, the timers it must start and
// the log line it must leave. An empty log line means that the text is no command here and must
// leave no console entry at all.
void TestPageBridge::consoleCommands_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("vpnState");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("timers");
    QTest::addColumn<QString>("logLine");
    const QString p = QStringLiteral("BROWSER: [ConsoleMessage], ");
    QTest::newRow("update") << "2" << 0 << "CMD:ORVANE_UPDATE" << QStringList{"GetSetOrvaneInfo"}
                            << p + "ORVANE_UPDATE";
    // The log shows the command in capitals however the page wrote it.
    QTest::newRow("update lower case")
        << "2" << 0 << "cmd:orvane_update" << QStringList{"GetSetOrvaneInfo"} << p + "ORVANE_UPDATE";
    QTest::newRow("update version 1")
        << "1" << 0 << "CMD:ORVANE_UPDATE" << QStringList{"GetSetOrvaneInfo"} << p + "ORVANE_UPDATE";
    QTest::newRow("connect") << "2" << 0 << "CMD:ORVANE_CONNECT" << QStringList{"Connect2VPN_V2"}
                             << p + "ORVANE_CONNECT";
    // This command must match as a whole; trailing text turns it into an ordinary console message.
    QTest::newRow("connect with extra text")
        << "2" << 0 << "CMD:ORVANE_CONNECT now" << QStringList{} << QString();
    QTest::newRow("connect version 1") << "1" << 0 << "CMD:ORVANE_CONNECT" << QStringList{} << QString();
    // Unlike the connect command, this one is found behind leading text, and whatever follows its
    // last fixed colon is the address.
    QTest::newRow("usb connect") << "2" << 0 << "x CMD:USB_CONNECT:10.9.0.5:3240:7"
                                 << QStringList{"ConnectUoIP"} << p + "USB_CONNECT, 10.9.0.5:3240:7";
    QTest::newRow("usb connect version 1")
        << "1" << 0 << "CMD:USB_CONNECT:10.9.0.5:3240" << QStringList{} << QString();
    // Without an address there is nothing to connect to, so the command is ignored and not logged.
    QTest::newRow("usb connect empty") << "2" << 0 << "CMD:USB_CONNECT:" << QStringList{} << QString();
    QTest::newRow("usb disconnect") << "2" << 0 << "CMD:USB_DISCONNECT:10.9.0.5:3240"
                                    << QStringList{"DisConnectUoIP"} << p + "USB_DISCONNECT, 10.9.0.5:3240";
    QTest::newRow("service connect state 4")
        << "2" << 4 << "CMD:SERVICE_CONNECT" << QStringList{"ConnectUoIP", "ConnectVCOMLan"}
        << p + "SERVICE_CONNECT (VPN_Connect_State = 4)";
    // Below state 4 the command is recognised and logged but starts nothing. The row above, with
    // state 4, starts both connect timers.
    QTest::newRow("service connect state 3") << "2" << 3 << "CMD:SERVICE_CONNECT" << QStringList{}
                                             << p + "SERVICE_CONNECT (VPN_Connect_State = 3)";
    // Both texts end in CONNECT, so this row makes sure that a disconnect starts the two
    // disconnect timers and neither of the connect ones.
    QTest::newRow("service disconnect is not connect")
        << "2" << 4 << "CMD:SERVICE_DISCONNECT" << QStringList{"DisConnectAllUoIP", "DisConnectVCOMLan"}
        << p + "SERVICE_DISCONNECT (VPN_Connect_State = 4)";
    QTest::newRow("service connect is case sensitive")
        << "2" << 4 << "cmd:service_connect" << QStringList{} << QString();
}

void TestPageBridge::consoleCommands()
{
    QFETCH(QString, version);
    QFETCH(int, vpnState);
    QFETCH(QString, message);
    QFETCH(QStringList, timers);
    QFETCH(QString, logLine);
    BridgeFixture b(version);
    b.m().VPN_Connect_State = vpnState;
    b.bridge.ConsoleMessage(message);
    // The timers are looked at right after the command, before an event loop could let one fire,
    // so an active timer means that the command started it.
    QCOMPARE(ActiveTimers(b.m()), timers);
    const QString log = b.f.log();
    if (logLine.isEmpty())
        QVERIFY2(!log.contains("[ConsoleMessage]"), qPrintable(log));
    else
        QVERIFY2(log.contains(": " + logLine + "\r\n"), qPrintable(log));
    if (message.contains("USB_CONNECT:10.9.0.5:3240:7")) {
        QCOMPARE(b.m().VUSBoverIP_TMP_IP, QStringLiteral("10.9.0.5"));
        QCOMPARE(b.m().VUSBoverIP_TMP_PORT, QStringLiteral("3240:7"));
    }
}

// Covers commands that arrive while an earlier one is still at work: they must start no timer, yet
// leave a line in the log that says why.
void TestPageBridge::usbCommandRefusedWhileAnotherRuns()
{
    BridgeFixture b("2");
    b.m().FlagConnectUoIP = true;
    b.bridge.ConsoleMessage("CMD:USB_CONNECT:10.9.0.5:3240");
    QVERIFY(!b.m().TimerConnectUoIP.isActive());
    // The connect flag is still set here, so the disconnect command meets both a running connect
    // and a pending disconnect.
    b.m().TimerDisConnectUoIP.start();
    b.bridge.ConsoleMessage("CMD:USB_DISCONNECT:10.9.0.6:3241");
    const QString log = b.f.log();
    QVERIFY(
        log.contains("USB_CONNECT, 10.9.0.5:3240 NOT able to Connect, still another process running\r\n"));
    QVERIFY(log.contains(
        "USB_DISCONNECT, 10.9.0.6:3241 NOT able to Disconnect, still another process running\r\n"));
    // Connected or connecting: the connect command starts nothing.
    b.m().Connecting2VPN_V2 = true;
    b.bridge.ConsoleMessage("CMD:ORVANE_CONNECT");
    QVERIFY(!b.m().TimerConnect2VPN_V2.isActive());
}

void TestPageBridge::passwordCommandKeepsThePasswordOutOfTheLog()
{
    BridgeFixture b("2");
    b.m().working_password = "old";
    // An empty password is ignored, so a page that sends the bare command can't wipe the one
    // already held.
    b.bridge.ConsoleMessage("CMD:ORVANE_P1:");
    QCOMPARE(b.m().working_password, QStringLiteral("old"));
    // Everything after the prefix is the password, including further colons: Secr3t:x arrives
    // whole.
    b.bridge.ConsoleMessage("CMD:ORVANE_P1:Secr3t:x");
    QCOMPARE(b.m().working_password, QStringLiteral("Secr3t:x"));
    const QString log = b.f.log();
    QVERIFY(log.contains("BROWSER: [ConsoleMessage], ORVANE_P1, successful transfered\r\n"));
    // Searching for the part before the colon also catches a password that was logged only in
    // part.
    QVERIFY(!log.contains("Secr3t"));
    BridgeFixture v1("1");
    v1.m().working_password = "old";
    // Version 1 servers don't have this command, so the old password stays.
    v1.bridge.ConsoleMessage("CMD:ORVANE_P1:new");
    QCOMPARE(v1.m().working_password, QStringLiteral("old"));
}

// Each row is a POST body with the state before it and the result expected after it. The last five
// columns are the captured user and password, the error text to display, and whether the login and
// VPN flags are raised.
void TestPageBridge::requestCheck_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("startType");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("proceeds");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("connect2VPN");

    const QString noUser = "Please insert a valid username. For example user@account!";
    // The values are form-encoded: %40 becomes @, %26 becomes &, a plus sign becomes a space and
    // the two bytes %C3%B6 become one UTF-8 letter. The expected password is therefore "pa&ss wö".
    QTest::newRow("v2 login") << "2" << int(Tpst_NONE) << false
                              << QByteArray(
                                     "task=login&username=tech%40lab&passwd=pa%26ss+w%C3%B6&w2gDevice=0")
                              << true << "tech@lab" << QString::fromUtf8("pa&ss wö") << "" << true << false;
    // Version 1 marks a login by option=com_user instead of w2gDevice=0. Together with the server
    // start type it also asks for the VPN connection.
    QTest::newRow("v1 login to option")
        << "1" << int(Tpst_server) << false
        << QByteArray("task=login&username=a%40b&passwd=x%3Dy&option=com_user") << true << "a@b"
        << "x=y"
        << "" << true << true;
    // A user name without an account part is refused and left empty, but the password of the same
    // body has been taken by then.
    QTest::newRow("no %40") << "2" << int(Tpst_NONE) << false
                            << QByteArray("task=login&username=tech&passwd=pw&w2gDevice=0") << false << ""
                            << "pw" << noUser << false << false;
    // The @ alone is not enough; something has to follow it.
    QTest::newRow("empty account") << "2" << int(Tpst_NONE) << false
                                   << QByteArray("task=login&username=tech%40&passwd=pw&w2gDevice=0") << false
                                   << ""
                                   << "pw" << noUser << false << false;
    // Here the user name is valid and is kept, so only the password is asked for.
    QTest::newRow("no password") << "2" << int(Tpst_NONE) << false
                                 << QByteArray("task=login&username=a%40b&passwd=&w2gDevice=0") << false
                                 << "a@b"
                                 << ""
                                 << "Please insert a password." << false << false;
    // With the user given on the command line, the page's values are not taken.
    QTest::newRow("command-line user")
        << "2" << int(Tpst_userpwd) << false << QByteArray("task=login&username=x%40y&passwd=zz&w2gDevice=0")
        << true << "cmd@line"
        << "cmdpw"
        << "" << true << false;
    // While connected, the same body is no login: it passes, and the seeded values stay.
    QTest::newRow("connected: not a login")
        << "2" << int(Tpst_NONE) << true << QByteArray("task=login&username=x%40y&passwd=zz&w2gDevice=0")
        << true << "cmd@line"
        << "cmdpw"
        << "" << false << false;
    // A reset form carries user and password fields too, but they must not be taken as a login.
    QTest::newRow("password reset") << "2" << int(Tpst_NONE) << false
                                    << QByteArray(
                                           "task=login&pwdreset=1&username=x%40y&passwd=zz&w2gDevice=0")
                                    << true << "cmd@line"
                                    << "cmdpw"
                                    << "" << false << false;
    // The request is held back without an error text; the portal is reloaded instead.
    QTest::newRow("reconnect") << "2" << int(Tpst_NONE) << false << QByteArray("task=reconnect&x=1") << false
                               << "cmd@line"
                               << "cmdpw"
                               << "" << false << false;
}

void TestPageBridge::requestCheck()
{
    QFETCH(QString, version);
    QFETCH(int, startType);
    QFETCH(bool, connected);
    QFETCH(QByteArray, body);
    QFETCH(bool, proceeds);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, error);
    QFETCH(bool, loggedIn);
    QFETCH(bool, connect2VPN);
    BridgeFixture b(version);
    b.m().PRGCMD_starttype = Tprgstarttype(startType);
    // Seeded values show whether a row touched them: where cmd@line and cmdpw are expected, the
    // body must not have been captured.
    b.m().working_username = "cmd@line";
    b.m().working_password = "cmdpw";
    b.m().connected = connected;
    // Set beforehand so that the check further down proves that every one of these bodies switches
    // the polling off.
    b.m().PollOrvaneInfo = true;
    QCOMPARE(b.bridge.BeforeResourceLoad("POST", "https://portal.lab/portal/index.php", body), proceeds);
    QCOMPARE(b.m().working_username, user);
    QCOMPARE(b.m().working_password, password);
    QCOMPARE(b.m()._displayErrorText, error);
    // Holding a request back and asking for a reload go together: the page gets no answer to its
    // request, so it has to be loaded anew.
    QCOMPARE(b.m().ReloadPortalFlag, !proceeds);
    QCOMPARE(b.m().LoggedIn, loggedIn);
    QCOMPARE(b.m().Connect2VPN, connect2VPN);
    QVERIFY(!b.m().PollOrvaneInfo);

    // The same body as a GET changes nothing.
    BridgeFixture g(version);
    g.m().working_username = "keep";
    QVERIFY(g.bridge.BeforeResourceLoad("GET", "https://portal.lab/", body));
    QCOMPARE(g.m().working_username, QStringLiteral("keep"));
    QVERIFY(!g.m().LoggedIn && !g.m().ReloadPortalFlag);
}

void TestPageBridge::oneTimeCodesAppendToTheCapturedPassword_data()
{
    QTest::addColumn<QByteArray>("codeBody");
    QTest::addColumn<QString>("password");
    // The code is decoded before it is appended: 12%2034 becomes "12 34", and with the password pw
    // the result is "pw:12 34".
    QTest::newRow("sms") << QByteArray("task=login&smscode=12%2034&w2gDevice=0") << "pw:12 34";
    QTest::newRow("authenticator") << QByteArray("task=login&gacode=987654&w2gDevice=0") << "pw:987654";
}

void TestPageBridge::oneTimeCodesAppendToTheCapturedPassword()
{
    QFETCH(QByteArray, codeBody);
    QFETCH(QString, password);
    BridgeFixture b("2");
    QVERIFY(b.bridge.BeforeResourceLoad("POST", "u", "task=login&username=a%40b&passwd=pw&w2gDevice=0"));
    // The code body names neither user nor password, so the values from the first request must
    // survive it. The code is then joined to the password with a colon.
    QVERIFY(b.bridge.BeforeResourceLoad("POST", "u", codeBody));
    QCOMPARE(b.m().working_password, password);
    QCOMPARE(b.m().working_username, QStringLiteral("a@b"));
}

void TestPageBridge::logoutAndConnectStopDeviceServices()
{
    {
        BridgeFixture b("2");
        b.m().connected = true;
        b.m().LoggedIn = b.m().Connect2VPN = true;
        b.m().VCOMLanConnected = b.m().VLanseekactive = true;
        b.m().VLanseekState = 2;
        // Every service is marked as running, so the logout has something to stop in each case.
        b.peers.usbConnected = true;
        // "dummy=dummy" marks the portal's own logout after the client's: ignored.
        QVERIFY(b.bridge.BeforeResourceLoad("POST", "u", "task=logout&dummy=dummy"));
        QVERIFY(b.m().LoggedIn && b.peers.calls.isEmpty());
        QVERIFY(b.bridge.BeforeResourceLoad("POST", "u", "option=com_user&task=logout"));
        QVERIFY(b.m().DisConnect2VPN_V2 && !b.m().LoggedIn && !b.m().Connect2VPN);
        // The web page is told the USB state last, after the services have been stopped.
        QCOMPARE(b.peers.calls,
                 QStringList({"StopVCOMLAN", "StopUSBoverIP", "StopLanseek", "SetUSB_State2Web"}));
        QVERIFY(!b.m().VCOMLanConnected && !b.m().VLanseekactive && b.m().VLanseekState == 0);
    }
    {
        BridgeFixture b("1");
        b.m().connected = true;
        b.m().LoggedIn = true;
        // Version 1 holds the logout request back and leaves the version 2 disconnect flag alone.
        // Nothing is marked as running here, so no service is called.
        QVERIFY(!b.bridge.BeforeResourceLoad("POST", "u", "task=logout"));
        QVERIFY(!b.m().DisConnect2VPN_V2 && !b.m().LoggedIn);
        QCOMPARE(b.peers.calls, QStringList());
    }
    {
        BridgeFixture b("2");
        // Connecting starts the polling and reports the USB state to the page; the disconnect
        // below ends the polling again.
        QVERIFY(b.bridge.BeforeResourceLoad("POST", "u", "task=connect&id=42"));
        QVERIFY(b.m().PollOrvaneInfo);
        QCOMPARE(b.peers.calls, QStringList({"SetUSB_State2Web"}));
        GlobalSettings.DisablePolling = false;
        QVERIFY(b.bridge.BeforeResourceLoad("POST", "u", "task=disconnect&id=42"));
        QVERIFY(!b.m().PollOrvaneInfo);
        // GlobalSettings outlives this fixture, so the polling is disabled again for the tests
        // that follow.
        GlobalSettings.DisablePolling = true;
    }
}

void TestPageBridge::deviceDownloadIsStoredUnderItsNames()
{
    BridgeFixture b("2");
    const QString dir = b.m().CertDir = b.f.dir.path();
    // An older file for the same device with the other extension, .zel. It must go when the .zelq
    // file is stored, or two files for one device would lie side by side.
    QFile old(dir + "/T1.S1.N1.zel");
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    // The download is announced by a navigation: its query names the device, and the bridge keeps
    // those values until the download itself begins.
    b.bridge.BeforeBrowse("GET", "https://p/index.php?option=x&action=tounit&serial=S1&unitname=N1"
                                 "&devicetype=T1&id=7&conftooloff=1");
    QVERIFY(b.m().FlagTransferToUnit);
    QVERIFY(b.f.log().contains("BROWSER: [BeforeBrowse], Method = GET, URL = https://p/index.php?option=x"));
    // Of the suggested name only the extension counts. The folders and "unit" are dropped, and the
    // path is built from type, serial number and name: T1.S1.N1 plus .zelq.
    const DownloadTarget t = b.bridge.BeforeDownload("sub/dir/unit.zelq", "https://p/dl");
    QCOMPARE(t.action, DownloadTarget::Store);
    QCOMPARE(t.path, dir + "/T1.S1.N1.zelq");
    QVERIFY(!QFile::exists(dir + "/T1.S1.N1.zel"));
    // The announcement is used up and the second flag takes over, so the next download needs an
    // announcement of its own.
    QVERIFY(b.m().FlagOpenTransferToUnit && !b.m().FlagTransferToUnit);
    b.bridge.DownloadUpdated(DownloadState::InProgress, 40);
    QCOMPARE(b.m().StatusBarState.downloadText, QStringLiteral("Downloading ... 40 %"));
    b.bridge.DownloadUpdated(DownloadState::Complete, 100);
    QCOMPARE(b.m().StatusBarState.downloadText, QStringLiteral("Download complete"));
    // Completion hands the device over once. The final 1 comes from conftooloff=1 in the address.
    QCOMPARE(b.peers.calls, QStringList({"ConfigureDevice:N1,S1,T1,1"}));
    QVERIFY(!b.m().FlagOpenTransferToUnit);
    QVERIFY(b.f.log().contains("BROWSER: [BrowserBeforeDownload], downloadItem = https://p/dl, suggestedName "
                               "= sub/dir/unit.zelq\r\n"));

    // A POST to such an address, or a download without an announcement, asks the user.
    BridgeFixture p("2");
    p.bridge.BeforeBrowse("POST", "https://p/?action=tounit&serial=S&unitname=N&devicetype=T&id=1");
    QVERIFY(!p.m().FlagTransferToUnit);
    QCOMPARE(p.bridge.BeforeDownload("a.zel", "https://p/dl").action, DownloadTarget::AskUser);
}

// Each row spoils one of the three name parts and leaves the others valid, so a check left out for
// one part makes its row fail. These parts become a file name, where a separator or ".." could
// lead out of the target folder.
void TestPageBridge::deviceDownloadWithUnsafeNamesIsRefused_data()
{
    QTest::addColumn<QString>("query");
    QTest::newRow("slash in type") << "&serial=S&unitname=N&devicetype=../../etc&id=1";
    QTest::newRow("dots in serial") << "&serial=..&unitname=N&devicetype=T&id=1";
    // The doubled backslash is C++ escaping; the name holds a single one.
    QTest::newRow("backslash in name") << "&serial=S&unitname=a\\b&devicetype=T&id=1";
    QTest::newRow("slash in name") << "&serial=S&unitname=x/y&devicetype=T&id=1";
    QTest::newRow("control character") << QString("&serial=S&unitname=a") + QChar(1) + "&devicetype=T&id=1";
}

void TestPageBridge::deviceDownloadWithUnsafeNamesIsRefused()
{
    QFETCH(QString, query);
    BridgeFixture b("2");
    b.m().CertDir = b.f.dir.path();
    b.bridge.BeforeBrowse("GET", "https://p/?action=tounit" + query);
    const DownloadTarget t = b.bridge.BeforeDownload("unit.zelq", "https://p/dl");
    // Refuse is not the same as AskUser: the user is not offered another place to save the file.
    QCOMPARE(t.action, DownloadTarget::Refuse);
    QVERIFY(t.path.isEmpty());
    // Both flags are down, so the refused names can't be applied to a later download.
    QVERIFY(!b.m().FlagOpenTransferToUnit && !b.m().FlagTransferToUnit);
    QVERIFY(
        b.f.log().contains("BROWSER: [BrowserBeforeDownload], refused: device type, serial number or name "
                           "holds a path separator, \"..\" or a control character\r\n"));
}

void TestPageBridge::downloadProgressAndCancel()
{
    BridgeFixture b("2");
    // Set by hand in place of a whole download, since only the reaction to its end is tested here.
    b.m().FlagOpenTransferToUnit = true;
    QSignalSpy status(b.f.form.get(), &TForm_Main::statusChanged);
    b.bridge.DownloadUpdated(DownloadState::Cancelled, 10);
    QCOMPARE(b.m().StatusBarState.downloadText, QStringLiteral("Download canceled"));
    QVERIFY(!b.m().FlagOpenTransferToUnit);
    QCOMPARE(status.count(), 1);
    // A cancelled download must not lead to configuring the device, as the file may be incomplete.
    QVERIFY(b.peers.calls.isEmpty());
}

void TestPageBridge::scriptDialogs()
{
    BridgeFixture b("2");
    ScriptDialogAnswer a = b.bridge.ScriptDialog(ScriptDialogType::Alert, "hello");
    QVERIFY(a.handled);
    b.dialogs.confirmAnswer = true;
    a = b.bridge.ScriptDialog(ScriptDialogType::Confirm, "sure?");
    QVERIFY(a.handled && a.accepted);
    b.dialogs.confirmAnswer = false;
    a = b.bridge.ScriptDialog(ScriptDialogType::Confirm, "really?");
    QVERIFY(a.handled && !a.accepted);
    // A prompt is left to the browser: it is reported as not handled, and none of the bridge's own
    // dialogs appears, which the list below confirms.
    a = b.bridge.ScriptDialog(ScriptDialogType::Prompt, "name?");
    QVERIFY(!a.handled);
    QCOMPARE(b.dialogs.shown, QStringList({"alert:hello", "confirm:sure?", "confirm:really?"}));
}

void TestPageBridge::proxyAuthenticationCounter()
{
    BridgeFixture b("2");
    TForm_Main &m = b.m();
    m.working_proxy_username = "pu";
    m.working_proxy_password = "pp";
    QString u, p;
    // The stored credentials are handed out three times without a dialog while the counter rises
    // from 1 to 3. Being asked again means that the proxy turned them down, so the fourth request
    // gives up.
    for (int i = 1; i <= 3; ++i) {
        QVERIFY(b.bridge.GetAuthCredentials(true, "proxy.lab", 3128, "r", "basic", u, p));
        QCOMPARE(u, QStringLiteral("pu"));
        QCOMPARE(m.BrowserProxyAuthCount, i);
    }
    QVERIFY(!b.bridge.GetAuthCredentials(true, "proxy.lab", 3128, "r", "basic", u, p));
    QVERIFY(m.LoadV2ErrorProxyPageFlag);
    QCOMPARE(b.f.messages.messages.last().text,
             QStringLiteral("Your Proxy Username or Password is incorrect."));
    // Typed credentials are dropped after the failure, so that the next request asks for new ones
    // instead of repeating the rejected pair.
    QVERIFY(m.working_proxy_username.isEmpty() && m.working_proxy_password.isEmpty());
    QVERIFY(b.f.log().contains("BROWSER: [GetAuthCredentials], host = proxy.lab, Proxy = 1, r, basic\r\n"));

    // Empty credentials ask; OK keeps the entered ones and reloads, Cancel leads to the error page.
    m.LoadV2ErrorProxyPageFlag = m.ReloadPortalFlag = false;
    const int stops = b.f.browser.stops;
    QVERIFY(b.bridge.GetAuthCredentials(true, "proxy.lab", 3128, "r", "basic", u, p));
    // The page load is stopped once when the dialog is needed; the reload flag then starts it anew
    // with the entered credentials.
    QCOMPARE(b.f.browser.stops, stops + 1);
    QCOMPARE(b.dialogs.shown.last(), QStringLiteral("pwd:Proxy Authentication required for proxy.lab"));
    QCOMPARE(m.working_proxy_username, QStringLiteral("u1"));
    QVERIFY(m.ReloadPortalFlag && u == "u1" && p == "p1");
    // An empty user name alone is enough to bring the dialog back.
    m.working_proxy_username.clear();
    b.dialogs.passwordOk = false;
    QVERIFY(!b.bridge.GetAuthCredentials(true, "proxy.lab", 3128, "r", "basic", u, p));
    QVERIFY(m.LoadV2ErrorProxyPageFlag);

    // Refused three times with stored settings: the settings message, the credentials stay.
    BridgeFixture s("2");
    GlobalSettings.proxy_username = "su";
    GlobalSettings.proxy_password = "sp";
    s.m().working_proxy_username = "su";
    s.m().working_proxy_password = "sp";
    // Set directly in place of three earlier requests, so the next one is already over the limit.
    s.m().BrowserProxyAuthCount = 3;
    QVERIFY(!s.bridge.GetAuthCredentials(true, "proxy.lab", 3128, "r", "basic", u, p));
    QCOMPARE(s.f.messages.messages.last().text,
             QStringLiteral("Your Proxy Username or Password is incorrect. Please go to your settings menue "
                            "and set Username and Password for the Proxy."));
    // Here the working credentials equal those in the settings, so they are kept, and the message
    // sends the user to the settings to correct them there.
    QCOMPARE(s.m().working_proxy_username, QStringLiteral("su"));
}

void TestPageBridge::serverAuthentication()
{
    BridgeFixture b("2");
    QString u, p;
    QVERIFY(b.bridge.GetAuthCredentials(false, "portal.lab", 443, "realm", "basic", u, p));
    QCOMPARE(b.dialogs.shown.last(), QStringLiteral("pwd:Authentication required for portal.lab"));
    QCOMPARE(u + p, QStringLiteral("u1p1"));
    b.dialogs.passwordOk = false;
    QVERIFY(!b.bridge.GetAuthCredentials(false, "portal.lab", 443, "realm", "basic", u, p));
    // Cancelling a server's dialog must not lead to the proxy error page, although both kinds of
    // request go through the same method.
    QVERIFY(!b.m().LoadV2ErrorProxyPageFlag);
}

void TestPageBridge::externalProtocolsAreNeverHandedOver()
{
    BridgeFixture b("2");
    // A false result keeps the link from being passed to another program; one mail address and one
    // system settings address stand for the rest.
    QVERIFY(!b.bridge.ExternalProtocol("mailto:x@y"));
    QVERIFY(!b.bridge.ExternalProtocol("ms-settings:network"));
}

QTEST_GUILESS_MAIN(TestPageBridge)
#include "tst_page_bridge.moc"

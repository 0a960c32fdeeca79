// The connection controller against a scripted VPN side and a scripted browser: the status
// tick's texts and states, the failure messages, the version-1 loop with its portal login and
// the version-2 connect, announce retries and disconnect.
#include "../portal/fake_browser.h"
#include "../portal/recorders.h"
#include "client/connection/connection_controller.h"
#include "client/connection/connection_messages.h"
#include "client/connection/connector_link.h"
#include "client/connection/controller_bridge_peers.h"
#include "client/core/parameters.h"
#include "client/portal/page_bridge.h"
#include "client/vpn/orvane_exchange.h"
#include "client/vpn/orvane_info.h"
#include "client/vpn/ovpn_connector.h"
#include "client/vpn/server_reachability.h"
#include "common/log_file.h"
#include "common/text_helpers.h"
#include "scripted_link.h"
#include "service_harness.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Drives a real form and connection controller through their timer handlers and connect calls,
// with the VPN, the browser and the message boxes replaced by recorders. A test builds a Fixture,
// puts an OpenVPN state or a scripted result into the link, calls a handler directly and then
// compares the form's flags, the recorded calls, the page loads, the messages and the log. The
// settings are globals shared by the tests, so the Fixture sets them anew before the form is
// built. The last test swaps the scripted link for the real connector and talks to a running
// service. The enums are declared as metatypes because they are columns of the test tables.
Q_DECLARE_METATYPE(Tovpn_status)
Q_DECLARE_METATYPE(Tovpn_error)
Q_DECLARE_METATYPE(ConnectFailureFollowUp)

// A column of the current row inside an expression (QFETCH declares a variable).
#define DATA(Type, name) (*static_cast<Type *>(QTest::qData(#name, ::qMetaTypeId<Type>())))

namespace {

// The member order matters. The controller takes the address of the link, and the form takes the
// addresses of the browser and the controller, so those are declared first. Destruction runs the
// other way: the form goes first, while what it points to still lives, and the temporary directory
// goes last.
struct Fixture {
    QTemporaryDir dir;
    FakeBrowser browser;
    ScriptedLink link;
    ConnectionController connection{&link};
    MessageRecorder messages;
    std::unique_ptr<TForm_Main> form;

    explicit Fixture(const QString &version = QStringLiteral("2"))
    {
        // Both variables name files in the temporary directory and are set before ReadParameters
        // and the form's constructor run, so code that looks them up from there on finds this
        // test's paths.
        qputenv("VELMORA_HKCU", dir.filePath(QStringLiteral("hkcu.ini")).toLocal8Bit());
        qputenv("VELMORA_HKLM", dir.filePath(QStringLiteral("hklm.ini")).toLocal8Bit());
        ProgramName = QStringLiteral("velmora");
        // The globals outlive a fixture. Without fresh objects here the values of the previous
        // row, such as the port a connect stored, would leak into this one.
        GlobalSettings = tGlobal();
        ServerList = tServerList();
        ReadParameters(dir.filePath(QStringLiteral("none.INI")), GlobalSettings, ServerList, {},
                       ScrambleKey());
        // These assignments follow ReadParameters, so they win over whatever it put into the same
        // fields.
        GlobalSettings.ApplicationDataPath = dir.path();
        GlobalSettings.ApplicationName = QStringLiteral("Orvane");
        GlobalSettings.version = version;
        GlobalSettings.lastSelectedServer = QStringLiteral("Lab");
        // Index 0 is the port that port0() names in the expected texts. It also differs from the 1
        // the scripted port test finds, so version2Connect can tell that the found port was
        // stored.
        GlobalSettings.port = 0;
        GlobalSettings.dont_show_connectpanel = false;
        GlobalSettings.DisablePolling = false;
        LogSetEnabled(true);
        LogOpen(dir.filePath(QStringLiteral("velmora.log")));
        browser.created = true;
        form = std::make_unique<TForm_Main>(&browser, &connection, dir.path());
        form->setMessageView(&messages);
        // Form and controller need each other: the form gets the controller in its constructor,
        // the controller gets the form here. Nothing may call a controller method that uses the
        // form before this line.
        connection.attach(form.get());
        // Takes the waiting time out of a disconnect, so the rows that tear the tunnel down do not
        // slow the run.
        connection.setDisconnectPauseMs(0);
        form->working_username = QStringLiteral("tech");
        form->working_password = QStringLiteral("pw");
    }
    ~Fixture()
    {
        // The body of the destructor runs before the members are destroyed, so the log file is
        // closed before the temporary directory is deleted with it.
        LogClose();
        LogSetEnabled(false);
    }
    QString log() const
    {
        // Opens the file a second time while the log is still open for writing. If it cannot be
        // opened the result is empty, and a test that looks for a line then fails.
        QFile f(dir.filePath(QStringLiteral("velmora.log")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QStringList messageTexts() const
    {
        QStringList texts;
        for (const auto &m : messages.messages)
            texts << m.text;
        return texts;
    }
    // Keeps the order in which the scripts were sent and keeps repeats, so a state told twice
    // shows up as two entries.
    QStringList pageStates() const
    {
        QStringList states;
        for (const QString &s : browser.scripts)
            if (s.contains(QLatin1String("vpn_state")))
                states << s;
        return states;
    }
};

QString port0()
{
    return PortTable().at(0);
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot whose name ends in _data is
// not a test itself: it fills the table for the slot of the same name, which then runs once per
// row.
class TestConnection : public QObject
{
    Q_OBJECT

private slots:
    void statusTick_data();
    void statusTick();
    void stateReachesThePageWhenItChanges();
    void statusTickClearsTheDeviceSide_data();
    void statusTickClearsTheDeviceSide();
    void statusTickConnectionLine_data();
    void statusTickConnectionLine();
    void connectionReset_data();
    void connectionReset();
    void informationPanel_data();
    void informationPanel();
    void assignedIP_data();
    void assignedIP();

    void connectFailureMessages_data();
    void connectFailureMessages();
    void announceFailureMessages_data();
    void announceFailureMessages();

    void version2Connect_data();
    void version2Connect();
    void version2ConnectFailures_data();
    void version2ConnectFailures();
    void version2Disconnect_data();
    void version2Disconnect();

    void version1MissingCredentialsTearsDown();
    void version1ConnectLogsInThroughTheTunnel();
    void version1LoginRetriesAfterTheErrorPage_data();
    void version1LoginRetriesAfterTheErrorPage();
    void version1Disconnect();
    void cancelButtonEndsTheConnect();
    void failureSurvivesAStatusTickInsideTheConnect_data();
    void failureSurvivesAStatusTickInsideTheConnect();

    void deviceServicesStopReachesTheBridge();
};

// ---- Status tick --------------------------------------------------------------------------

void TestConnection::statusTick_data()
{
    QTest::addColumn<Tovpn_status>("state");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("routeAdded");
    QTest::addColumn<QString>("panel0");
    QTest::addColumn<QString>("status");
    // The rows show the scale: 0 at rest, 1 connecting, 2 authentication asked, 3 tunnel up, 4
    // tunnel and device routes up, 254 connect failed or timed out, 255 login refused.
    QTest::addColumn<int>("vpnState");
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("serverList");
    QTest::addColumn<bool>("trayWindow");

    // The status text is built from three parts: the prefix, the text for the state line, and the
    // port on a second line. With no state line the middle part is empty, which leaves
    // "Connecting, " directly in front of this suffix.
    const QString p = QStringLiteral("\r\nPort:") + port0();
    QTest::newRow("idle") << top_NIL << "" << false << "not connected"
                          << "Connecting, " + p << 0 << 0 << false << true << false;
    QTest::newRow("hold release") << top_HOLD_RELEASE << "" << false << "not connected"
                                  << "Connecting, " + p << 0 << 0 << false << true << false;
    QTest::newRow("resolve") << top_CONNECTING << "1700000000,RESOLVE,,," << false
                             << "Connecting, Resolve DNS for Orvane"
                             << "Connecting, Resolve DNS for Orvane" + p << 1 << 0 << false << false << true;
    QTest::newRow("wait") << top_CONNECTING << "1700000000,WAIT,,," << false << "Connecting, wait for Server"
                          << "Connecting, wait for Server" + p << 1 << 0 << false << false << true;
    // The state line and the state value are read separately. This row and "auth failed" below
    // carry an AUTH line and get the same status text, but the state value makes one 2 and the
    // other 255.
    QTest::newRow("auth request") << top_AUTH_REQ << "1700000000,AUTH,,," << false
                                  << "Connecting, Authentication"
                                  << "Connecting, Authentication" + p << 2 << 2 << false << false << false;
    QTest::newRow("get config") << top_CONNECTING << "1,GET_CONFIG,,," << false << "Connecting, Configuration"
                                << "Connecting, Configuration" + p << 1 << 0 << false << false << true;
    QTest::newRow("assign ip") << top_CONNECTING << "1,ASSIGN_IP,,10.8.0.6,," << false
                               << "Connecting, Assign IP"
                               << "Connecting, Assign IP" + p << 1 << 0 << false << false << true;
    QTest::newRow("add routes") << top_CONNECTING << "1,ADD_ROUTES,,," << false << "Connecting, Add Routes"
                                << "Connecting, Add Routes" + p << 1 << 0 << false << false << true;
    QTest::newRow("tcp connect") << top_CONNECTING << "1,TCP_CONNECT,,," << false
                                 << "Connecting, establish Network"
                                 << "Connecting, establish Network" + p << 1 << 0 << false << false << true;
    QTest::newRow("exiting") << top_CONNECTERROR << "1,EXITING,tls-error,," << false << "Connecting FAILED!"
                             << "Connecting, EXIT, Failure" + p << 254 << 0 << false << false << false;
    // The line holds CONNECTED, yet the ERROR field turns it into a failure text. This row and the
    // one before share 254 and the panel text; they differ in the server list, which is enabled
    // here and stays disabled for the exiting row.
    QTest::newRow("connected error") << top_CONNECTTIMEOUT << "1,CONNECTED,ERROR,10.8.0.6" << false
                                     << "Connecting FAILED!"
                                     << "Connecting, Failed!" + p << 254 << 0 << false << true << false;
    // RECONNECTING holds CONNECTING too; both name the same text.
    QTest::newRow("reconnecting") << top_CONNECTING << "1,RECONNECTING,ping-restart,," << false
                                  << "Connecting, in progress..."
                                  << "Connecting, in progress..." + p << 1 << 0 << false << false << true;
    QTest::newRow("tunnel up") << top_CONNECTED << "1,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4" << false
                               << "Connection established"
                               << "Connection established" + p << 3 << 3 << true << false << false;
    // Same state and line as the row before; the added route alone lifts 3 to 4 and appends the
    // device address and network, which come from the link's defaults.
    QTest::newRow("tunnel and routes up")
        << top_CONNECTED << "1,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4" << true << "Connection established"
        << "Connection established" + p + "\r\n10.8.0.50 / 192.168.50.0/24" << 4 << 4 << true << false
        << false;
    QTest::newRow("auth failed") << top_AUTH_FAILED << "1,AUTH,,," << false << "Authentification FAILED!"
                                 << "Connecting, Authentication" + p << 255 << 0 << false << true << false;
    // Without a state line the status text has nothing to name, but the panel text and the 255
    // still come out, since they follow from the state value.
    QTest::newRow("proxy auth failed") << top_HTTP_AUTH_FAILED << "" << false << "Authentification FAILED!"
                                       << "Connecting, " + p << 255 << 0 << false << true << false;
    // The expected panel text is empty, not "not connected" as in the idle rows: the tick writes
    // no panel text for this state, and the new form's values stay.
    QTest::newRow("tls failed leaves states") << top_TLS_FAILED << "" << false << ""
                                              << "Connecting, " + p << 0 << 0 << false << true << false;
}

void TestConnection::statusTick()
{
    QFETCH(Tovpn_status, state);
    QFETCH(QString, line);
    QFETCH(bool, routeAdded);
    Fixture f;
    f.link.ovpn.state = state;
    f.link.ovpn.State_LastResp = line;
    f.form->RouteAdded = routeAdded;
    // The spy is set up before the tick, because a signal sent earlier would not be counted.
    QSignalSpy tray(&f.connection, &ConnectionController::trayStatusWindowVisible);
    f.form->TimerStatusTimer();

    QCOMPARE(f.form->StatusBarState.connectionText, DATA(QString, panel0));
    QCOMPARE(f.connection.statusText, DATA(QString, status));
    QCOMPARE(f.form->VPN_Connect_State, DATA(int, vpnState));
    QCOMPARE(f.form->NewIconState, DATA(int, icon));
    QCOMPARE(f.form->connected, DATA(bool, connected));
    QCOMPARE(f.connection.serverListEnabled, DATA(bool, serverList));
    QCOMPARE(f.connection.trayStatusVisible, DATA(bool, trayWindow));
    // A new controller has the tray window hidden, so the signal is due just when the tick makes
    // it visible. A row that leaves it hidden must send nothing.
    QCOMPARE(tray.count(), f.connection.trayStatusVisible ? 1 : 0);
    // The tick has to leave its timer running, or the display would freeze after this one update.
    QVERIFY(f.form->TimerStatus.isActive());
}

// The page and the tray icon are told of a state when it differs from the last one told, whether
// StateChanged or a tick finds it. The test therefore checks the number of scripts as well as the
// last one; a repeated send would raise the count.
void TestConnection::stateReachesThePageWhenItChanges()
{
    Fixture f;
    QSignalSpy icons(f.form.get(), &TForm_Main::trayIconImage);
    // OpenVPN reports the tunnel: the page hears 3 at once, without a status tick.
    f.link.ovpn.state = top_CONNECTED;
    f.link.ovpn.State_LastResp = QStringLiteral("1,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4");
    f.connection.StateChanged();
    QCOMPARE(f.pageStates(), QStringList{QStringLiteral("SetEnvironment(\"vpn_state\",\"3\");")});
    QCOMPARE(icons.count(), 1);
    QCOMPARE(icons.at(0).at(0).toInt(), 3);
    // The ticks after it have nothing new to tell.
    f.form->TimerStatusTimer();
    f.form->TimerStatusTimer();
    QCOMPARE(f.pageStates().size(), 1);
    QCOMPARE(icons.count(), 1);

    // The device routes are added: 4 at once.
    f.form->RouteAdded = true;
    f.connection.StateChanged();
    QCOMPARE(f.pageStates().size(), 2);
    QVERIFY(f.pageStates().last().contains(QLatin1String("\"4\"")));
    QCOMPARE(icons.last().at(0).toInt(), 4);
    f.form->TimerStatusTimer();
    QCOMPARE(f.pageStates().size(), 2);

    // A state only a tick notices (nothing announced it) is told in that tick, not the next.
    f.link.ovpn.state = top_NIL;
    f.link.ovpn.State_LastResp.clear();
    f.form->TimerStatusTimer();
    QCOMPARE(f.pageStates().size(), 3);
    QVERIFY(f.pageStates().last().contains(QLatin1String("\"0\"")));
    QCOMPARE(icons.last().at(0).toInt(), 0);

    // Every state of a connect reaches the page in its order, the failure too.
    for (const Tovpn_status s : {top_CONNECTING, top_AUTH_REQ, top_CONNECTING, top_AUTH_FAILED, top_NIL}) {
        // Connecting comes twice in the list with an authentication request between, and has to be
        // told twice: a new state is compared with the last one told, not with those seen before.
        f.link.ovpn.state = s;
        f.connection.StateChanged();
    }
    QStringList told;
    // The three scripts checked above are skipped. Cutting SetEnvironment("vpn_state","1"); at the
    // quotes gives the name as part 1, the comma as part 2 and the value as part 3.
    for (const QString &script : f.pageStates().mid(3))
        told << script.section(QLatin1Char('"'), 3, 3);
    QCOMPARE(told, (QStringList{"1", "2", "1", "255", "0"}));
}

void TestConnection::statusTickClearsTheDeviceSide_data()
{
    QTest::addColumn<Tovpn_status>("state");
    QTest::addColumn<bool>("everything"); // NIL and auth failures clear every device flag
    QTest::newRow("idle") << top_NIL << true;
    QTest::newRow("auth failed") << top_AUTH_FAILED << true;
    // A failed connect clears the route, the serial port and the USB flag, but keeps the VPN
    // network route and the Lanseek state, and does not reset the session information.
    QTest::newRow("connect error") << top_CONNECTERROR << false;
    QTest::newRow("connect timeout") << top_CONNECTTIMEOUT << false;
}

void TestConnection::statusTickClearsTheDeviceSide()
{
    QFETCH(Tovpn_status, state);
    QFETCH(bool, everything);
    Fixture f;
    // The flags below and this address start with values an idle form would not have, so a tick
    // that forgets to clear one is noticed.
    f.form->AssignedIP = QStringLiteral("10.8.0.6");
    f.form->RouteAdded = f.form->VCOMLanConnected = f.form->VUSBoverIPPresent = true;
    f.form->VPNNetworkRouteAdded = f.form->VLanseekactive = true;
    f.form->VLanseekState = 2;
    f.form->TimerOrvane.start();
    f.link.ovpn.state = state;
    f.form->TimerStatusTimer();

    QVERIFY(!f.form->TimerOrvane.isActive());
    QVERIFY(!f.form->RouteAdded && !f.form->VCOMLanConnected && !f.form->VUSBoverIPPresent);
    // For the connect errors this expects true, the value set above, so the row also fails if the
    // tick clears too much.
    QCOMPARE(f.form->VPNNetworkRouteAdded, !everything);
    QCOMPARE(f.form->VLanseekState, everything ? 0 : 2);
    QCOMPARE(f.link.count(QStringLiteral("ResetInfoOrvane")), everything ? 1 : 0);
    QCOMPARE(f.form->AssignedIP.isEmpty(), state != top_NIL);
}

void TestConnection::statusTickConnectionLine_data()
{
    QTest::addColumn<bool>("connect2VPN");
    QTest::addColumn<bool>("routes");
    QTest::addColumn<QString>("expected");
    // The user and port part is there in each row. The time is put in front once a connection is
    // wanted, and the device address and network are added behind it once the routes exist.
    const QString user = QStringLiteral("User: tech, Port:") + port0();
    QTest::newRow("idle") << false << false << user;
    QTest::newRow("connecting") << true << false << "Time: 01.01.05, " + user;
    QTest::newRow("device") << true << true << "Time: 01.01.05, " + user + ", 10.8.0.50 / 192.168.50.0/24";
}

void TestConnection::statusTickConnectionLine()
{
    QFETCH(bool, connect2VPN);
    QFETCH(bool, routes);
    Fixture f;
    f.link.ovpn.state = top_CONNECTED;
    f.link.ovpn.State_LastResp = QStringLiteral("1,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4");
    f.form->RouteAdded = routes;
    f.form->Connect2VPN = connect2VPN;
    // 3665 seconds are 1 hour, 1 minute and 5 seconds, which the line writes as 01.01.05. In the
    // idle row the start time is set as well but must not appear, because Connect2VPN is false.
    f.form->ConnectStartTime = QDateTime::currentDateTime().addSecs(-3665);
    QSignalSpy texts(&f.connection, &ConnectionController::trayStatusTexts);
    f.form->TimerStatusTimer();
    QCOMPARE(f.connection.connectionLine, DATA(QString, expected));
    // One tick sends the tray texts once. Argument 1 is the user part without the port, argument 2
    // the same status text that the controller keeps.
    QCOMPARE(texts.count(), 1);
    QCOMPARE(texts.at(0).at(1).toString(), QStringLiteral("User: tech"));
    QCOMPARE(texts.at(0).at(2).toString(), f.connection.statusText);
}

void TestConnection::connectionReset_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("version 1 stops wanting the tunnel") << "1";
    QTest::newRow("version 2 reloads the portal") << "2";
}

void TestConnection::connectionReset()
{
    QFETCH(QString, version);
    Fixture f(version);
    f.form->Connect2VPN = true;
    f.link.ovpn.state = top_NIL;
    // The reset error arrives with an idle state, as a tunnel that was up and broke off. The tick
    // has to act on it and then set it back to teop_NONE, or the next tick would act on it again.
    f.link.ovpn.lasterror = teop_CONN_RESET;
    f.form->TimerStatusTimer();
    QCOMPARE(f.link.ovpn.lasterror, teop_NONE);
    // Version 1 tells the user and drops the wish for a tunnel, so the state machine does not
    // reconnect by itself. Version 2 shows no message, keeps Connect2VPN and sets the flag for a
    // portal reload instead.
    if (version == QLatin1String("1")) {
        QCOMPARE(f.messageTexts(),
                 QStringList{QStringLiteral("The connection to the Orvane server has been "
                                            "interrupted.\r\nPlease try to reconnect in 1 minute!")});
        QVERIFY(!f.form->Connect2VPN);
        QVERIFY(!f.form->ReloadPortalFlag);
    } else {
        QVERIFY(f.messages.messages.isEmpty());
        QVERIFY(f.form->ReloadPortalFlag);
        QVERIFY(f.form->Connect2VPN);
    }
    f.link.ovpn.lasterror = teop_AUTH_FAILURE; // other errors are only cleared
    f.form->TimerStatusTimer();
    QCOMPARE(f.link.ovpn.lasterror, teop_NONE);
    // The recorder still holds the message of the first tick, so 1 for version 1 means that the
    // second error added none.
    QCOMPARE(f.messages.messages.size(), version == QLatin1String("1") ? 1 : 0);
}

void TestConnection::informationPanel_data()
{
    QTest::addColumn<bool>("loading");
    QTest::addColumn<bool>("connecting");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("expected");
    // The rows give the order in which the tick decides: a missing server comes first, then a
    // running connect, then a loading page. With none of these the panel text is empty.
    QTest::newRow("nothing") << false << false << "Lab"
                             << "";
    QTest::newRow("page loads") << true << false << "Lab"
                                << "Please wait while loading serversite";
    // Two lines from two sources: the form's StatusMessageConnecting and, after the line break,
    // the text for the AUTH state line.
    QTest::newRow("connect runs") << true << true << "Lab"
                                  << "Connecting... \r\nAuthentication";
    QTest::newRow("no server wins") << true << true << ""
                                    << "Please select a server from the list!";
}

void TestConnection::informationPanel()
{
    QFETCH(QString, selected);
    Fixture f;
    // Has to follow the fixture, whose constructor selects "Lab".
    GlobalSettings.lastSelectedServer = selected;
    f.form->BrowserLoadStart = DATA(bool, loading);
    f.form->Connect2Start = DATA(bool, connecting);
    f.form->StatusMessageConnecting = QStringLiteral("Connecting... ");
    f.link.ovpn.state = top_AUTH_REQ;
    f.link.ovpn.State_LastResp = QStringLiteral("1,AUTH,,,");
    QSignalSpy panel(f.form.get(), &TForm_Main::informationText);
    f.form->TimerStatusTimer();
    // The text is sent even when it is empty, so that an older text is wiped from the panel.
    QCOMPARE(panel.count(), 1);
    QCOMPARE(panel.at(0).at(0).toString(), DATA(QString, expected));
}

void TestConnection::assignedIP_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no assign") << "1,CONNECTED,SUCCESS,10.8.0.6,1.2.3.4"
                               << "";
    // The address is the field after the empty one behind the tag; the leading time stamp and the
    // trailing commas do not count, whatever their length.
    QTest::newRow("short address") << "1700000000,ASSIGN_IP,,10.8.0.6,,,,"
                                   << "10.8.0.6";
    QTest::newRow("fourteen characters") << "1,ASSIGN_IP,,10.200.100.10,,"
                                         << "10.200.100.10";
    QTest::newRow("fifteen characters") << "1,ASSIGN_IP,,100.200.100.101,,"
                                        << "";
    QTest::newRow("line ends after address") << "1,ASSIGN_IP,,10.8.0.6"
                                             << "";
    // Nothing follows the tag, not even a comma. The search must end at the end of the line and
    // give an empty text.
    QTest::newRow("line ends at the tag") << "1,ASSIGN_IP"
                                          << "";
}

void TestConnection::assignedIP()
{
    Fixture f;
    f.link.ovpn.State_LastResp = DATA(QString, line);
    // The parser is checked by itself first; the tick below then shows that its result reaches the
    // form.
    QCOMPARE(f.connection.GetAssignedIP(), DATA(QString, expected));
    f.link.ovpn.state = top_CONNECTING;
    f.form->TimerStatusTimer();
    // A line without the tag must leave AssignedIP as the new form has it, which is empty. With
    // the tag the field gets the parser's result, even when that is empty.
    QCOMPARE(f.form->AssignedIP, f.link.ovpn.State_LastResp.contains(QLatin1String("ASSIGN_IP"))
                                     ? DATA(QString, expected)
                                     : QString());
}

// ---- Messages -----------------------------------------------------------------------------

void TestConnection::connectFailureMessages_data()
{
    // Result and error work together. With result 0 the error picks the message and what follows
    // it; a negative result names the failed step itself, and the error is teop_NONE in those
    // rows.
    QTest::addColumn<int>("result");
    QTest::addColumn<Tovpn_error>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<ConnectFailureFollowUp>("followUp");
    using F = ConnectFailureFollowUp;
    // Shared by the results -1 to -4. The texts for -5 and -6 end in their own way and do not use
    // it.
    const QString restart =
        QStringLiteral("\r\nPlease restart the service OpenVPN Interactive Service (Orvane) or "
                       "reboot your computer!");
    // A wrong password or certificate is something the user can correct, and leads back to the
    // browser page. The connect error, the timeout and the proxy refusal ask for a system reset
    // instead.
    QTest::newRow("auth")
        << 0 << teop_AUTH_FAILURE
        << "The Authentification failed.\r\nPlease make sure you have the right username and password."
        << F::ShowBrowserPage;
    QTest::newRow("tls")
        << 0 << teop_TLS_FAILURE
        << "The TLS negotation failed.\r\nPlease make sure you have the right certificate and a valid "
           "certificate time."
        << F::ShowBrowserPage;
    QTest::newRow("connect error")
        << 0 << teop_CONNECTERROR
        << "An connection error occured. Please check the following settings:\r\n- make sure the "
           "networkadapter "
           "velmora is set to DHCP\r\n- make sure the TCP/IP protocol is activated in the networkadapter "
           "velmora\r\n- make sure the windows service DHCP-Client is running"
        << F::SystemReset;
    QTest::newRow("timeout")
        << 0 << teop_CONNECTTIMEOUT
        << "The connection to the Orvane could not be established in the expected time.\r\n"
           "Please try again later!"
        << F::SystemReset;
    QTest::newRow("proxy auth")
        << 0 << teop_HTTP_AUTH_FAILURE
        << "The HTTP Proxy Authentification failed.\r\nPlease make sure you have the right "
           "username and password."
        << F::SystemReset;
    // Result 0 without an error is a connect the user stopped. The empty message means that
    // nothing is shown.
    QTest::newRow("cancel") << 0 << teop_NONE << "" << F::None;
    QTest::newRow("reset is silent") << 0 << teop_CONN_RESET << "" << F::None;
    QTest::newRow("-1") << -1 << teop_NONE << "Failed to connect to the OpenVPNservice for Orvane." + restart
                        << F::None;
    QTest::newRow("-2") << -2 << teop_NONE << "Failed to start the OpenVPN for Orvane." + restart << F::None;
    QTest::newRow("-3") << -3 << teop_NONE << "Failed to read the Status from OpenVPN for Orvane." + restart
                        << F::None;
    QTest::newRow("-4") << -4 << teop_NONE
                        << "Failed to connect to the Management Console from OpenVPN for Orvane." + restart
                        << F::None;
    // The one message here that quotes OpenVPN's own error text, handed in as the last argument of
    // ConnectResultFailure.
    QTest::newRow("-5")
        << -5 << teop_NONE
        << "Failed to retrieve the PID from OpenVPN for Orvane.\r\nOpenVPN Error Message: no PID" << F::None;
    QTest::newRow("-6")
        << -6 << teop_NONE
        << "Failed to connect to the local service Orvane.\r\nPlease restart that service or reboot "
           "your computer!"
        << F::None;
}

void TestConnection::connectFailureMessages()
{
    QFETCH(int, result);
    QFETCH(Tovpn_error, error);
    // A plain function of its arguments: it needs no fixture, no link and no form. It returns the
    // follow-up and leaves it to the caller to carry it out.
    const ConnectFailure failure = ConnectResultFailure(result, error, QStringLiteral("Orvane"),
                                                        QStringLiteral("velmora"), QStringLiteral("no PID"));
    QCOMPARE(failure.message, DATA(QString, message));
    QCOMPARE(failure.followUp, DATA(ConnectFailureFollowUp, followUp));
}

void TestConnection::announceFailureMessages_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("reason");
    QTest::newRow("-255")
        << -255
        << "The vpn connection to the server is not established. Please check your firewall settings "
           "on your computer and your internet connection.";
    QTest::newRow("-2") << -2 << "Your username is not found in that account.";
    QTest::newRow("-1")
        << -1
        << "The IP-address of your vpn connection is not equal to the stored VPN-IP-addres in your "
           "account.";
    // 0 and -3 have no reason text of their own. The message then ends after the line break of its
    // first sentence.
    QTest::newRow("0") << 0 << "";
    QTest::newRow("-3") << -3 << "";
}

void TestConnection::announceFailureMessages()
{
    QCOMPARE(AnnounceFailureMessage(DATA(int, result), QStringLiteral("Orvane"), QStringLiteral("velmora")),
             "velmora could not send the client information to the Orvane server.\r\n" +
                 DATA(QString, reason));
}

// ---- Version 2 ----------------------------------------------------------------------------

void TestConnection::version2Connect_data()
{
    // The replies become the link's announceResults, whose last entry repeats. The requests column
    // is the number of announcements the controller should make before it stops.
    QTest::addColumn<QList<int>>("replies");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("message");
    const QString head =
        QStringLiteral("velmora could not send the client information to the Orvane server.\r\n");
    QTest::newRow("first answer") << QList<int>{1} << true << 1 << "";
    QTest::newRow("fourth answer after -255") << QList<int>{-255, -255, -255, 1} << true << 4 << "";
    // One reply in the list is enough for five requests, as it is handed out again and again. The
    // controller gives up after the first announcement and four retries.
    QTest::newRow("-255 five times") << QList<int>{-255} << false << 5
                                     << head + "The vpn connection to the server is not established. Please "
                                               "check your firewall settings on your "
                                               "computer and your internet connection.";
    QTest::newRow("-2 is not repeated")
        << QList<int>{-2} << false << 1 << head + "Your username is not found in that account.";
    // The result -255 is worth another try and -1 is not, so the second request is the last, and
    // the message is that of -1.
    QTest::newRow("-255 then -1") << QList<int>{-255, -1} << false << 2
                                  << head +
                                         "The IP-address of your vpn connection is not equal to the stored "
                                         "VPN-IP-addres in your account.";
}

void TestConnection::version2Connect()
{
    QFETCH(QList<int>, replies);
    QFETCH(bool, connected);
    QFETCH(QString, message);
    Fixture f;
    f.link.announceResults = replies;
    QSignalSpy icons(f.form.get(), &TForm_Main::trayIconImage);
    bool connectingSeen = false;
    // The flag is true just while the connect runs, and the call below returns after it is
    // cleared. The hook reads it from inside ConnectOVPN, where it has to be set.
    f.link.duringConnect = [&] { connectingSeen = f.form->Connecting2VPN_V2; };
    bool establishedSeen = false;
    // Reads the flag at the moment of the call. Checking it after the connect would not show
    // whether it was set before or after the exchange was told.
    f.link.onEstablished = [&] { establishedSeen = f.form->Connected2VPN_V2; };

    QCOMPARE(f.connection.Connect2VPN_V2(true), connected);
    QVERIFY(connectingSeen);
    QCOMPARE(f.form->Connected2VPN_V2, connected);
    QVERIFY(!f.form->Connecting2VPN_V2);
    QCOMPARE(f.link.count(QStringLiteral("SetInfoOrvane tech")), DATA(int, requests));
    // The exchange hears of an established connection once, with the flag already set.
    QCOMPARE(f.link.established, connected ? 1 : 0);
    QCOMPARE(establishedSeen, connected);
    QVERIFY(f.link.lastVersion == VersionText && !f.link.lastOs.isEmpty());
    // The port test has to come before the tunnel, since the tunnel is opened on the port it
    // finds.
    QCOMPARE(f.link.calls.first(), QStringLiteral("TestServerConnection"));
    QCOMPARE(f.link.calls.at(1), QStringLiteral("ConnectOVPN tech/pw"));
    QCOMPARE(f.link.count(QStringLiteral("DisConnectOVPN")), 0); // a failed announcement leaves the tunnel up
    QCOMPARE(GlobalSettings.port, 1);                            // the port the test found
    // One icon for the whole connect, however many announcements it takes.
    QCOMPARE(icons.count(), 1);
    QCOMPARE(f.messageTexts(), message.isEmpty() ? QStringList() : QStringList{message});
    // After a failed announcement the text stays at the one set when the connect began.
    QCOMPARE(f.form->StatusMessageConnecting,
             connected ? QStringLiteral("Connection established.") : QStringLiteral("Connecting... "));
    const QString log = f.log();
    QVERIFY(log.contains(QLatin1String("CONNECT V2: [Start], Account = tech")));
    QVERIFY(log.contains(QLatin1String("CONNECT V2: [CheckPorts], Port success = 1")));
    QVERIFY(log.contains(QLatin1String("CONNECT V2: [StartVPN], Before Connect")));
    // The line is written once the announcements have ended. For {-255, -255, -255, 1} it reads
    // Result = 1, Retries = 3; for five times -255 it reads Result = -255, Retries = 4. The first
    // request is not a retry.
    QVERIFY(log.contains(QStringLiteral("CONNECT V2: [SetInfoPortal], Result = %1, Retries = %2")
                             .arg(connected ? 1 : replies.last())
                             .arg(DATA(int, requests) - 1)));
    // A retry line is written for each repeated announcement. It carries -255 in all rows, as no
    // other result is repeated.
    QCOMPARE(log.count(QLatin1String("[SetInfoPortal RETRY], Result = -255")), DATA(int, requests) - 1);
}

void TestConnection::version2ConnectFailures_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("portTest");
    QTest::addColumn<int>("result");
    QTest::addColumn<Tovpn_error>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("browserPage");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QString>("logLine");
    // The result 1 here and in the next row is not reached: the connect ends before ConnectOVPN is
    // called.
    QTest::newRow("no password") << "" << true << 1 << teop_NONE << MissingCredentialsMessage << false
                                 << false << "";
    // No message comes from the controller in this case, but the browser page is shown.
    QTest::newRow("port test fails") << "pw" << false << 1 << teop_NONE << "" << true << false << "";
    QTest::newRow("wrong password")
        << "pw" << true << 0 << teop_AUTH_FAILURE
        << "The Authentification failed.\r\nPlease make sure you have the right username and "
           "password."
        << true << false << "";
    // The message column holds just the beginning of the text, since the test compares with
    // startsWith. The full text is checked in connectFailureMessages.
    QTest::newRow("connect error resets")
        << "pw" << true << 0 << teop_CONNECTERROR << "An connection error" << true << true << "";
    QTest::newRow("cancelled") << "pw" << true << 0 << teop_NONE << "" << false << false << "";
    // The process number, the error number and the error text in the log line are the fixed
    // answers of the scripted link. The message is followed by the restart advice, which is left
    // out here.
    QTest::newRow("launcher silent")
        << "pw" << true << -3 << teop_NONE << "Failed to read the Status from OpenVPN for Orvane." << false
        << false << "CONNECT V2: [ConnectOVPN], Result = -3,PID = 4711, ErrNum = 2, ErrMsg = no PID";
}

void TestConnection::version2ConnectFailures()
{
    QFETCH(QString, message);
    QFETCH(QString, logLine);
    Fixture f;
    f.form->working_password = DATA(QString, password);
    f.link.portTestPasses = DATA(bool, portTest);
    f.link.connectResult = DATA(int, result);
    f.link.connectError = DATA(Tovpn_error, error);
    QSignalSpy browserPage(f.form.get(), &TForm_Main::showBrowserPage);
    QSignalSpy panel(f.form.get(), &TForm_Main::informationText);

    QVERIFY(!f.connection.Connect2VPN_V2(true));
    QVERIFY(!f.form->Connecting2VPN_V2 && !f.form->Connected2VPN_V2);
    QCOMPARE(f.link.count(QStringLiteral("SetInfoOrvane")), 0);
    // An empty password or a failed port test must stop the connect before the tunnel. In the
    // other rows it is tried once, with no second attempt after a failure.
    QCOMPARE(f.link.count(QStringLiteral("ConnectOVPN")),
             f.form->working_password.isEmpty() || !f.link.portTestPasses ? 0 : 1);
    if (message.isEmpty())
        QVERIFY(f.messages.messages.isEmpty());
    else
        QVERIFY2(f.messages.messages.size() == 1 && f.messages.messages.at(0).text.startsWith(message),
                 qPrintable(f.messageTexts().join('|')));
    QCOMPARE(browserPage.count() > 0, DATA(bool, browserPage));
    // The panel text may be sent several times during a connect, so the reset text is looked for
    // in all of them and not just in the last.
    bool resetShown = false;
    for (const auto &args : panel)
        resetShown = resetShown || args.at(0).toString().contains(QLatin1String("Service is reseting"));
    QCOMPARE(resetShown, DATA(bool, reset));
    if (!logLine.isEmpty())
        QVERIFY(f.log().contains(logLine));
}

// The two rows set opposite flags: either a connection exists, or a connect is still running when
// the user logs out.
void TestConnection::version2Disconnect_data()
{
    QTest::addColumn<bool>("connecting");
    QTest::newRow("after the connect") << false;
    QTest::newRow("during the connect") << true;
}

void TestConnection::version2Disconnect()
{
    QFETCH(bool, connecting);
    Fixture f;
    f.form->TimerOrvane.start();
    f.form->Connecting2VPN_V2 = connecting;
    f.form->Connected2VPN_V2 = !connecting;
    // The same method disconnects when it gets false. It returns true here in both rows, while a
    // connect returns true just when it succeeded.
    QVERIFY(f.connection.Connect2VPN_V2(false));
    QVERIFY(!f.form->TimerOrvane.isActive());
    // The device routes go first, before anything is done to the tunnel they lead through.
    QCOMPARE(f.link.calls.first(), QStringLiteral("DeleteRoutes2Device"));
    // A running connect is told to cancel, and DisConnectOVPN is not called. With a finished
    // connect it is the other way round: no cancel, one disconnect.
    QCOMPARE(f.link.cancel, connecting);
    QCOMPARE(f.link.count(QStringLiteral("DisConnectOVPN")), connecting ? 0 : 1);
    QVERIFY(!f.form->Connecting2VPN_V2 && !f.form->Connected2VPN_V2);
    QCOMPARE(f.browser.loads.size(), 1); // the portal start page
    QVERIFY(f.log().contains(QLatin1String("DISCONNECT V2: [LoadStartpage], Account = tech")));
}

// ---- Version 1 ----------------------------------------------------------------------------

void TestConnection::version1MissingCredentialsTearsDown()
{
    Fixture f(QStringLiteral("1"));
    f.form->working_password.clear();
    f.form->Connect2VPN = true;
    QSignalSpy progress(&f.connection, &ConnectionController::showProgressWindow);
    QSignalSpy hide(f.form.get(), &TForm_Main::hideProgressWindow);
    // Version 1 has no connect call of its own. The tick compares the wish in Connect2VPN with the
    // fact in FlagConnect2VPN and acts when they differ; here a tunnel is wanted and none is
    // there.
    f.form->TimerConnectStateMachineTimer();
    QCOMPARE(f.messageTexts(), QStringList{MissingCredentialsMessage});
    // The whole list is compared. Neither a port test nor ConnectOVPN may appear, but the teardown
    // runs although no tunnel was made.
    QCOMPARE(f.link.calls,
             (QStringList{QStringLiteral("DeleteRoutes2Device"), QStringLiteral("DisConnectOVPN")}));
    QCOMPARE(progress.count(), 1);
    QCOMPARE(hide.count(), 1);
    // The wish has to be dropped too. Left at true, it would differ from FlagConnect2VPN again,
    // and the next tick would bring up the same message.
    QVERIFY(!f.form->Connect2VPN && !f.form->FlagConnect2VPN && !f.form->Connect2Start);
    QCOMPARE(f.browser.loads.size(), 1);
    // The state machine keeps ticking after the failure, so that a later login is noticed.
    QVERIFY(f.form->TimerConnectStateMachine.isActive());
}

void TestConnection::version1ConnectLogsInThroughTheTunnel()
{
    Fixture f(QStringLiteral("1"));
    GlobalSettings.portalurl = QStringLiteral("/portal");
    f.form->Connect2VPN = true;
    f.form->PRGCMD_StartSilent = true; // no progress window
    QSignalSpy progress(&f.connection, &ConnectionController::showProgressWindow);
    bool startSeen = false;
    // Connect2Start is set while the connect runs and cleared when it ends, so it has to be read
    // from inside ConnectOVPN. The check after the tick expects it to be false again.
    f.link.duringConnect = [&] { startSeen = f.form->Connect2Start; };
    // The portal's login lands on the device list a moment after it was asked for.
    QTimer::singleShot(50, &f.browser, [&] {
        f.browser.finishLoad(
            QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvorn&view=devices&x=1"));
    });
    // This call returns after the login has ended, not before. The shot above is set up first
    // because it has to fire while the tick is still waiting for the page; queued after this line
    // it would come too late.
    f.form->TimerConnectStateMachineTimer();

    QVERIFY(f.messages.messages.isEmpty());
    QVERIFY(startSeen);
    QCOMPARE(progress.count(), 0);
    // Wish and fact now agree, which is what lets the second tick below do nothing.
    QVERIFY(f.form->Connect2VPN && f.form->FlagConnect2VPN && !f.form->Connect2Start);
    QVERIFY(f.form->TimerOrvane.isActive());
    QCOMPARE(f.form->Timerout.interval(), 30000); // later port tests keep this interval
    QCOMPARE(f.browser.loads.size(), 1);
    // Just the beginning is compared, as the address may go on after the password. The path
    // contains the portalurl set above.
    QVERIFY(f.browser.loads.at(0).startsWith(QLatin1String(
        "http://10.0.1.1/portal/index.php?option=com_kelvorn&view=autologin&user=tech&password=pw")));
    QCOMPARE(f.form->StatusMessageConnecting, QStringLiteral("Connection established. Login in progress..."));
    const QString log = f.log();
    QVERIFY(log.contains(QLatin1String("CONNECT: [SetInfoPortal], Result = 1")));
    QVERIFY(log.contains(QLatin1String("CONNECT: [Login1], Result = 0")));
    QVERIFY(
        log.contains(QLatin1String("CONNECT: [Login2], Result = 0, Url = http://10.0.1.1/portal/index.php")));

    // A second tick with the tunnel wanted and made does nothing.
    f.link.calls.clear();
    f.form->TimerConnectStateMachineTimer();
    QVERIFY(f.link.calls.isEmpty());
}

// A portal load of the login that fails on the network leaves the engine's error page: the
// login is asked for again (the error page is never loading here, nothing is stopped), until the
// device list comes or the 30 s bound has passed.
void TestConnection::version1LoginRetriesAfterTheErrorPage_data()
{
    // The number of failing loads is also the number of extra logins expected: 2 failures mean
    // three login addresses in the browser's list.
    QTest::addColumn<int>("failures"); // loads that fail before the next one
    QTest::addColumn<bool>("arrives"); // the load after them ends on the device list, or never ends
    QTest::newRow("one failed load, then the device list") << 1 << true;
    QTest::newRow("two failed loads, then the device list") << 2 << true;
    QTest::newRow("the retried load never ends") << 1 << false;
}

void TestConnection::version1LoginRetriesAfterTheErrorPage()
{
    QFETCH(int, failures);
    QFETCH(bool, arrives);
    const QString devices =
        QStringLiteral("http://10.0.1.1/portal/index.php?option=com_kelvorn&view=devices");
    Fixture f(QStringLiteral("1"));
    f.form->Connect2VPN = true;
    // Set before the tick, which loads the login address and waits for its end. The hook runs for
    // the loads that follow too, so the retries get their answers without further set-up.
    f.browser.afterLoad = [&](const QString &address) {
        // The list already holds the current load. With failures = 2 it has 1, 2 and then 3
        // entries, so the first two loads fail and the third does not. This is worked out now and
        // copied into the shot, since the list may have grown when the shot fires.
        const bool fails = f.browser.loads.size() <= failures;
        // The answer comes a little later, from the event loop, as it would from a real page load.
        // The browser is the context object, so a shot still waiting when the fixture ends is
        // dropped with it.
        QTimer::singleShot(20, &f.browser, [&f, address, fails, arrives, devices] {
            f.browser.beginLoad(address);
            // Three endings: a network error, the device list, or none at all. In the last case
            // the handler of the 30 s timer is called by hand after 100 ms, which ends the waiting
            // without the real time passing.
            if (fails)
                f.browser.endLoadWithError(address, -101, QStringLiteral("net::ERR_CONNECTION_RESET"));
            else if (arrives)
                f.browser.endLoad(devices);
            else
                QTimer::singleShot(100, f.form.get(), [&f] { f.form->TimeroutTimer(); });
        });
    };
    f.form->TimerConnectStateMachineTimer();

    // One new login per error page; the error page is never loading here, nothing is stopped.
    const QString login = QStringLiteral(
        "http://10.0.1.1/portal/index.php?option=com_kelvorn&view=autologin&user=tech&password=pw");
    // Other addresses are filtered out, since a failed connect adds the start page to the list.
    QCOMPARE(int(f.browser.loads.filter(login).size()), failures + 1);
    // A connect that fails ends on the local start page.
    QCOMPARE(f.browser.loads.size(), failures + (arrives ? 1 : 2));
    QCOMPARE(f.browser.stops, 0);
    const QString log = f.log();
    // The retry is logged with the address of the error page that set it off, not with the login
    // address. One line is due per failed load.
    QCOMPARE(int(log.count(QLatin1String("CONNECT: [LoginRetry], Url = data:text/html,chromewebdata"))),
             failures);
    if (arrives) {
        QVERIFY(log.contains(QLatin1String("CONNECT: [Login2], Result = 0, Url = ") + devices));
        QVERIFY(f.messages.messages.isEmpty());
        QVERIFY(f.form->FlagConnect2VPN);
        return;
    }
    // The bound has run out: the login's result is 1, where the device list gives 0.
    QVERIFY(log.contains(QLatin1String("CONNECT: [Login2], Result = 1")));
    QCOMPARE(f.messageTexts(),
             QStringList{QStringLiteral("The server pages could not be loaded in the expected "
                                        "time.\r\nPlease try again later!")});
    // A login that fails takes the finished tunnel down again: both flags are cleared, OpenVPN is
    // disconnected once, and the polling timer is stopped.
    QVERIFY(!f.form->Connect2VPN && !f.form->FlagConnect2VPN);
    QCOMPARE(f.link.count(QStringLiteral("DisConnectOVPN")), 1);
    QVERIFY(!f.form->TimerOrvane.isActive());
}

void TestConnection::version1Disconnect()
{
    Fixture f(QStringLiteral("1"));
    // A tunnel is there and no longer wanted, the reverse of the connect tests. The flag is set by
    // hand, so no connect has to run first and the call list holds just the teardown.
    f.form->FlagConnect2VPN = true;
    f.form->Connect2VPN = false; // the logout
    f.form->TimerOrvane.start();
    f.form->TimerConnectStateMachineTimer();
    QVERIFY(!f.form->FlagConnect2VPN);
    QVERIFY(!f.form->TimerOrvane.isActive());
    // The same two calls in the same order as after missing credentials: first the routes, then
    // the tunnel.
    QCOMPARE(f.link.calls,
             (QStringList{QStringLiteral("DeleteRoutes2Device"), QStringLiteral("DisConnectOVPN")}));
    QCOMPARE(f.browser.loads.size(), 1);
}

void TestConnection::cancelButtonEndsTheConnect()
{
    Fixture f;
    // Result 0 with no error set is what a stopped connect gives, the row "cancel" in
    // connectFailureMessages.
    f.link.connectResult = 0;
    f.link.duringConnect = [&] { f.connection.BtnCancelClick(); };
    QVERIFY(!f.connection.Connect2VPN_V2(true));
    // The link clears its flag at the start of ConnectOVPN, so a true here was set by the button
    // during the connect.
    QVERIFY(f.link.cancel);
    QVERIFY(f.messages.messages.isEmpty()); // a cancel is no failure to report
}

void TestConnection::failureSurvivesAStatusTickInsideTheConnect_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("version 1") << "1";
    QTest::newRow("version 2") << "2";
}

void TestConnection::failureSurvivesAStatusTickInsideTheConnect()
{
    // Both versions report the error after ConnectOVPN has returned, so a tick that clears it
    // earlier would cost the user the message in either of them.
    QFETCH(QString, version);
    Fixture f(version);
    f.link.connectResult = 0;
    // The connector notes the refused password, then stops OpenVPN; the status tick runs
    // during that stop.
    f.link.duringConnect = [&] {
        f.link.ovpn.state = top_AUTH_FAILED;
        // Set by the hook and not through connectError, because the link writes connectError after
        // the hook, and the tick has to see the error already.
        f.link.ovpn.lasterror = teop_AUTH_FAILURE;
        f.form->TimerStatusTimer();
    };
    // Version 1 connects from its state machine tick, version 2 through a direct call. In both,
    // the hook runs inside the link's ConnectOVPN.
    if (version == QLatin1String("1")) {
        f.form->Connect2VPN = true;
        f.form->TimerConnectStateMachineTimer();
    } else {
        QVERIFY(!f.connection.Connect2VPN_V2(true));
    }
    QVERIFY(!f.messages.messages.isEmpty());
    QVERIFY(f.messages.messages.first().text.startsWith(QLatin1String("The Authentification failed.")));
    // The state told by the tick inside the connect is still there after the connect has ended.
    QCOMPARE(f.form->VPN_Connect_State, 255);
    f.form->TimerStatusTimer(); // once the connect has ended the tick clears it
    QCOMPARE(f.link.ovpn.lasterror, teop_NONE);
}

// ---- The program's wiring of the Layer-2 bridge --------------------------------------------

// The page's logout stops the bridge through the chain the program builds: page bridge,
// controller peers, connection controller, connector link, information exchange, connector,
// and a real orvaneserv; the status tick reads the bridge's enabling through the same chain.
void TestConnection::deviceServicesStopReachesTheBridge()
{
    // Its scripted link, controller and form take no part in this test. It prepares the globals
    // and the log, and lends its message recorder and its directory to the form built below.
    Fixture settings; // the settings and the log of a test home
    ServiceUnderTest service;
    QVERIFY(service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    service.start();
    QVERIFY2(service.waitUntilListening(), "orvaneserv does not listen");

    // The chain is built from the inside out. An object is handed to those declared after it, so
    // it also outlives them when the test ends.
    TForm_ovpn_connector connector;
    QStringList memo;
    connect(&connector, &TForm_ovpn_connector::diagnosticLine, this,
            [&memo](const QString &t) { memo << t; });
    // The port comes from the service that was just started and has to be set before
    // ConnectToOrvaneServ.
    connector.setOrvaneServPort(service.port());
    ServerReachability reachability;
    ConnectorLink link(&connector, &reachability);
    ConnectionController connection(&link);
    FakeBrowser browser;
    browser.created = true;
    TForm_Main form(&browser, &connection, settings.dir.path());
    form.setMessageView(&settings.messages);
    connection.attach(&form);
    connection.setDisconnectPauseMs(0);
    OrvaneExchange exchange(form, connector, nullptr);
    // Closes a circle that constructors cannot: the exchange needs the form, the form needs the
    // controller, and the controller needs the link. The link therefore gets its exchange hooks
    // afterwards, and before the first tick or stop that goes through them.
    link.setInformationExchange(ProgramExchangeHooks(connector, exchange));
    ControllerBridgePeers bridgePeers(connection);
    PageBridge bridge(form, bridgePeers);

    QVERIFY(connector.ConnectToOrvaneServ());
    // The service's greeting first, so that it is not taken for the stop's answer.
    QTRY_VERIFY_WITH_TIMEOUT(!memo.filter(QStringLiteral("RCV-OrvaneServ: ")).isEmpty(), 3000);

    // A tunnel whose session has the bridge the exchange started.
    connector.ovpn_status.state = top_CONNECTED;
    ResetInfoOrvane(ActiveConnection);
    // ActiveConnection is a global, so it is reset first to drop what other code left in it. The
    // bridge is then marked as enabled here and on the form; no start command is sent to the
    // service.
    ActiveConnection.l2overl3_enabled = true;
    form.VLanseekactive = true;
    form.VLanseekState = 2;
    form.TimerStatusTimer();
    // Panel 4 shows the bridge. Green here means that the tick read the enabling through the real
    // link, since no scripted answer exists in this chain.
    QCOMPARE(form.statusBarPanels()[4].color, PanelColor::Green);

    // Drops the greeting and anything before it, so that entry 0 below is the first line after the
    // stop.
    memo.clear();
    bridge.StopDeviceServices();
    // Checked without waiting: the command has to be on its way when StopDeviceServices returns.
    // The answer comes over the connection later and gets up to 3 seconds.
    QCOMPARE(memo.value(0), QStringLiteral("SND-OrvaneServ: l2ovl3_stop"));
    QTRY_VERIFY_WITH_TIMEOUT(memo.contains(QStringLiteral("RCV-OrvaneServ: OK\r")), 3000);
    QVERIFY(!ActiveConnection.l2overl3_enabled);
    QVERIFY(!form.VLanseekactive);
    QCOMPARE(form.VLanseekState, 0);
    form.TimerStatusTimer();
    // The tick must not turn the panel green again, which it would if the enabling were still read
    // as set.
    QCOMPARE(form.statusBarPanels()[4].color, PanelColor::ButtonFace);
    // The timer is stopped first, so that no further tick goes through the chain while the
    // connection and the service are being closed.
    form.TimerStatus.stop();
    connector.DisconnectFromOrvaneServ();
    QVERIFY(service.stop());
}

// Needs no display: it creates a QCoreApplication, whose event loop is enough for the timers used
// here. The moc file is included below because the class with Q_OBJECT stands in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"

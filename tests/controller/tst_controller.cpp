// The controller's spine: the command line and start types, window creation on real settings
// files, the first show and start timer, SystemStartup and SystemReset against recorded peers,
// the close sequence with its logout wait, the messages, and the status bar's panels and clicks.
#include "../portal/controller_fixture.h"
#include "client/core/single_instance.h"
#include "common/ini_file.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

// Qt Test passes table cells as QVariants, so a type used as a column must be known to the
// meta-type system. The macro has to stand at file scope and before the data functions that call
// addColumn with these types. A new enum or struct used as a column belongs in this list too.
Q_DECLARE_METATYPE(Tprgstarttype)
Q_DECLARE_METATYPE(tServer)
Q_DECLARE_METATYPE(PanelColor)
Q_DECLARE_METATYPE(StatusBarInputs)

class TestController : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order declared here. A slot ending in _data is not a test
    // itself: it fills the table for the slot of the same name, which then runs once per row. The
    // two names must therefore be changed together.
    void commandLine_data();
    void commandLine();
    void remoteDebuggingPort_data();
    void remoteDebuggingPort();

    void creationReadsSettingsAndOpensTheLog_data();
    void creationReadsSettingsAndOpensTheLog();
    void firstShowCreatesBrowserAndArmsTimers();
    void browserCreationIsRetried();
    void silentStartMinimises();
    void startTimerStartsUpAndSelectsTheServer();
    void startupChecksTheServices_data();
    void startupChecksTheServices();
    void startupKeepsThePortTheTestFound();
    void startTestsTheServerItStartsWith_data();
    void startTestsTheServerItStartsWith();
    void missingTunnelAdapterIsReported();
    void systemResetReconnectsTheService();
    void tickShowsDeferredErrorText();
    void statusTickShowsTheService_data();
    void statusTickShowsTheService();
    void statusTickFeedsTheDeviceServices_data();
    void statusTickFeedsTheDeviceServices();
    void statusTickTellsThePageOfAUsbChange();

    void closeRefusedWhileConnectedToADevice();
    void closeSequenceRunsInOrder();
    void closeWaitsForTheLogoutPage_data();
    void closeWaitsForTheLogoutPage();
    void exitButton_data();
    void exitButton();
    void messagesGoToTheOneWindow();

    void statusBar_data();
    void statusBar();
    void statusBarClicks_data();
    void statusBarClicks();
    void statusWindowPlacement_data();
    void statusWindowPlacement();
    void oneInstanceHoldsTheLock();
};

// The arguments are single letters or letter-colon pairs, matched without regard to case, while
// the value after the colon keeps its case: "U:Max@Firm" gives the user "Max@Firm". The start type
// follows from the user and the server: user alone gives Tpst_userpwd, server alone Tpst_server,
// both together Tpst_userpwd_server.
void TestController::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("connect");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("server");
    QTest::addColumn<Tprgstarttype>("startType");
    QTest::newRow("nothing") << QStringList() << false << false << ""
                             << ""
                             << "" << Tpst_NONE;
    QTest::newRow("upper-case S and C") << QStringList{"S", "C"} << true << true << ""
                                        << ""
                                        << "" << Tpst_NONE;
    // The flags count just as whole arguments. Matching by first letter would make "ss" a silent
    // start and "cx" a connect.
    QTest::newRow("s with more is not s") << QStringList{"ss", "cx"} << false << false << ""
                                          << ""
                                          << "" << Tpst_NONE;
    QTest::newRow("all three keep their case")
        << QStringList{"U:Max@Firm", "P:SeCrEt", "L:Lab Server"} << false << false << "Max@Firm"
        << "SeCrEt"
        << "Lab Server" << Tpst_userpwd_server;
    QTest::newRow("user only") << QStringList{"u:a@b"} << false << false << "a@b"
                               << ""
                               << "" << Tpst_userpwd;
    QTest::newRow("server only") << QStringList{"l:lab"} << false << false << ""
                                 << ""
                                 << "lab" << Tpst_server;
    // The password is stored, but the start type stays Tpst_NONE, because a user or a server is
    // needed to move it.
    QTest::newRow("password alone changes nothing") << QStringList{"p:pw"} << false << false << ""
                                                    << "pw"
                                                    << "" << Tpst_NONE;
    // The prefix is looked for at the start of the argument and just once. What follows "u:" is
    // taken as it stands, so the user becomes "p:x" and the password stays empty.
    QTest::newRow("u: wins over p: in one argument") << QStringList{"u:p:x"} << false << false << "p:x"
                                                     << ""
                                                     << "" << Tpst_userpwd;
    // "d:9222" leaves these fields untouched as well: the debugging port is read from the same
    // arguments by the separate function RemoteDebuggingPort, tested below.
    QTest::newRow("unknown ignored") << QStringList{"--foo", "x", "d:9222"} << false << false << ""
                                     << ""
                                     << "" << Tpst_NONE;
}

void TestController::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, silent);
    // This local variable hides QObject::connect for the rest of the function, so a signal
    // connection added here would need the qualified name.
    QFETCH(bool, connect);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, server);
    QFETCH(Tprgstarttype, startType);
    // A fresh fixture per row keeps a flag or name parsed in one row from showing up in the next.
    ControllerFixture f;
    f.form->Initialise(arguments);
    QCOMPARE(f.form->PRGCMD_StartSilent, silent);
    QCOMPARE(f.form->PRGCMD_Connect, connect);
    QCOMPARE(f.form->PRGCMD_User, user);
    QCOMPARE(f.form->PRGCMD_password, password);
    QCOMPARE(f.form->PRGCMD_server, server);
    QCOMPARE(f.form->PRGCMD_starttype, startType);
}

// 0 stands for no debugging port, both when no d: argument is given and when its value cannot be
// used.
void TestController::remoteDebuggingPort_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("port");
    QTest::newRow("none") << QStringList{"s"} << 0;
    QTest::newRow("9222") << QStringList{"d:9222"} << 9222;
    QTest::newRow("upper case") << QStringList{"D:9333"} << 9333;
    QTest::newRow("letters") << QStringList{"d:abc"} << 0;
    QTest::newRow("last wins") << QStringList{"d:9222", "d:9444"} << 9444;
    // The last d: argument decides even when it is unusable. The result is 0, not a fall back to
    // the 9222 given before it.
    QTest::newRow("last not a number") << QStringList{"d:9222", "d:x"} << 0;
    // 70000 is above the highest port, 65535. Cut down to 16 bits it would become 4464, so this
    // row also catches a conversion that narrows before it checks the range.
    QTest::newRow("out of range") << QStringList{"d:70000"} << 0;
}

void TestController::remoteDebuggingPort()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, port);
    QCOMPARE(RemoteDebuggingPort(arguments), port);
}

void TestController::creationReadsSettingsAndOpensTheLog_data()
{
    QTest::addColumn<bool>("extendedLogging");
    QTest::newRow("log on") << true;
    QTest::newRow("log off") << false;
}

// The form is built by hand here because the environment and the settings file must be in place
// before FormCreate reads them. The row decides whether the settings ask for a log, and the log
// file must exist in exactly that case.
void TestController::creationReadsSettingsAndOpensTheLog()
{
    QFETCH(bool, extendedLogging);
    QTemporaryDir dir;
    // Data, state and cache each get a folder of their own below the temporary directory. The
    // checks can so tell which of the three a file went to, and the real folders of the user
    // running the test stay untouched.
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_STATE_HOME", dir.filePath(QStringLiteral("state")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral("cache")).toLocal8Bit());
    qputenv("VELMORA_HKLM", dir.filePath(QStringLiteral("hklm.ini")).toLocal8Bit());
    qputenv("VELMORA_HKCU", dir.filePath(QStringLiteral("hkcu.ini")).toLocal8Bit());
    // The settings file is named after the running program, here the test binary itself. Working
    // the name out instead of writing it down keeps the test valid when the binary is renamed, and
    // the comparison with ProgramName below confirms that the form arrives at the same name.
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    const QString dataDir = dir.filePath(QStringLiteral("data/Brakstad/Velmora"));
    // The folder must exist before the settings can be saved into it; on a fresh temporary
    // directory nothing has made it yet.
    QVERIFY(QDir().mkpath(dataDir));
    {
        IniFile ini(dataDir + QLatin1Char('/') + program + QStringLiteral(".INI"));
        ini.writeString("GENERAL", "extended_logging", extendedLogging ? "1" : "0");
        ini.writeString("GENERAL", "login_username", "saved@acc");
        ini.writeString("GENERAL", "ServiceName", "myserv");
        ini.writeString("SERVER0", "name", "lab");
        ini.writeString("SERVER0", "servername", "lab.test");
        // The gap between SERVER0 and SERVER3 is deliberate: reading must not stop at the first
        // missing number. This entry also has no servername and is still expected in the list of
        // names.
        ini.writeString("SERVER3", "name", "other");
        QVERIFY(ini.save());
    }
    FakeBrowser browser;
    PeersRecorder peers;
    TForm_Main form(&browser, &peers, dir.path());
    // The command line brings a password and no user. The user therefore comes from login_username
    // in the file and the password from the argument, and the checks on working_username and
    // working_password show that the two sources are combined.
    form.FormCreate({QStringLiteral("p:cmdpw")});
    QCOMPARE(ProgramName, program);
    QCOMPARE(form.CertDir, dir.filePath(QStringLiteral("cache/velmora"))); // the portal's downloads
    // The downloads and the log are the technician's own (cache and state folders, 0700), never
    // in the data directory that an installation for all users shares.
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("cache/velmora/updates"))).isDir());
    // On Unix, Qt reports the owner's rights a second time as those of the current user, so mode
    // 0700 appears as both the Owner and the User flags. A right for group or others would add a
    // flag and fail the comparison.
    QCOMPARE(QFile::permissions(dir.filePath(QStringLiteral("cache/velmora/updates"))),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser |
                 QFile::ExeUser);
    QVERIFY(!QFileInfo::exists(dataDir + QStringLiteral("/updates")));
    QCOMPARE(form.ServiceName, QStringLiteral("myserv"));
    QCOMPARE(form.serverListNames(), QStringList({"lab", "other"}));
    QCOMPARE(form.working_username, QStringLiteral("saved@acc"));
    QCOMPARE(form.working_password, QStringLiteral("cmdpw"));
    const QString logFile = dir.filePath(QStringLiteral("state/velmora/")) + program + QStringLiteral(".log");
    // With logging off the file must not even be created empty, which is why its existence is
    // compared with the row's flag.
    QCOMPARE(QFile::exists(logFile), extendedLogging);
    if (extendedLogging)
        QCOMPARE(QFile::permissions(logFile), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    QVERIFY(!QFile::exists(dataDir + QLatin1Char('/') + program + QStringLiteral(".log")));
    // The log is reached through free functions and outlives the form. Closing it and switching it
    // off keeps later tests from writing into a temporary directory that is removed when this
    // function returns.
    LogClose();
    LogSetEnabled(false);
    qunsetenv("XDG_DATA_HOME");
    qunsetenv("XDG_STATE_HOME");
    qunsetenv("XDG_CACHE_HOME");
}

// FormShow prepares the start but does not carry it out: it locks the window's input, creates the
// browser and arms the timers. The start itself follows when TimerStart fires, which this test
// does not wait for.
void TestController::firstShowCreatesBrowserAndArmsTimers()
{
    ControllerFixture f;
    // The fake begins without a browser, so that created can turn true just through the form's own
    // call.
    f.browser.created = false;
    f.form->Initialise({});
    QSignalSpy enabled(f.form.get(), &TForm_Main::mainWindowEnabled);
    QSignalSpy minimise(f.form.get(), &TForm_Main::minimiseWindow);
    f.form->FormShow();
    QCOMPARE(enabled.size(), 1);
    // The window is disabled at first show. The start timer's handler enables it again, as
    // startTimerStartsUpAndSelectsTheServer checks.
    QCOMPARE(enabled.at(0).at(0).toBool(), false);
    QVERIFY(f.browser.created);
    QVERIFY(f.form->SystemStarted);
    QVERIFY(f.form->TimerStart.isActive());
    QCOMPARE(f.form->TimerStart.interval(), 500);
    QVERIFY(f.form->TimerStart.isSingleShot());
    QVERIFY(f.form->TimerConnectStateMachine.isActive());
    QVERIFY(!f.form->TimerInitChromium.isActive());
    QCOMPARE(minimise.size(), 0);
    // A second show creates nothing again.
    f.form->FormShow();
    // The count of 1 covers both shows. SystemStarted is already true at the second, and the
    // browser from the first must be kept.
    QCOMPARE(f.browser.createCalls, 1);
    f.form->TimerStart.stop();
    f.form->TimerConnectStateMachine.stop();
}

// The retry handler is called directly instead of waiting 300 ms for its timer. The count of 3 is
// made up of one failed try in FormShow, one failed try in the first handler call, and the one
// that succeeds once canCreate is true.
void TestController::browserCreationIsRetried()
{
    ControllerFixture f;
    f.browser.created = false;
    f.browser.canCreate = false;
    f.form->Initialise({});
    f.form->FormShow();
    QVERIFY(f.form->TimerInitChromium.isActive());
    QCOMPARE(f.form->TimerInitChromium.interval(), 300);
    f.form->TimerInitChromiumTimer();
    // A failed try must leave the timer running, otherwise the window would stay without a browser
    // for good.
    QVERIFY(f.form->TimerInitChromium.isActive());
    f.browser.canCreate = true;
    f.form->TimerInitChromiumTimer();
    QVERIFY(f.browser.created);
    QVERIFY(!f.form->TimerInitChromium.isActive());
    QCOMPARE(f.browser.createCalls, 3);
    f.form->TimerStart.stop();
    f.form->TimerConnectStateMachine.stop();
}

// In a silent start FormShow itself minimises the window and closes the splash. In a normal start
// the splash goes later, in the start timer's handler, so that handler has to tell the two cases
// apart.
void TestController::silentStartMinimises()
{
    ControllerFixture f;
    f.form->Initialise({QStringLiteral("S")});
    QSignalSpy minimise(f.form.get(), &TForm_Main::minimiseWindow);
    QSignalSpy splash(f.form.get(), &TForm_Main::closeSplash);
    f.form->FormShow();
    QCOMPARE(minimise.size(), 1);
    QCOMPARE(splash.size(), 1);
    f.form->TimerStartTimer();
    QCOMPARE(splash.size(), 1); // the start timer leaves a silent start's splash alone
    f.form->TimerStatus.stop();
    f.form->TimerConnectStateMachine.stop();
}

// This test lets the real timer fire and so covers the path from the first show through the
// service start to the portal page. The texts, signals and peer calls checked below are what that
// one handler leaves behind.
void TestController::startTimerStartsUpAndSelectsTheServer()
{
    ControllerFixture f({MakeServer("lab", "portal.test", "2")});
    GlobalSettings.lastSelectedServer = QStringLiteral("lab");
    f.form->Initialise({});
    f.form->FormShow();
    // The spies are made after FormShow, so the signal that disabled the window is not in the
    // count. The single signal expected below is the one that enables it.
    QSignalSpy enabled(f.form.get(), &TForm_Main::mainWindowEnabled);
    QSignalSpy splash(f.form.get(), &TForm_Main::closeSplash);
    QSignalSpy information(f.form.get(), &TForm_Main::informationText);
    // The 500 ms single shot turns inactive just before its handler runs. The condition is tested
    // between passes of the event loop, though, so the handler has returned by the time the checks
    // go on.
    QTRY_VERIFY_WITH_TIMEOUT(!f.form->TimerStart.isActive(), 2000);
    QCOMPARE(information.size(), 2);
    QCOMPARE(information.at(0).at(0).toString(), QStringLiteral("The Orvane Service is starting..."));
    // The empty text takes the starting message off the information panel again. Without it the
    // panel would go on announcing a start that is over.
    QCOMPARE(information.at(1).at(0).toString(), QString());
    QCOMPARE(f.browser.loads.size(), 1);
    QCOMPARE(splash.size(), 1);
    QCOMPARE(enabled.size(), 1);
    QVERIFY(enabled.at(0).at(0).toBool());
    QCOMPARE(f.peers.calls.last(), QStringLiteral("OpenVCOM_Port"));
    QVERIFY(f.form->TimerStatus.isActive());
    f.form->TimerStatus.stop();
    f.form->TimerConnectStateMachine.stop();
    // Showing the window again later does not take the input away.
    enabled.clear();
    // FormShow locks the input for the first start alone. If it did so at a later show, no start
    // timer would follow to unlock it.
    f.form->FormShow();
    QCOMPARE(enabled.size(), 0);
}

void TestController::startupChecksTheServices_data()
{
    QTest::addColumn<QStringList>("running");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("connects");
    // Both messages share this ending, which is compared letter for letter, so a change to the
    // wording has to be made in the program and here together.
    const QString tail =
        QStringLiteral(" service ist not running.\r\nPlease restart that service or reboot your computer!");
    QTest::newRow("both run") << QStringList{"orvaneserv", "OpenVPNServiceInteractive$Orvane"}
                              << QStringList() << true;
    QTest::newRow("service stopped") << QStringList{"OpenVPNServiceInteractive$Orvane"}
                                     << QStringList{"The Orvane" + tail} << false;
    // The two services are judged separately. A stopped launcher is reported and asks for the
    // window to close, yet the connection to orvaneserv is still made, because that depends on
    // orvaneserv alone.
    QTest::newRow("launcher stopped")
        << QStringList{"orvaneserv"} << QStringList{"The OpenVPNServiceInteractive$Orvane" + tail} << true;
    QTest::newRow("both stopped") << QStringList()
                                  << QStringList{"The Orvane" + tail,
                                                 "The OpenVPNServiceInteractive$Orvane" + tail}
                                  << false;
}

void TestController::startupChecksTheServices()
{
    QFETCH(QStringList, running);
    QFETCH(QStringList, messages);
    QFETCH(bool, connects);
    ControllerFixture f;
    f.peers.runningServices = running;
    f.form->Initialise({});
    GlobalSettings.vpnServerDNSIP = QStringLiteral("portal.test");
    QSignalSpy close(f.form.get(), &TForm_Main::closeMainWindow);
    f.form->SystemStartup();
    QStringList shown;
    for (const RecordedMessage &m : f.messages.messages)
        shown << m.text;
    QCOMPARE(shown, messages);
    // There is one close request per message, so with both services stopped the signal comes
    // twice.
    QCOMPARE(close.size(), messages.size());
    QCOMPARE(f.peers.calls.contains(QStringLiteral("ConnectServiceInterface")), connects);
    // The remaining steps run after a close request too.
    QVERIFY(f.peers.calls.contains(QStringLiteral("StopOpenVPNService")));
    QVERIFY(f.peers.calls.contains(QStringLiteral("VCOMLanSettings")));
    f.form->TimerStatus.stop();
}

// The first start shows that the port found by the test is kept and that leftovers of an earlier
// run are cleared. The second shows that dont_portcheck skips the test while the start otherwise
// runs.
void TestController::startupKeepsThePortTheTestFound()
{
    ControllerFixture f;
    f.form->Initialise({});
    GlobalSettings.vpnServerDNSIP = QStringLiteral("portal.test");
    // The port is an index, not a port number: closeWaitsForTheLogoutPage sets the same 2 and
    // expects :443 in the address.
    f.peers.foundPort = 2;
    // These fields get values a fresh form would not have. Otherwise the checks below would pass
    // even if SystemStartup left them alone.
    f.form->StatusMessageTestServerConnection = QStringLiteral("old");
    f.form->ReloadRetryCnt = 2;
    f.form->VLanseekState = -1;
    f.form->SystemStartup();
    QCOMPARE(GlobalSettings.port, 2);
    QVERIFY(f.form->StatusMessageTestServerConnection.isEmpty());
    QCOMPARE(f.form->ReloadRetryCnt, 0);
    QCOMPARE(f.form->VLanseekState, 0);
    QVERIFY(f.peers.calls.contains(QStringLiteral("ResetInfoOrvane")));

    // The first start's calls must go before the second start, or a TestServerConnection recorded
    // then would be taken for a new one.
    f.peers.calls.clear();
    GlobalSettings.dont_portcheck = true;
    f.form->SystemStartup();
    QVERIFY(!f.peers.calls.contains(QStringLiteral("TestServerConnection")));
    f.form->TimerStatus.stop();
}

// The start tests the server of the entry it starts with, even when the settings file kept
// another; with no server set up at all it says so instead of testing the maker's placeholder.
void TestController::startTestsTheServerItStartsWith_data()
{
    QTest::addColumn<QList<tServer>>("servers");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("kept"); // vpnServerDNSIP as the settings file left it
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("tested");
    QTest::addColumn<QStringList>("messages");
    const QList<tServer> two{MakeServer("lab", "portal.test", "2"), MakeServer("other", "other.test", "1")};
    // The value kept in the settings is the placeholder, but "lab" is selected, so portal.test is
    // tested. The entry has to be copied into the global settings before the port test runs; in
    // the opposite order the old value would be tested.
    QTest::newRow("selected entry, file kept the placeholder")
        << two << "lab" << DefaultVpnServerDNSIP << QStringList() << QStringList{"portal.test"}
        << QStringList();
    QTest::newRow("selected entry, file kept an older server")
        << two << "other"
        << "portal.test" << QStringList() << QStringList{"other.test"} << QStringList();
    // A server named on the command line wins over the last selected one: "lab" was kept,
    // "l:other" is given, and other.test is tested.
    QTest::newRow("server from the command line")
        << two << "lab" << DefaultVpnServerDNSIP << QStringList{"l:other"} << QStringList{"other.test"}
        << QStringList();
    QTest::newRow("no settings at all") << QList<tServer>() << "" << DefaultVpnServerDNSIP << QStringList()
                                        << QStringList() << QStringList{NoServerSetUpMessage("Orvane")};
    // Having an entry is not enough. One that still carries the placeholder address counts as no
    // server set up, so nothing is tested and the same message appears as with an empty list.
    QTest::newRow("selected entry is the placeholder")
        << QList<tServer>{MakeServer("Orvane", DefaultVpnServerDNSIP, "1")} << "Orvane"
        << DefaultVpnServerDNSIP << QStringList() << QStringList()
        << QStringList{NoServerSetUpMessage("Orvane")};
}

void TestController::startTestsTheServerItStartsWith()
{
    QFETCH(QList<tServer>, servers);
    QFETCH(QString, selected);
    QFETCH(QString, kept);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, tested);
    QFETCH(QStringList, messages);
    ControllerFixture f(servers);
    GlobalSettings.lastSelectedServer = selected;
    GlobalSettings.vpnServerDNSIP = kept;
    f.form->Initialise(arguments);
    // Calling the handler directly skips the first show and the 500 ms wait. The browser and the
    // window's input play no part in what is checked here.
    f.form->TimerStartTimer();
    f.form->TimerStatus.stop();
    QCOMPARE(f.peers.testedServers, tested);
    QStringList shown;
    for (const RecordedMessage &m : f.messages.messages)
        shown << m.text;
    QCOMPARE(shown, messages);
    // The portal of the entry loads after the test, as before.
    QCOMPARE(f.browser.loads.size(), selected.isEmpty() ? 0 : 1);
}

void TestController::missingTunnelAdapterIsReported()
{
    ControllerFixture f;
    f.peers.adapterPresent = false;
    f.form->Initialise({});
    f.form->FormShow();
    QCOMPARE(f.messages.messages.size(), 1);
    // The adapter's name stands between the two quoted pieces. Checking just the beginning and the
    // end leaves the name out of the test.
    QVERIFY(f.messages.messages[0].text.startsWith(
        QStringLiteral("No VPN Network Adapter was found on your computer. Typically there should be a "
                       "Network Adapter called \"")));
    QVERIFY(f.messages.messages[0].text.endsWith(
        QStringLiteral("\" showing in your Networksettings. Please reinstall this software!")));
    QVERIFY(f.form->TimerStart.isActive()); // the start goes on
    f.form->TimerStart.stop();
    f.form->TimerConnectStateMachine.stop();
}

void TestController::systemResetReconnectsTheService()
{
    ControllerFixture f;
    f.form->Initialise({});
    // The two timers, the counter and both flags are set as a running session might leave them, so
    // that every one of them has something to be reset from.
    f.form->TimerStart.start();
    f.form->TimerOrvane.start();
    f.form->ReloadRetryCnt = 3;
    f.form->RouteAdded = f.form->VLanseekactive = true;
    QSignalSpy information(f.form.get(), &TForm_Main::informationText);
    f.form->SystemReset();
    QVERIFY(!f.form->TimerStart.isActive());
    QVERIFY(!f.form->TimerOrvane.isActive());
    QVERIFY(f.form->TimerStatus.isActive());
    QCOMPARE(f.form->ReloadRetryCnt, 0);
    QVERIFY(!f.form->RouteAdded && !f.form->VLanseekactive);
    QCOMPARE(information.at(0).at(0).toString(), QStringLiteral("The Orvane Service is reseting..."));
    const int disconnect = int(f.peers.calls.indexOf(QStringLiteral("DisconnectServiceInterface")));
    const int connect = int(f.peers.calls.indexOf(QStringLiteral("ConnectServiceInterface")));
    // indexOf gives -1 for a call that was not recorded, so the first condition proves the
    // disconnect took place. The second proves both that the connect took place and that it came
    // later: the old link has to go before a new one is opened.
    QVERIFY(disconnect >= 0 && connect > disconnect);
    f.form->TimerStatus.stop();
}

// A text left in _displayErrorText is shown by the next tick of the connection timer and then
// cleared, so it appears once and not again at every tick.
void TestController::tickShowsDeferredErrorText()
{
    ControllerFixture f;
    f.form->Initialise({});
    f.form->_displayErrorText = QStringLiteral("Please insert a password.");
    f.tick();
    QCOMPARE(f.messages.messages.size(), 1);
    QCOMPARE(f.messages.messages[0].text, QStringLiteral("Please insert a password."));
    QVERIFY(f.form->_displayErrorText.isEmpty());
    QCOMPARE(f.peers.calls.last(), QStringLiteral("ConnectionRequests"));
    QVERIFY(f.form->TimerConnectStateMachine.isActive()); // re-armed
    // While closing, a tick must not arm the timer again, or the state machine would go on working
    // beside the close sequence.
    f.form->Closeinprogress = true;
    f.tick();
    QVERIFY(!f.form->TimerConnectStateMachine.isActive());
    QCOMPARE(f.messages.messages.size(), 1);
}

void TestController::statusTickShowsTheService_data()
{
    QTest::addColumn<QStringList>("running");
    QTest::addColumn<QString>("panel1");
    QTest::newRow("running") << QStringList{"orvaneserv"} << "Orvane Service running";
    QTest::newRow("stopped") << QStringList() << "Orvane Service STOPPED";
}

void TestController::statusTickShowsTheService()
{
    QFETCH(QStringList, running);
    QFETCH(QString, panel1);
    ControllerFixture f;
    f.form->Initialise({});
    f.peers.runningServices = running;
    QCOMPARE(f.form->statusBarPanels()[1].text, QString()); // nothing before the first tick
    QSignalSpy changed(f.form.get(), &TForm_Main::statusChanged);
    f.form->TimerStatusTimer();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(f.form->statusBarPanels()[1].text, panel1);
    QVERIFY(f.form->TimerStatus.isActive());
    // The same rule holds for the status timer: once Closeinprogress is set the handler returns
    // without arming it again.
    f.form->Closeinprogress = true;
    f.form->TimerStatusTimer();
    QVERIFY(!f.form->TimerStatus.isActive());
}

namespace {
// Peers whose device services report what a test sets.
class DevicePeers : public PeersRecorder
{
public:
    // The defaults describe a quiet, healthy system. The USB service is running from the start
    // because a stopped one colours its panel red, which would show up in tests that are about
    // something else.
    bool lanseek = false, usbService = true, usbDevice = false;
    // The index is the port number as the form passes it, 1 or 2 in these tests. The third place
    // makes room for index 2, so that no call has to subtract one.
    bool portConnected[3] = {};
    PanelColor indicator[3] = {PanelColor::ButtonFace, PanelColor::ButtonFace, PanelColor::ButtonFace};
    bool LanseekEnabled() override { return lanseek; }
    bool USBoverIPServiceRunning() override { return usbService; }
    bool USBDeviceConnected() override { return usbDevice; }
    bool SerialPortConnected(int port) override { return portConnected[port]; }
    PanelColor SerialPortIndicator(int port) override { return indicator[port]; }
};

struct DeviceFixture : ControllerFixture {
    DevicePeers devices;
    DeviceFixture()
    {
        // The base fixture has already made a form on its own recorder. This assignment replaces
        // it with one that asks the devices member. The new form knows nothing of the old one's
        // set-up, so the message view and Initialise have to be repeated for it.
        form = std::make_unique<TForm_Main>(&browser, &devices, dir.path());
        form->setMessageView(&messages);
        form->Initialise({});
    }
    // C++ destroys the members of a derived struct before those of its base. Without this line
    // devices would be gone while the form in the base still holds a pointer to it.
    ~DeviceFixture() { form.reset(); } // before the peers it calls
};
} // namespace

void TestController::statusTickFeedsTheDeviceServices_data()
{
    QTest::addColumn<bool>("lanseek");
    QTest::addColumn<bool>("usbService");
    QTest::addColumn<bool>("usbDevice");
    QTest::addColumn<bool>("port1Connected");
    QTest::addColumn<PanelColor>("port2Indicator");
    QTest::addColumn<QString>("usbText");
    QTest::addColumn<QList<PanelColor>>("colors"); // panels 2, 4, 5, 6
    using C = PanelColor;
    QTest::newRow("nothing running") << false << true << false << false << C::ButtonFace << "usb"
                                     << QList<C>{C::ButtonFace, C::ButtonFace, C::ButtonFace, C::ButtonFace};
    // Being connected colours panel 5 yellow although port 1's own indicator is still ButtonFace.
    // Panel 6 shows the colour port 2 reports, because that port is not connected.
    QTest::newRow("bridge enabled, port 1 connected, port 2 in use")
        << true << true << false << true << C::Green << "usb"
        << QList<C>{C::ButtonFace, C::Green, C::Yellow, C::Green};
    QTest::newRow("USB device connected") << false << true << true << false << C::Gray << "USB"
                                          << QList<C>{C::Yellow, C::ButtonFace, C::ButtonFace, C::Gray};
    // The stopped service outranks the connected device: the panel turns red, not yellow. The text
    // stays in capitals, since it follows the device and not the service.
    QTest::newRow("USB service stopped") << false << false << true << false << C::ButtonFace << "USB"
                                         << QList<C>{C::Red, C::ButtonFace, C::ButtonFace, C::ButtonFace};
}

void TestController::statusTickFeedsTheDeviceServices()
{
    QFETCH(bool, lanseek);
    QFETCH(bool, usbService);
    QFETCH(bool, usbDevice);
    QFETCH(bool, port1Connected);
    QFETCH(PanelColor, port2Indicator);
    QFETCH(QString, usbText);
    QFETCH(QList<PanelColor>, colors);
    DeviceFixture f;
    // The second port must be present for panel 6 to show its indicator. Without it the panel is
    // blank, as in the statusBar row "stopped, second port absent".
    GlobalSettings.VCOM2.present = true;
    f.form->Initialise({});
    f.devices.lanseek = lanseek;
    f.devices.usbService = usbService;
    f.devices.usbDevice = usbDevice;
    f.devices.portConnected[1] = port1Connected;
    f.devices.indicator[2] = port2Indicator;
    f.form->TimerStatusTimer();
    const StatusBarPanels p = f.form->statusBarPanels();
    QCOMPARE(p[2].text, usbText);
    // The outer brackets are needed because the preprocessor would otherwise split the braced list
    // at its commas into extra macro arguments.
    QCOMPARE((QList<PanelColor>{p[2].color, p[4].color, p[5].color, p[6].color}), colors);
    f.form->TimerStatus.stop();
}

// The page is told about changes, not about states. The count goes 0, 1, 1, 2 over the four ticks:
// first reading, device appears, nothing new, device gone.
void TestController::statusTickTellsThePageOfAUsbChange()
{
    DeviceFixture f;
    const auto toldPage = [&f] { return int(f.devices.calls.count(QStringLiteral("SetUSB_State2Web"))); };
    f.form->TimerStatusTimer(); // the first tick only reads the state
    QCOMPARE(toldPage(), 0);
    f.devices.usbDevice = true;
    f.form->TimerStatusTimer();
    QCOMPARE(toldPage(), 1);
    f.form->TimerStatusTimer(); // unchanged: nothing to tell
    QCOMPARE(toldPage(), 1);
    f.devices.usbDevice = false;
    f.form->TimerStatusTimer();
    QCOMPARE(toldPage(), 2);
    QCOMPARE(f.form->statusBarPanels()[2].text, QStringLiteral("usb"));
    f.form->TimerStatus.stop();
}

void TestController::closeRefusedWhileConnectedToADevice()
{
    ControllerFixture f;
    f.form->Initialise({});
    // State 4 means connected to a device. The refusal comes before anything is stopped, so the
    // session goes on untouched, and the message is a warning, type 1.
    f.form->VPN_Connect_State = 4;
    QVERIFY(!f.form->FormCloseQuery());
    QCOMPARE(f.messages.messages.size(), 1);
    QCOMPARE(f.messages.messages[0].type, 1);
    QCOMPARE(f.messages.messages[0].text,
             QStringLiteral("You are still connected to a device. Please disconnect from the device before "
                            "you can close the program."));
    QVERIFY(!f.form->Closeinprogress);
    QVERIFY(!f.browser.closeRequested);
}

// A close takes two rounds. The first FormCloseQuery does the shutdown work and still answers
// false, to keep the window object alive while the browser closes. When the browser reports that
// it has closed, the form sets FCanClose and asks for the close again, and that query is granted.
void TestController::closeSequenceRunsInOrder()
{
    ControllerFixture f;
    f.form->Initialise({});
    f.form->TimerStatus.start();
    f.form->TimerConnectStateMachine.start();
    QSignalSpy close(f.form.get(), &TForm_Main::closeMainWindow);
    QSignalSpy hide(f.form.get(), &TForm_Main::hideMainWindow);
    // By default the fake would report itself closed at once. Switching that off opens the gap
    // between asking the browser to close and its answer, in which further requests can be tried.
    f.browser.closeReportsClosed = false;

    QVERIFY(!f.form->FormCloseQuery());
    QVERIFY(f.form->Closeinprogress);
    QVERIFY(!f.form->TimerStatus.isActive() && !f.form->TimerConnectStateMachine.isActive());
    // Both serial ports are stopped and cleaned up before the routes and OpenVPN go.
    QCOMPARE(f.peers.calls, QStringList({"StopVCOMLan", "CleanUpVCOMPorts", "DeleteRoutes",
                                         "DisconnectOpenVPN", "FreeRouteLists"}));
    QVERIFY(f.form->FClosing);
    // The window is hidden, not closed, so the user sees it go at once although the browser still
    // needs time.
    QCOMPARE(hide.size(), 1);
    QVERIFY(f.browser.closeRequested);
    QVERIFY(f.browser.loads.isEmpty()); // not logged in: no logout page

    // Until the browser has closed, every further close request is refused and changes nothing.
    QVERIFY(!f.form->FormCloseQuery());
    // Five is the length of the call list above: the repeated request must not stop the ports or
    // delete the routes a second time.
    QCOMPARE(f.peers.calls.size(), 5);
    emit f.browser.browserClosed();
    QVERIFY(f.form->FCanClose);
    QCOMPARE(close.size(), 1);
    QVERIFY(f.form->FormCloseQuery());
}

void TestController::closeWaitsForTheLogoutPage_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("browserLoads"); // the browser starts and finishes the logout page
    QTest::addColumn<bool>("logoutLoaded");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    // The times add up from a fixed 1 s after OpenVPN is stopped and up to 3 s for the logout
    // page. With no page coming that is about 4 s, so the row allows 3900 to 6000 ms.
    QTest::newRow("v2 logged in, page never comes") << "2" << true << false << true << 3900 << 6000;
    // The fake finishes the page 300 ms after the load is asked for, which makes about 1.3 s in
    // all. The upper limit of 2500 ms would be missed if the wait ran on to its 3 s bound.
    QTest::newRow("v2 logged in, page loads") << "2" << true << true << true << 1000 << 2500;
    QTest::newRow("v2 not logged in") << "2" << false << false << false << 1000 << 2000;
    // A version 1 server gets no logout page even when logged in, so just the fixed second
    // remains, as for a user who is not logged in.
    QTest::newRow("v1 logged in") << "1" << true << false << false << 1000 << 2000;
}

void TestController::closeWaitsForTheLogoutPage()
{
    QFETCH(QString, version);
    QFETCH(bool, loggedIn);
    QFETCH(bool, browserLoads);
    QFETCH(bool, logoutLoaded);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    ControllerFixture f({MakeServer("s", "portal.test", version)});
    GlobalSettings.port = 2;
    GlobalSettings.lastSelectedServer = QStringLiteral("s");
    f.form->Initialise({});
    // No start has run in this test, so the selected entry has to be copied into the global
    // settings by hand. The logout address checked below is built from its server name and the
    // port.
    f.form->SetGlobalFromSelectedServer();
    f.form->LoggedIn = loggedIn;
    if (browserLoads)
        f.browser.afterLoad = [&](const QString &address) {
            // These timers fire while FormCloseQuery is still waiting, so they depend on that wait
            // running the event loop. The address is captured by value because the reference
            // passed to afterLoad need not be valid any more when they fire.
            QTimer::singleShot(50, &f.browser, [&f, address] { f.browser.beginLoad(address); });
            QTimer::singleShot(300, &f.browser, [&f, address] { f.browser.endLoad(address); });
        };
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!f.form->FormCloseQuery());
    const qint64 elapsed = clock.elapsed();
    // 1 s after OpenVPN is stopped, then at most the 3 s bound for the logout page.
    QVERIFY2(elapsed >= minMs - 100 && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
    QCOMPARE(!f.browser.loads.isEmpty(), logoutLoaded);
    if (logoutLoaded) {
        QCOMPARE(f.browser.loads.last(),
                 QStringLiteral("https://portal.test:443/portal/index.php?option=com_user&task=logout"));
        QVERIFY(f.peers.calls.contains(QStringLiteral("CancelConnectionAttempt")));
        // TimedOut tells the two ways out of the wait apart: it is true when the 3 s ran out and
        // false when the page finished first.
        QCOMPARE(f.form->TimedOut, !browserLoads);
    }
    QVERIFY(f.browser.closeRequested);
    QTRY_VERIFY_WITH_TIMEOUT(f.form->FCanClose, 1000);
}

void TestController::exitButton_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("closing");
    QTest::addColumn<bool>("cleansPorts");
    QTest::addColumn<int>("closeRequests");
    QTest::newRow("not connected") << 3 << false << true << 1;
    // When connected to a device the button leaves the serial ports alone but still asks for the
    // close. FormCloseQuery then refuses it with the warning, so the ports must still be working
    // afterwards.
    QTest::newRow("connected to a device") << 4 << false << false << 1;
    // A close in progress swallows the click: no clean-up and no second request.
    QTest::newRow("already closing") << 0 << true << false << 0;
}

void TestController::exitButton()
{
    QFETCH(int, state);
    QFETCH(bool, closing);
    QFETCH(bool, cleansPorts);
    QFETCH(int, closeRequests);
    ControllerFixture f;
    f.form->Initialise({});
    f.form->VPN_Connect_State = state;
    f.form->Closeinprogress = closing;
    QSignalSpy close(f.form.get(), &TForm_Main::closeMainWindow);
    f.form->Beende1Click();
    QCOMPARE(f.peers.calls.contains(QStringLiteral("CleanUpVCOMPorts")), cleansPorts);
    QCOMPARE(close.size(), closeRequests);
}

void TestController::messagesGoToTheOneWindow()
{
    ControllerFixture f;
    f.form->ErrorMessages(QStringLiteral("first"));
    f.form->WarningMessages(QStringLiteral("second"));
    QCOMPARE(f.messages.messages.size(), 2);
    QCOMPARE(f.messages.messages[0].type, 0);
    QCOMPARE(f.messages.messages[0].text, QStringLiteral("first"));
    QCOMPARE(f.messages.messages[1].type, 1);
    QCOMPARE(f.messages.messages[1].text, QStringLiteral("second"));

    // Before the window exists a message still reaches someone: the error output.
    f.form->setMessageView(nullptr);
    QTemporaryFile capture;
    QVERIFY(capture.open());
    std::fflush(stderr);
    // The real error output is kept under a second descriptor while the number of stderr points at
    // the temporary file. Flushing before the switch keeps older buffered text out of the capture,
    // and flushing after the message gets it into the file before the descriptor is put back.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    f.form->ErrorMessages(QStringLiteral("before the window exists"));
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its file position with capture, which therefore stands at
    // the end of the written text. Without going back to the start readAll would return nothing.
    capture.seek(0);
    QCOMPARE(capture.readAll(), QByteArray("before the window exists\n"));
    // The count is still 2: the message sent without a view did not reach the old one.
    QCOMPARE(f.messages.messages.size(), 2);
}

void TestController::statusBar_data()
{
    QTest::addColumn<StatusBarInputs>("in");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<PanelColor>>("colors"); // panels 2, 4, 5, 6
    QTest::addColumn<bool>("panel6Owner");
    using C = PanelColor;
    // The untouched inputs stand for the time before the first status tick. Panel 1 stays empty
    // then, because the state of the service has not been asked for yet.
    StatusBarInputs initial;
    QTest::newRow("before the first tick")
        << initial << QStringList{"", "", "USB", "", "Lanseek", "COM1", "COM2"}
        << QList<C>{C::ButtonFace, C::ButtonFace, C::ButtonFace, C::ButtonFace} << true;
    StatusBarInputs running;
    running.statusTickRan = true;
    running.connectionText = "Connected";
    running.applicationName = "Orvane";
    running.serviceRunning = true;
    // The panel text puts a V before the configured name: "COM5" on port 1 becomes "COM1 >>
    // VCOM5".
    running.vcom1Name = "COM5";
    running.vcom2Name = "COM6";
    running.usbOverIpPresent = true;
    running.lanseekEnabled = true;
    running.port1Connected = true;
    running.port2Indicator = C::Green;
    running.downloadText = "Downloading ... 40 %";
    QTest::newRow("running") << running << QStringList{"Connected",    "Orvane Service running",
                                                       "usb",          "Downloading ... 40 %",
                                                       "Lanseek",      "COM1 >> VCOM5",
                                                       "COM2 >> VCOM6"}
                             << QList<C>{C::Green, C::Green, C::Yellow, C::Green} << true;
    // The row starts as a copy of running, so what is not set below keeps its value there; the
    // name COM5, for one, still appears. In panel 2 the stopped USB service outranks the connected
    // device and gives red, and the bridge state -2 turns panel 4 red.
    StatusBarInputs trouble = running;
    trouble.serviceRunning = false;
    trouble.usbServiceRunning = false;
    trouble.usbDeviceConnected = true;
    trouble.lanseekState = -2;
    trouble.vcom2Present = false;
    trouble.port1Connected = false;
    trouble.port1Indicator = C::Gray;
    trouble.downloadText.clear();
    QTest::newRow("stopped, second port absent")
        << trouble
        << QStringList{"Connected", "Orvane Service STOPPED", "USB", "", "Lanseek", "COM >> VCOM5", ""}
        << QList<C>{C::Red, C::Red, C::Gray, C::ButtonFace} << false;
    // This copies running, not trouble, so the services are up again. Bridge state 1 gives yellow
    // in panel 4, between the green of running and the red of -2.
    StatusBarInputs starting = running;
    starting.usbOverIpPresent = false;
    starting.usbDeviceConnected = true;
    starting.lanseekState = 1;
    QTest::newRow("device connected, bridge starting")
        << starting
        << QStringList{"Connected", "Orvane Service running", "USB",          "Downloading ... 40 %",
                       "Lanseek",   "COM1 >> VCOM5",          "COM2 >> VCOM6"}
        << QList<C>{C::Yellow, C::Yellow, C::Yellow, C::Green} << true;
}

void TestController::statusBar()
{
    QFETCH(StatusBarInputs, in);
    QFETCH(QStringList, texts);
    QFETCH(QList<PanelColor>, colors);
    QFETCH(bool, panel6Owner);
    const StatusBarPanels p = BuildStatusBar(in);
    QStringList got;
    for (const StatusPanel &panel : p)
        got << panel.text;
    QCOMPARE(got, texts);
    QCOMPARE(p[2].color, colors[0]);
    QCOMPARE(p[4].color, colors[1]);
    QCOMPARE(p[5].color, colors[2]);
    QCOMPARE(p[6].color, colors[3]);
    QCOMPARE(p[6].ownerDrawn, panel6Owner);
    QCOMPARE(p[0].width, 230);
    QCOMPARE(p[3].width, 150);
    QVERIFY(p[0].ownerDrawn && !p[1].ownerDrawn && p[2].ownerDrawn && !p[3].ownerDrawn && p[4].ownerDrawn);
    // While closing, owner drawing is off for every panel, whatever the row's other inputs say.
    // QFETCH made a local copy, so changing it does not affect the table.
    in.closing = true;
    for (const StatusPanel &panel : BuildStatusBar(in))
        QVERIFY(!panel.ownerDrawn);
}

void TestController::statusBarClicks_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<bool>("left");
    QTest::addColumn<bool>("modifier");
    QTest::addColumn<int>("target");
    QTest::newRow("usb panel") << QPoint(450, 5) << true << false << int(StatusBarClick::UsbWindow);
    // The left edge does not belong to the panel: x = 430 hits nothing while 450 does, so the
    // comparison has to be strict.
    QTest::newRow("usb edge excluded") << QPoint(430, 5) << true << false << int(StatusBarClick::None);
    QTest::newRow("serial panels") << QPoint(800, 15) << true << false << int(StatusBarClick::SerialWindow);
    // The clickable height ends at y = 15, which the row above still hits; 16 is outside.
    QTest::newRow("too low") << QPoint(800, 16) << true << false << int(StatusBarClick::None);
    QTest::newRow("right button") << QPoint(450, 5) << false << false << int(StatusBarClick::None);
    QTest::newRow("with ctrl") << QPoint(450, 5) << true << true << int(StatusBarClick::None);
    QTest::newRow("elsewhere") << QPoint(100, 5) << true << false << int(StatusBarClick::None);
}

void TestController::statusBarClicks()
{
    QFETCH(QPoint, at);
    QFETCH(bool, left);
    QFETCH(bool, modifier);
    QFETCH(int, target);
    QCOMPARE(int(StatusBarClickTarget(at, left, modifier)), target);
}

// The function sees just the work area and the window's size, so the taskbar's place has to be
// read from the area's offset: x above 0 means left, y above 0 means top, otherwise the lower
// right corner is used. With the bar at the bottom the result is (1721, 950), on the left (60,
// 990), at the top (1721, 40).
void TestController::statusWindowPlacement_data()
{
    QTest::addColumn<QRect>("workArea");
    QTest::addColumn<QPoint>("position");
    const QSize w(199, 90);
    QTest::newRow("taskbar at the bottom") << QRect(0, 0, 1920, 1040) << QPoint(1920 - 199, 1040 - 90);
    QTest::newRow("taskbar on the left") << QRect(60, 0, 1860, 1080) << QPoint(60, 1080 - 90);
    QTest::newRow("taskbar at the top") << QRect(0, 40, 1920, 1040) << QPoint(1920 - 199, 40);
}

void TestController::statusWindowPlacement()
{
    QFETCH(QRect, workArea);
    QFETCH(QPoint, position);
    QCOMPARE(StatusWindowPosition(workArea, QSize(199, 90)), position);
}

void TestController::oneInstanceHoldsTheLock()
{
    QTemporaryDir dir;
    const QString lock = dir.filePath(QStringLiteral("client.lock"));
    {
        // The inner block sets how long the lock is held: both guards are destroyed at its end,
        // which the check after it relies on.
        SingleInstanceGuard first(lock);
        QVERIFY(first.acquired());
        // Masking with the two flags leaves the other rights out of the comparison. It requires
        // that other users can neither read nor write the lock file.
        QCOMPARE(QFileInfo(lock).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        // The second guard is in the same process. A lock that belongs to the process as a whole
        // would let it through, so the lock has to belong to the single opening of the file.
        SingleInstanceGuard second(lock);
        QVERIFY(!second.acquired());
        // Another process is refused as well.
        QProcess flock;
        // With -n the flock tool gives up at once with a non-zero exit code instead of waiting for
        // the lock. Without it the process would hang until the 5 s limit.
        flock.start(QStringLiteral("flock"), {"-n", lock, "true"});
        QVERIFY(flock.waitForFinished(5000));
        QVERIFY(flock.exitCode() != 0);
    }
    // The lock goes with its holder; the file left behind does not block the next start.
    SingleInstanceGuard again(lock);
    // The lock file still exists at this point, so the guard must judge by the lock on it and not
    // by its presence. After a crash the leftover file would otherwise block further starts.
    QVERIFY(again.acquired());
    // A link planted in place of the lock file is not followed.
    const QString planted = dir.filePath(QStringLiteral("planted.lock"));
    // The link points at a file that does not exist. Opening it in the usual way with permission
    // to create would make that file, so the last check on target shows that the link was refused
    // before anything was created behind it.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("target")), planted));
    SingleInstanceGuard viaLink(planted);
    QVERIFY(!viaLink.acquired());
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("target"))));
    // Two clients find each other just by agreeing on this file name. If the ending changed, an
    // old and a new client could run side by side, each holding its own lock.
    QVERIFY(ClientInstanceLockFile().endsWith(
        QStringLiteral("/velmora-{6B068C5B-D881-4CE5-9681-8518FF6F88D1}.lock")));
}

// The form works here against a fake browser, recorded peers and a recorded message view, so a
// core application with an event loop is enough and no display is needed.
QTEST_GUILESS_MAIN(TestController)
#include "tst_controller.moc"

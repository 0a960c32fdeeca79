// The connector's diagnostic window against the real peers: an openvpn with its management
// interface held (no tunnel), a real orvaneserv on loopback, the service control's pid-file
// fallback with the test service program, and a scripted portal for the two HTTP buttons.
// Every button does what its caption says, the lines show in the text area, secrets never do,
// and Ctrl+Alt+D in the main window brings the window up.
#include "../vpn_info/scripted_portal.h"
#include "client/connection/connector_console.h"
#include "client/core/parameters.h"
#include "client/ui/connector_window.h"
#include "client/ui/main_window.h"
#include "client/vpn/ovpn_connector.h"
#include "platform/services/process_probe.h"
#include "platform/services/service_pid_file.h"
#include "service_harness.h"

#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Written to openvpn's password file and then sent by the connector at the login, so both sides
// must use the same value. The text is unusual enough that finding it in the text area can only
// mean a leak.
const QString ManagementPassword = QStringLiteral("mgm-Pa55-x7");
// The path of the test service program comes in as a macro from the build. It must be a quoted
// string literal, because QStringLiteral accepts nothing else.
const QString TestService = QStringLiteral(VELMORA_TEST_SERVICE);

// Splits the text area into whole lines, so callers can compare a complete line and not just a
// part of the text. Empty parts are kept: a cleared text area gives a list of one empty string, so
// last() on the result is valid.
QStringList memoLines(const ConnectorWindow &w)
{
    return w.memo()->toPlainText().split(QLatin1Char('\n'));
}

} // namespace

// One connector, console and window are built in initTestCase and shared by all cases but the
// shortcut's, together with one openvpn, one orvaneserv and one scripted portal. QTest runs the
// slots in the order declared here, and state carries over: openvpn stays held until the last
// management row releases it. Cases therefore clear the text area before they click, and look only
// at what their own click produced.
class TestConnectorWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void managementButtons_data();
    void managementButtons();
    void serviceConnectionButtons();
    void portalRequestButtons_data();
    void portalRequestButtons();
    void serviceControlButtons_data();
    void serviceControlButtons();
    void shortcutShowsTheWindow();

private:
    // A real mouse event to the button, delivered before this returns. What a button does directly
    // can be checked on the next line; what a peer sends back later needs a QTRY wait.
    void click(ConnectorConsole::Action action)
    {
        QTest::mouseClick(m_window->button(action), Qt::LeftButton);
    }
    // Text of the newest message box, or an empty string when none is open. It also closes the
    // boxes, so a second call doesn't see the same message again.
    QString lastMessage();

    // Holds openvpn's password file and socket as well as the service run directory. Being the
    // first member it is destroyed last, so the files outlive the objects that use them.
    QTemporaryDir m_dir;
    QProcess m_openvpn;
    ServiceUnderTest m_service;
    ScriptedPortal m_portal;
    // Declared in the order of dependence: the console is built on the connector and the window on
    // the console. Reordering these three would change the order in which they are destroyed.
    std::unique_ptr<TForm_ovpn_connector> m_connector;
    std::unique_ptr<ConnectorConsole> m_console;
    std::unique_ptr<ConnectorWindow> m_window;
    QList<qint64> m_servicePids; // test service processes to end whatever a test left behind
};

void TestConnectorWindow::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Set before the connector exists and before any service button is clicked, so that service
    // control works on pid files in the temporary directory and leaves the machine's own services
    // alone.
    qputenv("VELMORA_SERVICE_BACKEND", "pidfile");
    qputenv("VELMORA_SERVICE_RUN_DIR", m_dir.path().toLocal8Bit());
    // Starts from default settings. The two names set next must agree with the rows of
    // serviceControlButtons_data, which expect "vlm-diag-service" and a name ending in
    // "$DiagTest".
    GlobalSettings = tGlobal();
    GlobalSettings.ServiceName = QStringLiteral("vlm-diag-service");
    GlobalSettings.ApplicationName = QStringLiteral("DiagTest");

    m_connector = std::make_unique<TForm_ovpn_connector>();
    m_console = std::make_unique<ConnectorConsole>(*m_connector);
    m_window = std::make_unique<ConnectorWindow>(m_console.get());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));

    // openvpn holds before it does anything with the network: only its management interface runs.
    const QString openvpn = QStandardPaths::findExecutable(QStringLiteral("openvpn"), {"/usr/sbin", "/sbin"});
    QVERIFY2(!openvpn.isEmpty(), "openvpn is not installed (scripts/deps.sh)");
    const QString passwordFile = m_dir.filePath(QStringLiteral("mgm.pw"));
    QFile pw(passwordFile);
    QVERIFY(pw.open(QIODevice::WriteOnly));
    pw.write(ManagementPassword.toUtf8() + '\n');
    // Closing flushes the buffered password to disk; openvpn, started below, would otherwise find
    // an empty file.
    pw.close();
    // The management interface on a socket file in a private directory, as the client has it.
    const QString socketDir = m_dir.filePath(QStringLiteral("run"));
    QVERIFY(QDir().mkpath(socketDir));
    // The owner's execute right is what allows entering the directory; without it neither openvpn
    // nor the connector could reach the socket inside.
    QVERIFY(QFile::setPermissions(socketDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString socketPath = socketDir + QStringLiteral("/ovpn-management.sock");
    m_openvpn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_openvpn.start(openvpn,
                    {"--dev", "null", "--ifconfig-noexec", "--local", "127.0.0.1", "--lport", "0",
                     "--management", socketPath, "unix", passwordFile, "--management-hold", "--verb", "1"});
    QVERIFY(m_openvpn.waitForStarted(5000));
    QVERIFY2(m_connector->ConnectToMgmConOvpn(socketPath, ManagementPassword),
             "openvpn's management interface does not answer");
    // The hold notice shows that the login worked and that received lines reach the window.
    // Waiting for it here also keeps it from arriving in the middle of the first case.
    QTRY_VERIFY_WITH_TIMEOUT(
        m_window->memo()->toPlainText().contains(QLatin1String(">HOLD:Waiting for hold release")), 5000);

    QVERIFY(m_service.prepare(ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath()));
    m_service.start();
    QVERIFY2(m_service.waitUntilListening(), "orvaneserv does not listen");
    // The port is handed over only once the service listens, and before serviceConnectionButtons
    // clicks Connect.
    m_connector->setOrvaneServPort(m_service.port());

    QVERIFY(m_portal.listen());
    m_connector->setOrvaneBaseUrl(m_portal.baseUrl());
}

// Runs after a failed initTestCase too, so each step copes with a peer that was never started. The
// window goes first, then the console and the connector, each before the object it was built on;
// the peers are ended after their client is gone.
void TestConnectorWindow::cleanupTestCase()
{
    m_window.reset();
    m_console.reset();
    m_connector.reset();
    if (m_openvpn.state() != QProcess::NotRunning) {
        m_openvpn.terminate();
        if (!m_openvpn.waitForFinished(5000))
            m_openvpn.kill();
    }
    if (m_service.isPrepared())
        m_service.stop();
    // Only pids above 0 are ever put in this list. That matters, because kill() with pid 0 would
    // signal the test's own process group.
    for (const qint64 pid : std::as_const(m_servicePids))
        if (ProcessAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
}

QString TestConnectorWindow::lastMessage()
{
    const auto boxes = m_window->findChildren<QMessageBox *>(QStringLiteral("ConnectorMessage"));
    if (boxes.isEmpty())
        return QString();
    // findChildren lists children in the order they were added, so the last box is the newest. Its
    // text is copied before the loop closes it.
    QMessageBox *box = boxes.last();
    const QString text = box->text();
    for (QMessageBox *b : boxes)
        b->close();
    // Closing may only schedule a box for deletion. Carrying that out now keeps old boxes out of
    // the next findChildren.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return text;
}

void TestConnectorWindow::managementButtons_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("edit");   // the free command's text
    QTest::addColumn<QString>("sent");   // the line the text area shows for the command
    QTest::addColumn<QString>("answer"); // the start of openvpn's answer in the text area
    // In this order against one openvpn: the hold release last, it lets openvpn go on.
    QTest::newRow("State on") << int(ConnectorConsole::StateOn) << ""
                              << "SND-MgmCon: state on"
                              << "RCV-MgmCon: SUCCESS: real-time state notification set to ON";
    // The state listing has several lines and END closes it, so this row waits for the complete
    // answer.
    QTest::newRow("State") << int(ConnectorConsole::State) << ""
                           << "SND-MgmCon: state"
                           << "RCV-MgmCon: END";
    QTest::newRow("State off") << int(ConnectorConsole::StateOff) << ""
                               << "SND-MgmCon: state off"
                               << "RCV-MgmCon: SUCCESS: real-time state notification set to OFF";
    QTest::newRow("Free cmd") << int(ConnectorConsole::FreeCommand) << "version"
                              << "SND-MgmCon: version"
                              << "RCV-MgmCon: OpenVPN Version: OpenVPN 2.";
    // A password typed into the free command goes to openvpn unchanged but shows masked.
    QTest::newRow("Free cmd with a password")
        << int(ConnectorConsole::FreeCommand) << "password \"Auth\" fr33-secret"
        << "SND-MgmCon: password \"Auth\" ********"
        << "RCV-MgmCon: ERROR: ";
    QTest::newRow("Hold Release") << int(ConnectorConsole::HoldRelease) << ""
                                  << "SND-MgmCon: hold release"
                                  << "RCV-MgmCon: SUCCESS: hold release succeeded";
}

void TestConnectorWindow::managementButtons()
{
    QFETCH(int, action);
    QFETCH(QString, edit);
    QFETCH(QString, sent);
    QFETCH(QString, answer);
    // Without this, an earlier row's lines could satisfy this one.
    m_window->memo()->clear();
    m_window->freeCommandEdit()->setText(edit);
    click(ConnectorConsole::Action(action));
    // The command line, then openvpn's answer to it.
    const auto answered = [&] {
        const QStringList lines = memoLines(*m_window);
        // A whole-line match: "SND-MgmCon: state" isn't found in "SND-MgmCon: state on".
        const qsizetype at = lines.indexOf(sent);
        // Only lines below the command count as its answer. If the command is missing, at is -1
        // and i starts at 0, but the at >= 0 test ends the loop at once, so an unasked line from
        // openvpn can't pass as an answer.
        for (qsizetype i = at + 1; at >= 0 && i < lines.size(); ++i)
            if (lines.at(i).startsWith(answer))
                return true;
        return false;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(answered(), qPrintable(m_window->memo()->toPlainText()), 3000);
    // No secret ever reaches the text area: neither the management password sent at the login
    // (initTestCase) nor a password command's secret.
    QVERIFY(!m_window->memo()->toPlainText().contains(ManagementPassword));
    QVERIFY(!m_window->memo()->toPlainText().contains(QLatin1String("fr33-secret")));
}

void TestConnectorWindow::serviceConnectionButtons()
{
    m_window->memo()->clear();
    click(ConnectorConsole::ConnectService);
    QVERIFY(m_connector->orvaneServConnected);
    QVERIFY(memoLines(*m_window).contains(QStringLiteral("Connected to orvane Service (0)")));
    // The service greets each new connection with a line of its own.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->memo()->toPlainText().contains(QLatin1String("RCV-OrvaneServ: ")),
                             3000);
    click(ConnectorConsole::DisconnectService);
    // The connector's own flag and the socket are checked separately. UnconnectedState means the
    // socket has finished closing, not merely begun to.
    QVERIFY(!m_connector->orvaneServConnected);
    QCOMPARE(m_connector->mgmOrvaneServ.state(), QAbstractSocket::UnconnectedState);
}

void TestConnectorWindow::portalRequestButtons_data()
{
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("line");
    QTest::newRow("get") << int(ConnectorConsole::OrvaneHttpGet) << "user=tech&extrainfo=1" << true
                         << "getinfo.php?user=tech&extrainfo=1"
                         << "Orvane GetCommand OK: 1:10.8.0.6";
    QTest::newRow("set") << int(ConnectorConsole::OrvaneHttpSet) << "user=tech&version=3.9.5" << true
                         << "setinfo.php?user=tech&version=3.9.5"
                         << "Orvane SetCommand OK: 1:";
    // Lines are compared whole, so nothing may follow "NOT OK: ", not even the 404 answer's body
    // "no".
    QTest::newRow("get refused") << int(ConnectorConsole::OrvaneHttpGet) << "user=tech" << false
                                 << "getinfo.php?user=tech"
                                 << "Orvane GetCommand NOT OK: ";
    QTest::newRow("set refused") << int(ConnectorConsole::OrvaneHttpSet) << "user=x" << false
                                 << "setinfo.php?user=x"
                                 << "Orvane SetCommand NOT OK: ";
}

void TestConnectorWindow::portalRequestButtons()
{
    QFETCH(int, action);
    QFETCH(QString, query);
    QFETCH(bool, answered);
    QFETCH(QString, path);
    QFETCH(QString, line);
    if (answered) {
        m_portal.text(QStringLiteral("getinfo.php"), "1:10.8.0.6\r\n");
        m_portal.text(QStringLiteral("setinfo.php"), "1:\r\n");
    } else {
        // Not found: the request fails.
        m_portal.answer(QStringLiteral("getinfo.php"), ScriptedPortal::Answer{404, "text/plain", "no\n", {}});
        m_portal.answer(QStringLiteral("setinfo.php"), ScriptedPortal::Answer{404, "text/plain", "no\n", {}});
    }
    m_portal.requests.clear();
    m_window->memo()->clear();
    (action == ConnectorConsole::OrvaneHttpGet ? m_window->getInfoEdit() : m_window->setInfoEdit())
        ->setText(query);
    // The other field holds something else: each button reads its own.
    (action == ConnectorConsole::OrvaneHttpGet ? m_window->setInfoEdit() : m_window->getInfoEdit())
        ->setText(QStringLiteral("wrong=field"));
    click(ConnectorConsole::Action(action));
    // Exactly one request, with the script and query of this row. A repeated request, or one
    // carrying "wrong=field", makes the lists differ.
    QCOMPARE(m_portal.paths(), QStringList{path});
    QVERIFY2(memoLines(*m_window).contains(line), qPrintable(m_window->memo()->toPlainText()));
}

void TestConnectorWindow::serviceControlButtons_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("stop");
    QTest::addColumn<int>("restart"); // -1: the window has no restart for it
    QTest::addColumn<bool>("statusButton");
    QTest::newRow("the service") << "vlm-diag-service" << int(ConnectorConsole::StartService)
                                 << int(ConnectorConsole::StopService) << -1 << true;
    QTest::newRow("the OpenVPN service")
        << "OpenVPNServiceInteractive$DiagTest" << int(ConnectorConsole::StartOpenVPNService)
        << int(ConnectorConsole::StopOpenVPNService) << int(ConnectorConsole::RestartOpenVPNService) << false;
}

void TestConnectorWindow::serviceControlButtons()
{
    QFETCH(QString, service);
    QFETCH(int, start);
    QFETCH(int, stop);
    QFETCH(int, restart);
    QFETCH(bool, statusButton);
    // The test service stands in for the real one and ends by itself after a minute at most.
    QVERIFY(ServicePidFile::writeStartDescription(
        service, {TestService, service, QStringLiteral("--lifetime"), QStringLiteral("60000")}));
    // The pid of the recorded process while it lives, otherwise 0. A missing record and a record
    // left by a dead process both count as not running, and the missing one is tested first so
    // that it is never dereferenced.
    const auto running = [&] {
        const auto record = ServicePidFile::read(service);
        return record && ProcessAlive(record->pid) ? record->pid : qint64(0);
    };
    QCOMPARE(running(), qint64(0));
    if (statusButton) {
        click(ConnectorConsole::StatusService);
        QCOMPARE(lastMessage(), service + QStringLiteral(" Service not Running"));
    }

    click(ConnectorConsole::Action(start));
    const qint64 first = running();
    QVERIFY(first > 0);
    // Noted before any further check can leave the function, so cleanupTestCase can end the
    // process whatever fails next.
    m_servicePids << first;
    if (statusButton) {
        click(ConnectorConsole::StatusService);
        QCOMPARE(lastMessage(), service + QStringLiteral(" Service Running"));
    }
    if (restart >= 0) {
        click(ConnectorConsole::Action(restart));
        const qint64 second = running();
        QVERIFY(second > 0);
        m_servicePids << second;
        // A new pid alone could mean a second process beside the first; together with the next
        // check it shows the first was replaced.
        QVERIFY(second != first);
        QVERIFY(!ProcessAlive(first));
    }
    click(ConnectorConsole::Action(stop));
    QCOMPARE(running(), qint64(0));
    if (statusButton) {
        click(ConnectorConsole::StatusService);
        QCOMPARE(lastMessage(), service + QStringLiteral(" Service not Running"));
    }
}

// Builds its own windows, because the shared one is already visible and couldn't show that the
// keys brought it up.
void TestConnectorWindow::shortcutShowsTheWindow()
{
    MainWindow main(QStringLiteral("/nonexistent"));
    TForm_ovpn_connector connector;
    ConnectorConsole console(connector);
    ConnectorWindow window(&console);
    main.setConnectorWindow(&window);
    main.show();
    main.activateWindow();
    // A window shortcut fires only in the active window, so the keys must wait for the activation.
    QVERIFY(QTest::qWaitForWindowActive(&main));
    QVERIFY(!window.isVisible());
    QTest::keyClick(&main, Qt::Key_D, Qt::ControlModifier | Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 2000);
    // The window collects the connector's lines whether it is showing or not.
    emit connector.diagnosticLine(QStringLiteral("RCV-MgmCon: >STATE:1,CONNECTED,SUCCESS\r"));
    // The line was sent with a trailing carriage return, which must not show. No wait is needed,
    // since the signal is delivered directly within this thread.
    QCOMPARE(memoLines(window).last(), QStringLiteral("RCV-MgmCon: >STATE:1,CONNECTED,SUCCESS"));
}

// Creates the QApplication that the widgets need, then runs the slots.
QTEST_MAIN(TestConnectorWindow)
#include "tst_connector_window.moc"

// The OpenVPN connection against the lab with the real programs: the launcher starts Debian's
// openvpn, the connector drives it over the management interface to the lab's VPN server, and
// the reachability tests probe the server's ports directly and through the lab's HTTP proxy.
#include "client/core/parameters.h"
#include "client/vpn/ovpn_connector.h"
#include "client/vpn/server_reachability.h"
#include "client/vpn/tap_adapter.h"
#include "common/text_helpers.h"
#include "lab_fixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

using namespace LabFixture;

static QString tapAddress(const QString &device)
{
    QProcess p;
    p.start(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("-o"), QStringLiteral("addr"),
                                   QStringLiteral("show"), QStringLiteral("dev"), device});
    p.waitForFinished(5000);
    const auto m =
        QRegularExpression(QStringLiteral("inet (10\\.0\\.1\\.\\d+)/")).match(QString::fromUtf8(p.readAll()));
    return m.hasMatch() ? m.captured(1) : QString();
}

// Tells whether a process still runs, by reading /proc/<pid>/status. A process that has exited
// keeps its entry until its parent collects it, so state Z counts as ended; otherwise a wait for
// the end of openvpn could hang on a zombie. An empty PID, as when no start was reported, gives
// false.
static bool processAlive(const QString &pid)
{
    QFile status(QStringLiteral("/proc/") + pid + QStringLiteral("/status"));
    if (pid.isEmpty() || !status.open(QIODevice::ReadOnly))
        return false;
    return !status.readAll().contains("State:\tZ");
}

// One ClientWorld serves the whole run, while each test row gets its own connector. Qt Test runs
// the slots in the order they are declared here and calls init() and cleanup() around every row of
// a _data table, so the position of a slot matters where it changes the lab itself.
class TestVpnLab : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void connectsAndDisconnects_data();
    void connectsAndDisconnects();
    void failuresEndTheDialogueAndStopOpenVpn_data();
    void failuresEndTheDialogueAndStopOpenVpn();
    void timeOutAndCancel_data();
    void timeOutAndCancel();
    void connectsThroughTheProxy();
    void startFailsWithoutTheLauncher();

    void reachabilityFixedPort_data();
    void reachabilityFixedPort();
    void reachabilityGivesUpAPortThatNeverAnswers();
    void reachabilityNameCheck_data();
    void reachabilityNameCheck();
    void reachabilityAutodetectFindsOnly443();
    void reachabilityThroughTheProxy_data();
    void reachabilityThroughTheProxy();

    void resetOfAnEstablishedTunnelStopsOpenVpn(); // last: it stops and restarts the lab's server

private:
    ClientWorld m_world;
    // Created in init() and deleted in cleanup(), so it is valid only while a test row runs.
    TForm_ovpn_connector *m_connector = nullptr;
    // The connector's diagnostic lines for the current row. Tests search it for secrets and
    // expected commands, and cleanup() prints its end when a row has failed.
    QStringList m_memo;
    // PID text from the latest start the connector reported; a later start in the same row
    // replaces it.
    QString m_lastPid;
};

// When this fails, Qt Test runs none of the test functions, and the text that setUp() put into
// "why" becomes the failure message.
void TestVpnLab::initTestCase()
{
    QString why;
    QVERIFY2(m_world.setUp(&why), qPrintable(why));
}

void TestVpnLab::cleanupTestCase()
{
    m_world.tearDown();
}

// Gives each row a clean start. The tests write to GlobalSettings without putting the old values
// back, so the settings are reset here, before the connector is made.
void TestVpnLab::init()
{
    m_world.resetSettings();
    m_memo.clear();
    m_connector = new TForm_ovpn_connector;
    connect(m_connector, &TForm_ovpn_connector::diagnosticLine, this, [this](const QString &t) {
        m_memo.append(t);
        // The prefix is 20 characters long, so mid(20) leaves just the number: "ReadOvpnPipe: PID
        // = 4711" gives "4711".
        if (t.startsWith(QLatin1String("ReadOvpnPipe: PID = ")))
            m_lastPid = t.mid(20);
    });
}

// Qt Test calls this after a failed row too. A failed QVERIFY or QCOMPARE returns from the test
// function at once, so disconnecting, freeing the connector and clearing the lab's faults belong
// here and not at the end of the tests.
void TestVpnLab::cleanup()
{
    // Only the last 6000 characters are printed, as the end of the dialogue is where a failed
    // connect shows its cause.
    if (QTest::currentTestFailed())
        qInfo().noquote() << m_memo.join(QLatin1Char('\n')).right(6000);
    m_connector->DisConnectOVPN();
    delete m_connector;
    m_connector = nullptr;
    Labctl({QStringLiteral("fault"), QStringLiteral("clear")});
}

// The port column is an index into PortTable(), not a port number: 0 stands for 1194 and 2 for
// 443. Low and high bound the last part of the tunnel address, which differs by server port: 150
// to 219 for 443 and 10 to 79 for 1194. The address therefore proves which port the connection
// really used.
void TestVpnLab::connectsAndDisconnects_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::addColumn<bool>("extendedLogging");
    QTest::newRow("port 443") << "tech@acme"
                              << "Lab-Pass-1" << 2 << 150 << 219 << false;
    // A password with a blank works only in the quoted form of the management protocol.
    QTest::newRow("port 1194, password with a blank") << "blank@acme"
                                                      << "two words" << 0 << 10 << 79 << false;
    // The command line names <state>/velmora/ovpn/log/openvpn.log; nothing but the client makes
    // that folder, and the shared data folder (all users here) gets none.
    QTest::newRow("extended logging from an empty home") << "tech@acme"
                                                         << "Lab-Pass-1" << 2 << 150 << 219 << true;
}

// Takes one connection through its whole life: connect, check state, address, process, log and
// secrets, then disconnect and wait until the process and the device are gone.
void TestVpnLab::connectsAndDisconnects()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, port);
    QFETCH(int, low);
    QFETCH(int, high);
    QFETCH(bool, extendedLogging);
    GlobalSettings.port = port;
    GlobalSettings.extended_logging = extendedLogging;
    const QString logFolder = m_world.stateDirectory() + QStringLiteral("/velmora/ovpn/log");
    // The state directory must go before the connect, so that a log folder found afterwards can
    // only have been made during this row. removeRecursively() also succeeds when the directory
    // does not exist.
    QVERIFY(QDir(m_world.stateDirectory()).removeRecursively());
    // In these tests ConnectOVPN gives 1 for an established tunnel, 0 when the dialogue ended
    // without one, and a negative code when openvpn could not be started.
    QCOMPARE(m_connector->ConnectOVPN(user, password, QString(), QString()), 1);
    // States and errors are compared by name so that a failure report shows readable words instead
    // of enum numbers.
    QCOMPARE(OvpnStatusName(m_connector->ovpn_status.state), OvpnStatusName(top_CONNECTED));
    QCOMPARE(OvpnErrorName(m_connector->ovpn_status.lasterror), OvpnErrorName(teop_NONE));
    QVERIFY(m_connector->OrvaneConnected);
    QVERIFY(m_connector->ovpn_status.State_LastResp.contains(QLatin1String("CONNECTED,SUCCESS")));
    const QString tap = GetTapAdapter();
    QVERIFY(!tap.isEmpty());
    const QString address = tapAddress(tap);
    QVERIFY2(address.startsWith(QLatin1String("10.0.1.")), qPrintable(address));
    const int host = address.section(QLatin1Char('.'), 3).toInt();
    QVERIFY2(host >= low && host <= high, qPrintable(address));
    const QString pid = m_lastPid;
    QVERIFY(processAlive(pid));
    // Neither the management password nor the user's appear in the diagnostic lines.
    const QString memo = m_memo.join(QLatin1Char('\n'));
    // The second search covers the password with its blank escaped by a backslash, a form that the
    // plain search for "two words" would miss.
    QVERIFY(!memo.contains(password) && !memo.contains(QLatin1String("two\\ words")));
    // The masked line has to be present; without this check the search above would also pass if
    // the password command had never been recorded.
    QVERIFY(memo.contains(QStringLiteral("SND-MgmCon: password \"Auth\" ********")));
    // Checks both directions: the folder exists with extended logging and must not appear without
    // it.
    QCOMPARE(QFileInfo::exists(logFolder), extendedLogging);
    QVERIFY(!QFileInfo::exists(m_world.dataDirectory() + QStringLiteral("/ovpn/log")));
    if (extendedLogging) {
        // The exact comparison demands mode 0700, so any right for group or others fails it. Qt
        // reports the rights of the owner and of the current user separately, and both sets appear
        // because the test runs as the folder's owner.
        QCOMPARE(QFileInfo(logFolder).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                         QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
        QFile log(logFolder + QStringLiteral("/openvpn.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("Initialization Sequence Completed"));
    }

    QVERIFY(m_connector->DisConnectOVPN());
    QCOMPARE(OvpnStatusName(m_connector->ovpn_status.state), OvpnStatusName(top_NIL));
    QVERIFY(!m_connector->OrvaneConnected);
    // The connector reports top_NIL as soon as DisConnectOVPN returns, but the process and its
    // device may take a little longer to vanish, so both are polled for up to five seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(GetTapAdapter().isEmpty(), 5000);
}

// Each row breaks one stage of the login and names the error the connector must report for it.
void TestVpnLab::failuresEndTheDialogueAndStopOpenVpn_data()
{
    QTest::addColumn<QString>("serverfile");
    QTest::addColumn<QString>("password");
    QTest::addColumn<Tovpn_error>("error");
    QTest::newRow("wrong password") << "velmora-lab.ovpn"
                                    << "wrong" << teop_AUTH_FAILURE;
    QTest::newRow("server certificate from another authority") << "other-ca.ovpn"
                                                               << "Lab-Pass-1" << teop_TLS_FAILURE;
}

// Here openvpn does start, so ConnectOVPN must give 0 and not a negative start code. The cause
// stays readable in lasterror although the state has already gone back to top_NIL.
void TestVpnLab::failuresEndTheDialogueAndStopOpenVpn()
{
    QFETCH(QString, serverfile);
    QFETCH(QString, password);
    QFETCH(Tovpn_error, error);
    // Only the certificate row changes the profile in use; the other row keeps the one set by
    // init() and fails by its password alone.
    if (serverfile == QLatin1String("other-ca.ovpn")) {
        // The lab's configuration with a CA that did not sign the server's certificate.
        const QString dir = m_world.configDirectory();
        // Makes a self-signed certificate to act as the foreign CA. The -nodes option leaves the
        // key without a passphrase, so openssl does not stop to ask for one. Both files go one
        // level above the configuration directory.
        QCOMPARE(
            QProcess::execute(QStringLiteral("openssl"),
                              {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                               QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                               QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Other CA"),
                               QStringLiteral("-keyout"), dir + QStringLiteral("/../other.key"),
                               QStringLiteral("-out"), dir + QStringLiteral("/../other.crt")}),
            0);
        QFile lab(dir + QStringLiteral("/velmora-lab.ovpn")), other(dir + QStringLiteral("/../other.crt"));
        QVERIFY(lab.open(QIODevice::ReadOnly) && other.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(lab.readAll());
        // The CA block spans several lines, so the dot must match line breaks too. Without that
        // option nothing would be replaced, the real CA would stay in the profile and the connect
        // would succeed.
        text.replace(
            QRegularExpression(QStringLiteral("<ca>.*</ca>"), QRegularExpression::DotMatchesEverythingOption),
            QStringLiteral("<ca>\n") + QString::fromUtf8(other.readAll()) + QStringLiteral("</ca>"));
        QFile out(dir + QLatin1Char('/') + serverfile);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(text.toUtf8());
        // Closing writes out the buffered text before openvpn gets to read the profile.
        out.close();
        GlobalSettings.serverfile = serverfile;
    }
    QCOMPARE(m_connector->ConnectOVPN(QStringLiteral("tech@acme"), password, QString(), QString()), 0);
    QCOMPARE(OvpnErrorName(m_connector->ovpn_status.lasterror), OvpnErrorName(error));
    QCOMPARE(OvpnStatusName(m_connector->ovpn_status.state), OvpnStatusName(top_NIL));
    QVERIFY(!m_connector->OrvaneConnected);
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(m_lastPid), 5000);
}

void TestVpnLab::timeOutAndCancel_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("time-out") << false;
    QTest::newRow("cancel") << true;
}

// Covers the two ways a connect without an answer can end. A time-out leaves its own state and
// error behind, while a cancel by the user goes back to top_NIL with no error.
void TestVpnLab::timeOutAndCancel()
{
    QFETCH(bool, cancel);
    // Nothing answers on this address of the lab's link: the dialogue never gets further.
    GlobalSettings.vpnServerDNSIP = QStringLiteral("198.18.0.99");
    // The cancel row gets a limit of 60 seconds so that the cancel after 5 seconds comes first. As
    // the whole call must end within 30 seconds, a pass cannot be due to the time-out. The other
    // row should end after about 4 seconds.
    m_connector->setConnectTimeoutMs(cancel ? 60000 : 4000);
    // ConnectOVPN has not returned when this fires, so the timer relies on events being processed
    // inside that call. With the connector as context, a timer still pending is dropped when
    // cleanup() deletes it.
    if (cancel)
        QTimer::singleShot(5000, m_connector, [this] { m_connector->CancelConnection = true; });
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(m_connector->ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"), QString(),
                                      QString()),
             0);
    QVERIFY(clock.elapsed() < 30000);
    QCOMPARE(OvpnStatusName(m_connector->ovpn_status.state),
             OvpnStatusName(cancel ? top_NIL : top_CONNECTTIMEOUT));
    QCOMPARE(OvpnErrorName(m_connector->ovpn_status.lasterror),
             OvpnErrorName(cancel ? teop_NONE : teop_CONNECTTIMEOUT));
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(m_lastPid), 5000);
}

// Connects through the lab's HTTP proxy, whose user name and password are the third and fourth
// arguments. The proxy password must reach openvpn over the management interface and show up in
// the diagnostic lines only in masked form.
void TestVpnLab::connectsThroughTheProxy()
{
    GlobalSettings.use_proxy = QStringLiteral("static");
    GlobalSettings.proxy_name = QStringLiteral("198.18.0.1");
    GlobalSettings.proxy_port = QStringLiteral("8888");
    QCOMPARE(m_connector->ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"),
                                      QStringLiteral("proxy-tech"), QStringLiteral("Proxy-Pass-1")),
             1);
    QCOMPARE(OvpnStatusName(m_connector->ovpn_status.state), OvpnStatusName(top_CONNECTED));
    QVERIFY(m_connector->HTTPAuthRequestNeeded);
    QVERIFY(tapAddress(GetTapAdapter()).startsWith(QLatin1String("10.0.1.")));
    const QString memo = m_memo.join(QLatin1Char('\n'));
    QVERIFY(memo.contains(QStringLiteral("SND-MgmCon: password \"HTTP Proxy\" ********")));
    QVERIFY(!memo.contains(QLatin1String("Proxy-Pass-1")));
    // The number of starts and the state and password lines are printed for the reader, not
    // checked. The count takes only entries equal to the whole text.
    qInfo("OpenVPN starts in this connect: %lld",
          qlonglong(m_memo.count(QStringLiteral("Start OpenVPN Command"))));
    for (const QString &line :
         m_memo.filter(QRegularExpression(QStringLiteral("^RCV-MgmCon: >(STATE|PASSWORD)"))))
        qInfo().noquote() << line.trimmed();
}

// Covers three failed starts: no launcher to reach (-1), a configuration path the launcher refuses
// (-5), and a profile with a forbidden directive (-5 with a detailed message).
void TestVpnLab::startFailsWithoutTheLauncher()
{
    const QByteArray socket = qgetenv("VELMORA_LAUNCHER_SOCKET");
    qputenv("VELMORA_LAUNCHER_SOCKET", socket + ".absent");
    const int code = m_connector->ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"),
                                              QString(), QString());
    // The variable is put back before the first check, because a failed check returns at once and
    // would leave the wrong socket path for the tests that follow.
    qputenv("VELMORA_LAUNCHER_SOCKET", socket);
    QCOMPARE(code, -1);
    QCOMPARE(TForm_ovpn_connector::StartOVPNServiceMessage(code, QStringLiteral("LabTest"), QString()),
             QStringLiteral(
                 "Failed to connect to the OpenVPNservice for LabTest.\r\nPlease restart the service OpenVPN "
                 "Interactive Service (LabTest) or reboot your computer!"));
    // A configuration the launcher refuses: its error reply, no process ID.
    GlobalSettings.serverfile = QStringLiteral("../../../../hklm.ini");
    QCOMPARE(m_connector->ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"), QString(),
                                      QString()),
             -5);
    // With -5 the launcher did answer: its error number is filled in and the PID stays empty,
    // which tells this case from the -1 above.
    QVERIFY(!m_connector->ovpnERRNumstr.isEmpty());
    QVERIFY(m_connector->ovpnPIDstr.isEmpty());

    // An imported profile that would run a program: the technician reads which file, which line
    // and which directive the launcher refused.
    QFile profile(m_world.configDirectory() + QStringLiteral("/scripts.ovpn"));
    QVERIFY(profile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    profile.write("client\ndev tap\nup /etc/openvpn/update-resolv-conf\n");
    profile.close();
    QVERIFY(profile.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    GlobalSettings.serverfile = QStringLiteral("scripts.ovpn");
    const int refused = m_connector->ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"),
                                                 QString(), QString());
    QCOMPARE(refused, -5);
    QCOMPARE(m_connector->ovpnERRNumstr, QStringLiteral("1"));
    QCOMPARE(TForm_ovpn_connector::StartOVPNServiceMessage(refused, QStringLiteral("LabTest"),
                                                           m_connector->ovpnERRMsgstr),
             QStringLiteral("Failed to retrieve the PID from OpenVPN for LabTest.\r\nOpenVPN Error Message: "
                            "CheckConfig (scripts.ovpn): line 3: directive up is not allowed"));
}

// Port is again the index into PortTable(): 0 is 1194, 1 is 80 and 2 is 443. An empty fault leaves
// the lab as it is.
void TestVpnLab::reachabilityFixedPort_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("reachable");
    QTest::newRow("1194") << 0 << "" << true;
    QTest::newRow("80") << 1 << "" << true;
    QTest::newRow("443") << 2 << "" << true;
    QTest::newRow("80 answering something else") << 1 << "port-mute" << false;
    QTest::newRow("443 refused") << 2 << "port-refuse" << false;
}

void TestVpnLab::reachabilityFixedPort()
{
    QFETCH(int, port);
    QFETCH(QString, fault);
    QFETCH(bool, reachable);
    // The table turns the index into the port's text, so index 2 gives "443", used both for the
    // lab command and in the expected message.
    const QString number = PortTable().at(port);
    if (!fault.isEmpty())
        QCOMPARE(Labctl({QStringLiteral("fault"), fault, number}), 0);
    GlobalSettings.port = port;
    ServerReachability test;
    QStringList messages;
    connect(&test, &ServerReachability::errorMessage, this,
            [&messages](const QString &t) { messages.append(t); });
    // Starts at -1, which is no valid index, so a match further down shows that the test really
    // stored its result.
    int found = -1;
    QCOMPARE(test.TestServerConnection(found), reachable);
    if (reachable) {
        QCOMPARE(found, port);
        QVERIFY(messages.isEmpty());
    } else {
        // Comparing the whole list also makes sure that the failure is reported exactly once.
        QCOMPARE(messages,
                 QStringList{QStringLiteral("The selected port ") + number +
                             QStringLiteral(" maybe blocked from your firewall.\r\nPlease do manual "
                                            "settings, for example Port autodetect or/and HTTP Proxy!")});
    }
}

// Tells one try from several by the clock. With a limit of 1000 ms, one try takes about 1 second
// and three would take about 3, so the bound of 2500 ms lies between them even though
// RetryPortCheck is 3.
void TestVpnLab::reachabilityGivesUpAPortThatNeverAnswers()
{
    ServerReachability test;
    test.Timerout.setInterval(1000);
    GlobalSettings.RetryPortCheck = 3;
    QElapsedTimer clock;
    clock.start();
    // Nothing answers on this address: the connect does not complete, so there is one try only.
    QVERIFY(!test.TestOVPNTCP(443, QStringLiteral("198.18.0.99")));
    QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
}

// The top-level name "invalid" is reserved and never resolves, so the second row does not depend
// on the DNS server in use.
void TestVpnLab::reachabilityNameCheck_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("resolves");
    QTest::newRow("lab name") << "vpn.velmora.lab" << true;
    QTest::newRow("unknown name") << "no-such-name.invalid" << false;
}

// With a name that resolves, the test goes on to the port and succeeds. Otherwise it stops with
// DNSQuery at 0 and a single message about the name.
void TestVpnLab::reachabilityNameCheck()
{
    QFETCH(QString, name);
    QFETCH(bool, resolves);
    GlobalSettings.vpnServerDNSIP = name;
    ServerReachability test;
    QStringList messages;
    connect(&test, &ServerReachability::errorMessage, this,
            [&messages](const QString &t) { messages.append(t); });
    int found = -1;
    QCOMPARE(test.TestServerConnection(found), resolves);
    QCOMPARE(test.DNSQuery, resolves ? 1 : 0);
    if (!resolves)
        QCOMPARE(messages,
                 QStringList{QStringLiteral("The name for the LabTest.net server could not be resolved.\r\n"
                                            "Please check your DNS network settings.")});
}

// Autodetection has to pass over a port that refuses and one that gives a wrong answer before it
// settles on 443. Faults add up until cleanup() clears them, so refusing 443 as well leaves no
// usable port for the second run.
void TestVpnLab::reachabilityAutodetectFindsOnly443()
{
    QCOMPARE(Labctl({QStringLiteral("fault"), QStringLiteral("port-refuse"), QStringLiteral("1194")}), 0);
    QCOMPARE(Labctl({QStringLiteral("fault"), QStringLiteral("port-mute"), QStringLiteral("80")}), 0);
    GlobalSettings.port_choice = 1;
    // The fixed setting points at 1194, so a result of 2 can only come from the search and not
    // from this value.
    GlobalSettings.port = 0;
    ServerReachability test;
    int found = -1;
    QVERIFY(test.TestServerConnection(found));
    QCOMPARE(found, 2);
    QCOMPARE(Labctl({QStringLiteral("fault"), QStringLiteral("port-refuse"), QStringLiteral("443")}), 0);
    QStringList messages;
    // Connected only after the successful run, so the list holds just what the second run reports.
    connect(&test, &ServerReachability::errorMessage, this,
            [&messages](const QString &t) { messages.append(t); });
    QVERIFY(!test.TestServerConnection(found));
    QCOMPARE(messages,
             QStringList{QStringLiteral(
                 "There is no available port to connect to the LabTest.net server.\r\nPlease check the "
                 "connectivity with the tool CheckTool. You can download\r\nthat tool from "
                 "https://www.brakstad.example.")});
}

// The status column is the HTTP answer expected from the lab's proxy: 200 when the tunnel is
// granted, 401 for wrong credentials and 407 when none are sent.
void TestVpnLab::reachabilityThroughTheProxy_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("status");
    QTest::newRow("credentials") << "Proxy-Pass-1" << true << 200;
    QTest::newRow("wrong credentials") << "wrong" << false << 401;
    QTest::newRow("no credentials") << "" << false << 407;
}

// Probes the server through the proxy. The server name set here cannot be resolved, so the row
// that succeeds also shows that no lookup of it stands in the way.
void TestVpnLab::reachabilityThroughTheProxy()
{
    QFETCH(QString, password);
    QFETCH(bool, reachable);
    QFETCH(int, status);
    GlobalSettings.use_proxy = QStringLiteral("static");
    GlobalSettings.proxy_name = QStringLiteral("198.18.0.1");
    GlobalSettings.proxy_port = QStringLiteral("8888");
    // The server name is not looked up with a proxy; the check address is what is probed.
    GlobalSettings.vpnServerDNSIP = QStringLiteral("no-such-name.invalid");
    ServerReachability test;
    // The row without a password leaves the user name empty too, so that no credentials are
    // offered at all instead of a name with an empty password.
    test.working_proxy_username = password.isEmpty() ? QString() : QStringLiteral("proxy-tech");
    test.working_proxy_password = password;
    int found = -1;
    QCOMPARE(test.TestServerConnection(found), reachable);
    QCOMPARE(test.HttpStatus, status);
    if (reachable)
        QCOMPARE(found, 2);
}

// The server goes away under a working tunnel. The connector has to notice this by itself, record
// teop_CONN_RESET, return to top_NIL and end openvpn, all without a call to DisConnectOVPN.
void TestVpnLab::resetOfAnEstablishedTunnelStopsOpenVpn()
{
    QCOMPARE(m_connector->ConnectOVPN(QStringLiteral("tech@acme"), QStringLiteral("Lab-Pass-1"), QString(),
                                      QString()),
             1);
    const QString pid = m_lastPid;
    QCOMPARE(Labctl({QStringLiteral("fault"), QStringLiteral("vpn-stop")}), 0);
    // The wait keeps processing events, which lets the connector react to the lost connection, and
    // allows up to 20 seconds for openvpn to notice it.
    QTRY_COMPARE_WITH_TIMEOUT(OvpnErrorName(m_connector->ovpn_status.lasterror),
                              OvpnErrorName(teop_CONN_RESET), 20000);
    QCOMPARE(OvpnStatusName(m_connector->ovpn_status.state), OvpnStatusName(top_NIL));
    QVERIFY(!m_connector->OrvaneConnected);
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 5000);
    // A failed check above returns before this line, which is one more reason to keep this test
    // last.
    QCOMPARE(Labctl({QStringLiteral("fault"), QStringLiteral("vpn-start")}), 0);
}

// RunInLab decides whether this process goes on to run the tests. A value of zero or more is
// already the exit code of the run; a negative one means the tests run here. The application
// object must exist before qExec, as the timers and signals in the tests need its event handling.
int main(int argc, char **argv)
{
    const int outer = RunInLab(argc, argv, "tv");
    if (outer >= 0)
        return outer;
    QCoreApplication app(argc, argv);
    TestVpnLab test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_vpn_lab.moc"

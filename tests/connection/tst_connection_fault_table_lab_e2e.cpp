// The real client logged in to the lab from the portal page and attached to press1, then one
// fault per case: OpenVPN killed, orvaneserv restarted, the launcher stopped, the TAP device
// removed, the PC's internet link down and up again, and the portal failing or too slow when the
// client announces itself. Every case checks what the technician is told and what the page is
// told, then that nothing is left behind (routes in the PC's namespace, OpenVPN processes) and
// that the next login from the page connects and routes again.
#include "connection_lab.h"

#include <QtTest>

namespace {
const QByteArray Interrupted = " server has been interrupted.\r\nPlease try to reconnect in 1 minute!";
const QByteArray AnnounceFailed = " could not send the client information to the ";
const QByteArray FirewallReason = "The vpn connection to the server is not established. Please check your "
                                  "firewall settings on your computer and your internet connection.";
const QByteArray RouteNotDeleted = "could not be deleted";
// Below the 60 s without a packet after which OpenVPN restarts the connection (the server's
// keepalive), as a short sleep or a change of network is.
constexpr int LinkDownMs = 30000;

enum class Fault {
    OpenvpnKilled,
    ServiceRestarted,
    LauncherStopped,
    TapRemoved,
    LinkDown,
    PortalFails,
    PortalTooSlow,
};

// What follows a fault.
enum class Outcome {
    // The client keeps the tunnel and the device routes, and the page its state 4.
    TunnelStays,
    // The tunnel ends, the client says so and goes back to the portal's start page (state 0).
    TunnelEnds,
    // The fault meets the login: the tunnel it built ends with the announcement's failure.
    LoginFails,
};
} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Outcome)

class TestConnectionFaultTableLabE2E : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void faultThenNextLogin_data();
    void faultThenNextLogin();

private:
    // Logs in from the start page; with attach, waits for the device list and attaches press1.
    void login(bool attach);
    void injectFault(Fault fault);
    void undoFault(Fault fault);
    // The start page after a disconnect: no tunnel, no OpenVPN, no device route, state 0.
    void checkNothingLeft();
    QByteArray output()
    {
        m_output += m_client->readAll();
        return m_output;
    }
    QByteArray page(const QString &expression, int seconds = 30)
    {
        QString error;
        const QByteArray value = m_lab.page().wait(expression, seconds, &error);
        if (value.isEmpty()) {
            // Where the page is and what it was told, for the report.
            const QByteArray where =
                m_lab.page().eval("location.href + ' ' + JSON.stringify(window.velmoraEnvironment || "
                                  "window.environment || null)");
            qWarning("%s; page: %s", qPrintable(error), where.constData());
        }
        return value;
    }
    bool click(const QString &form)
    {
        QString error;
        return m_lab.page().eval("(() => { document.forms." + form +
                                     ".querySelector('[type=submit]').click(); return true; })()",
                                 10, &error) == "true";
    }
    QString diagnostics() { return m_lab.home().log() + QString::fromUtf8(output() + m_lab.routes()); }

    ConnectionLab m_lab{QStringLiteral("tt")};
    QProcess *m_client = nullptr;
    QByteArray m_output;
};

void TestConnectionFaultTableLabE2E::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the lab needs root");
    QVERIFY(QFile::exists(ClientHome::program()));
    QString why;
    QVERIFY2(m_lab.up(&why), qPrintable(why));
    // No stored credentials: every connect is a login from the page.
    QVERIFY(m_lab.newHome({}));
}

void TestConnectionFaultTableLabE2E::cleanupTestCase()
{
    QVERIFY(m_lab.down());
}

void TestConnectionFaultTableLabE2E::cleanup()
{
    m_lab.lab({"fault", "clear"});
    m_lab.lab({"portal", "detach", "tech@acme"});
    if (m_client)
        QVERIFY(m_lab.endClient(m_client));
    m_client = nullptr;
    m_output.clear();
    if (!m_lab.service() || m_lab.service()->state() != QProcess::Running)
        QVERIFY(m_lab.startService());
    if (!m_lab.launcher() || m_lab.launcher()->state() != QProcess::Running)
        QVERIFY(m_lab.startLauncher());
}

void TestConnectionFaultTableLabE2E::login(bool attach)
{
    const qsizetype loginsBefore = m_lab.home().log().count("CONNECT: [Login2], Result = 0");
    QCOMPARE(page("location.href.includes('/localsites/index.html') && !!document.forms.login", 60),
             QByteArray("true"));
    QString error;
    QCOMPARE(m_lab.page().eval("(() => { const f = document.forms.login; f.username.value = 'tech@acme';"
                               " f.passwd.value = 'Lab-Pass-1'; f.querySelector('[type=submit]').click();"
                               " return true; })()",
                               10, &error),
             QByteArray("true"));
    if (!attach)
        return;
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.home().log().count("CONNECT: [Login2], Result = 0") > loginsBefore,
                              qPrintable(diagnostics()), 60000);
    QCOMPARE(page("location.href.includes('view=devices') && typeof velmoraEnvironment !== 'undefined'"),
             QByteArray("true"));
    QVERIFY(m_lab.lab({"portal", "attach", "tech@acme", "press1"}));
    QTRY_VERIFY2_WITH_TIMEOUT(m_lab.hasDeviceRoutes(), qPrintable(diagnostics()), 60000);
    QCOMPARE(page("velmoraEnvironment.vpn_state === '4'"), QByteArray("true"));
    QCOMPARE(m_lab.openvpnPids().size(), 1);
}

void TestConnectionFaultTableLabE2E::injectFault(Fault fault)
{
    switch (fault) {
    case Fault::OpenvpnKilled: {
        const QList<qint64> pids = m_lab.openvpnPids();
        QCOMPARE(pids.size(), 1);
        QVERIFY(::kill(pid_t(pids.first()), SIGKILL) == 0);
        break;
    }
    case Fault::ServiceRestarted:
        m_lab.service()->terminate();
        QVERIFY(m_lab.service()->waitForFinished(10000));
        QVERIFY(m_lab.startService());
        break;
    case Fault::LauncherStopped:
        m_lab.launcher()->terminate();
        QVERIFY(m_lab.launcher()->waitForFinished(10000));
        break;
    case Fault::TapRemoved:
        QVERIFY(m_lab.inPcCommand({"ip", "link", "del", "tap0"}) == 0);
        break;
    case Fault::LinkDown:
        QVERIFY(m_lab.lab({"fault", "link-down"}));
        QTRY_VERIFY_WITH_TIMEOUT(!m_lab.answers(QStringLiteral("198.18.0.1")), 10000);
        QTest::qWait(LinkDownMs);
        QVERIFY(m_lab.lab({"fault", "link-up"}));
        break;
    case Fault::PortalFails:
        QVERIFY(m_lab.lab({"fault", "page-fail", "setinfo.php", "500"}));
        break;
    case Fault::PortalTooSlow:
        // Longer than the client waits for a portal reply (5 s).
        QVERIFY(m_lab.lab({"fault", "delay", "7000"}));
        break;
    }
}

void TestConnectionFaultTableLabE2E::undoFault(Fault fault)
{
    switch (fault) {
    case Fault::LauncherStopped:
        QVERIFY(m_lab.startLauncher());
        break;
    case Fault::PortalFails:
    case Fault::PortalTooSlow:
        QVERIFY(m_lab.lab({"fault", "clear"}));
        break;
    default:
        break;
    }
}

void TestConnectionFaultTableLabE2E::checkNothingLeft()
{
    QTRY_VERIFY2_WITH_TIMEOUT(!m_lab.tunnelUp() && m_lab.openvpnPids().isEmpty(), qPrintable(diagnostics()),
                              30000);
    QVERIFY2(!m_lab.hasAnyDeviceRoute(), m_lab.routes().constData());
    QCOMPARE(page("location.href.includes('/localsites/index.html') && typeof environment !== 'undefined'"
                  " && environment.vpn_state === '0'"),
             QByteArray("true"));
    QCOMPARE(m_client->state(), QProcess::Running);
}

void TestConnectionFaultTableLabE2E::faultThenNextLogin_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<Outcome>("outcome");
    // What the client shows after the fault, in this order; none for a fault it rides out.
    QTest::addColumn<QList<QByteArray>>("messages");
    // Two binaries share this table, each with a lab of its own, so that each stays within a few
    // minutes: group 1 the processes and the portal, group 2 the network (the slow cases).
    const auto inGroup = [](int group) { return group == VELMORA_FAULT_GROUP; };

    if (inGroup(1)) {
        QTest::newRow("openvpn killed")
            << Fault::OpenvpnKilled << Outcome::TunnelEnds << QList<QByteArray>{Interrupted};
        QTest::newRow("orvaneserv restarted")
            << Fault::ServiceRestarted << Outcome::TunnelStays << QList<QByteArray>{};
        QTest::newRow("launcher stopped")
            << Fault::LauncherStopped << Outcome::TunnelEnds << QList<QByteArray>{Interrupted};
        QTest::newRow("portal answers 500")
            << Fault::PortalFails << Outcome::LoginFails << QList<QByteArray>{AnnounceFailed, FirewallReason};
        QTest::newRow("portal times out") << Fault::PortalTooSlow << Outcome::LoginFails
                                          << QList<QByteArray>{AnnounceFailed, FirewallReason};
    }
    if (inGroup(2)) {
        QTest::newRow("TAP device removed")
            << Fault::TapRemoved << Outcome::TunnelEnds << QList<QByteArray>{Interrupted};
        QTest::newRow("internet link down and up")
            << Fault::LinkDown << Outcome::TunnelStays << QList<QByteArray>{};
    }
}

void TestConnectionFaultTableLabE2E::faultThenNextLogin()
{
    QFETCH(Fault, fault);
    QFETCH(Outcome, outcome);
    QFETCH(QList<QByteArray>, messages);

    m_client = m_lab.startClient({});
    QVERIFY(m_client->waitForStarted(5000));
    if (outcome == Outcome::LoginFails) {
        injectFault(fault);
        login(false);
    } else {
        login(true);
        if (QTest::currentTestFailed())
            return;
        injectFault(fault);
    }
    if (QTest::currentTestFailed())
        return;

    if (outcome == Outcome::TunnelStays) {
        // Nothing to tell: the routes, the page's state and the machine are as before.
        QTRY_VERIFY2_WITH_TIMEOUT(m_lab.machineAnswers(), qPrintable(diagnostics()), 60000);
        QVERIFY(m_lab.hasDeviceRoutes());
        QCOMPARE(m_lab.openvpnPids().size(), 1);
        QCOMPARE(page("velmoraEnvironment.vpn_state", 10), QByteArray("\"4\""));
        // The logout still takes everything down.
        QVERIFY(click(QStringLiteral("logout")));
    } else {
        // The messages come once each, in order, and the client is back at the start page.
        QTRY_VERIFY2_WITH_TIMEOUT(output().contains(messages.last()), qPrintable(diagnostics()), 120000);
        qsizetype at = 0;
        for (const QByteArray &message : messages) {
            QCOMPARE(output().count(message), 1);
            QVERIFY2(output().indexOf(message) >= at, output().constData());
            at = output().indexOf(message);
        }
    }
    checkNothingLeft();
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(!output().contains(RouteNotDeleted), output().constData());

    // The next login connects and routes as the first did, and nothing more is reported.
    undoFault(fault);
    const QByteArray before = output();
    login(true);
    if (QTest::currentTestFailed())
        return;
    QTRY_VERIFY_WITH_TIMEOUT(m_lab.machineAnswers(), 30000);
    QVERIFY(click(QStringLiteral("logout")));
    checkNothingLeft();
    for (const QByteArray &message : messages)
        QCOMPARE(output().count(message), before.count(message));
    QVERIFY2(!output().contains(RouteNotDeleted), output().constData());
}

QTEST_GUILESS_MAIN(TestConnectionFaultTableLabE2E)
#include "tst_connection_fault_table_lab_e2e.moc"

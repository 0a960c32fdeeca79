// orvaneserv under the sandbox its systemd unit gives it, without systemd: the capability
// bounding set of packaging/orvaneserv.service.in (read from the unit file itself) and a private
// mount namespace whose /proc is mounted hidepid=invisible, as ProtectProc=invisible does, inside
// the PC namespace of a session (usb_session.h: a tunnel to a device with a USB/IP server). The
// clients run as a technician (a user of the command group made here), not as root. What a
// client adds (routes, a USB device) stays while the client process lives, also across a reset
// of its connection and with one connection per command, and goes when it dies.
#include "../usb/usbip_fixtures.h"
#include "client_standin.h"
#include "service_harness.h"
#include "usb_session.h"
#include "tests/common/unit_capabilities.h"

#include <QtTest>

#include <unistd.h>

namespace {
bool run(const QStringList &command, QByteArray *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(command.first(), command.mid(1));
    const bool finished = p.waitForFinished(20000);
    if (!finished)
        p.kill(), p.waitForFinished(3000);
    if (output)
        *output = p.readAll();
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

quint32 idOf(const char *option, const QString &name)
{
    QByteArray out;
    return run({QStringLiteral("id"), QLatin1String(option), name}, &out) ? out.trimmed().toUInt()
                                                                          : quint32(-1);
}

} // namespace

class TestServiceSandbox : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void serviceRunsInTheUnitsSandbox();
    void routesStayWhileTheClientLivesAndGoWhenItDies();
    void usbDeviceStaysWhileTheClientLivesAndGoesWhenItDies();

private:
    bool hasRoute(int second) const
    {
        return NamespaceRoutes(m_ns).contains(QStringLiteral("10.%1.0.0/16 via 10.0.1.2").arg(second));
    }
    QString diagnosis() const
    {
        return NamespaceRoutes(m_ns) + QStringLiteral("\n") +
               m_service.logEntries(QStringLiteral("vpnservicelog.txt")).join(u'\n').right(3000);
    }
    QString m_ns, m_group, m_user;
    bool m_createdGroup = false, m_createdUser = false;
    std::unique_ptr<UsbSession> m_session;
    VhciDouble m_vhci;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    quint64 m_capabilities = 0;
    ServiceUnderTest m_service;
};

void TestServiceSandbox::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root: network namespaces, a test user, mounts");
    const QStringList caps = UnitCapabilities(QStringLiteral("packaging/orvaneserv.service.in"));
    QVERIFY2(!caps.isEmpty(), "no CapabilityBoundingSet= in the unit");
    QStringList setprivCaps{QStringLiteral("-all")};
    for (const QString &cap : caps) {
        const int n = CapabilityNumber(cap);
        QVERIFY2(n >= 0, qPrintable(cap));
        m_capabilities |= quint64(1) << n;
        setprivCaps << u'+' + cap.mid(4).toLower();
    }

    m_session = std::make_unique<UsbSession>(QStringLiteral("vsbx%1").arg(::getpid()));
    bool skip = false;
    const QString error = m_session->up(&skip);
    if (skip)
        QSKIP(qPrintable(QStringLiteral("network namespaces cannot be created here: ") + error.trimmed()));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_ns = m_session->pc();
    QVERIFY(m_vhci.start());

    m_group = QStringLiteral("vsg%1").arg(::getpid());
    m_user = QStringLiteral("vsu%1").arg(::getpid());
    QVERIFY2(run({QStringLiteral("groupadd"), m_group}), "groupadd failed");
    m_createdGroup = true;
    QVERIFY2(run({QStringLiteral("useradd"), QStringLiteral("-M"), QStringLiteral("-s"),
                  QStringLiteral("/usr/sbin/nologin"), QStringLiteral("-G"), m_group, m_user}),
             "useradd failed");
    m_createdUser = true;
    m_uid = uid_t(idOf("-u", m_user));
    m_gid = gid_t(idOf("-g", m_user));
    QVERIFY(m_uid != uid_t(-1) && m_uid != 0);

    QVERIFY(m_service.prepare(
        ServiceUnderTest::DefaultRegPath(), ServiceUnderTest::DefaultRegPath(),
        {QStringLiteral("CommandGroup=") + m_group, QStringLiteral("UsbSysfsRoot=") + m_vhci.root()}));
    // ip netns exec gives a mount namespace of its own; /proc is mounted there again as
    // ProtectProc=invisible mounts it, then setpriv leaves the unit's bounding set only, so the
    // service (root, as in the unit) has exactly the unit's capabilities after its exec.
    const QString sandbox =
        QStringLiteral("mount -t proc -o hidepid=invisible proc /proc && exec setpriv --bounding-set=%1 "
                       "--inh-caps=-all \"$@\"")
            .arg(setprivCaps.join(u','));
    m_service.start(7800, {},
                    {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_ns,
                     QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                     QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), sandbox,
                     QStringLiteral("sh")});
    QVERIFY2(m_service.waitUntilListening(), "the sandboxed service does not listen");
}

void TestServiceSandbox::cleanupTestCase()
{
    if (m_service.process().state() != QProcess::NotRunning)
        QVERIFY(m_service.stop());
    if (m_createdUser)
        QVERIFY(run({QStringLiteral("userdel"), m_user}));
    if (m_createdGroup)
        QVERIFY(run({QStringLiteral("groupdel"), m_group}));
    m_session.reset();
}

void TestServiceSandbox::serviceRunsInTheUnitsSandbox()
{
    // The service process has the unit's capabilities and nothing else, and its /proc hides
    // the processes of other users.
    QFile status(QStringLiteral("/proc/%1/status").arg(m_service.process().processId()));
    QVERIFY(status.open(QIODevice::ReadOnly));
    QHash<QByteArray, quint64> caps;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("Cap"))
            caps.insert(line.left(line.indexOf(':')),
                        line.mid(line.indexOf(':') + 1).trimmed().toULongLong(nullptr, 16));
    QCOMPARE(caps.value("CapBnd"), m_capabilities);
    QCOMPARE(caps.value("CapEff"), m_capabilities);
    QCOMPARE(caps.value("CapPrm"), m_capabilities);
    QVERIFY(!(m_capabilities & (quint64(1) << CapabilityNumber(QStringLiteral("CAP_SYS_PTRACE")))));
    QVERIFY(!(m_capabilities & (quint64(1) << CapabilityNumber(QStringLiteral("CAP_DAC_READ_SEARCH")))));
    QFile mounts(QStringLiteral("/proc/%1/mountinfo").arg(m_service.process().processId()));
    QVERIFY(mounts.open(QIODevice::ReadOnly));
    bool hidden = false;
    for (const QByteArray &line : mounts.readAll().split('\n'))
        if (line.contains(" /proc ") && line.contains(" - proc "))
            hidden = line.contains("hidepid=invisible") || line.contains("hidepid=2");
    QVERIFY2(hidden, "the service's /proc is not mounted hidepid=invisible");
}

void TestServiceSandbox::routesStayWhileTheClientLivesAndGoWhenItDies()
{
    ClientStandIn client(m_ns, qMakePair(m_uid, m_gid));
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send(QStringLiteral("route add 10.1.0.0 mask 255.255.0.0 10.0.1.2")),
             QByteArray("reply OK, ||"));
    const qint64 pid = client.pid();
    QVERIFY2(m_service.waitForLogEntry(
                 QStringLiteral("[cleanup], connection 1 (uid %1) belongs to process %2").arg(m_uid).arg(pid),
                 2000),
             qPrintable(diagnosis()));
    // Its connection breaks; the client lives on, reconnects later and adds another route on a
    // connection of its own, which closes again (as the client's USB commands do).
    QCOMPARE(client.ask("reset"), QByteArray("reset"));
    QTest::qWait(2000);
    QVERIFY2(hasRoute(1), qPrintable(diagnosis()));
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send(QStringLiteral("route add 10.2.0.0 mask 255.255.0.0 10.0.1.2")),
             QByteArray("reply OK, ||"));
    QCOMPARE(client.ask("reset"), QByteArray("reset"));
    QTest::qWait(1500);
    QVERIFY2(hasRoute(1) && hasRoute(2), qPrintable(diagnosis()));
    QVERIFY(!m_service.logEntries(QStringLiteral("vpnservicelog.txt"))
                 .join(u'\n')
                 .contains(QLatin1String("is gone")));

    client.killHard();
    QTRY_VERIFY2_WITH_TIMEOUT(!hasRoute(1) && !hasRoute(2), qPrintable(diagnosis()), 5000);
    const QString gone =
        QStringLiteral("[cleanup], client process %1 (uid %2) is gone: ").arg(pid).arg(m_uid);
    QVERIFY(m_service.waitForLogEntry(gone + QStringLiteral("route 10.1.0.0/16 via 10.0.1.2 deleted"), 2000));
    QVERIFY(m_service.waitForLogEntry(gone + QStringLiteral("route 10.2.0.0/16 via 10.0.1.2 deleted"), 2000));
}

void TestServiceSandbox::usbDeviceStaysWhileTheClientLivesAndGoesWhenItDies()
{
    // As the client does it: the host route to the device, then each USB command on a
    // connection of its own that ends after the reply.
    ClientStandIn client(m_ns, qMakePair(m_uid, m_gid));
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QCOMPARE(client.send(QStringLiteral("route add 10.8.0.10 mask 255.255.255.255 10.8.0.1")),
             QByteArray("reply OK, ||"));
    QCOMPARE(client.ask("reset"), QByteArray("reset"));
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    const QByteArray attached = client.send(QStringLiteral("usbip_attach 10.8.0.10 3240 1-1"));
    QVERIFY2(attached.startsWith("reply OK,0,"), qPrintable(diagnosis()));
    QCOMPARE(client.ask("reset"), QByteArray("reset"));
    QTest::qWait(2000);
    QVERIFY2(m_vhci.status().contains("hs  0000 006"), m_vhci.status().constData());
    QVERIFY(m_vhci.detachLines().isEmpty());
    QCOMPARE(client.ask("connect 7800"), QByteArray("connected"));
    QVERIFY(client.send(QStringLiteral("usbip_status")).startsWith("reply OK,1|10.8.0.10 3240 1-1 0 "));

    const qint64 pid = client.pid();
    client.killHard();
    QTRY_COMPARE_WITH_TIMEOUT(m_vhci.detachLines(), QList<QByteArray>{"0"}, 5000);
    QVERIFY(m_service.waitForLogEntry(
        QStringLiteral(
            "[cleanup], client process %1 (uid %2) is gone: USB device 10.8.0.10 3240 1-1 detached")
            .arg(pid)
            .arg(m_uid),
        2000));
}

QTEST_GUILESS_MAIN(TestServiceSandbox)
#include "tst_service_sandbox.moc"

// The launcher under the sandbox its systemd unit gives it, without systemd: the capability
// bounding set of packaging/velmora-ovpn-launcher@.service.in (read from the unit file itself)
// and a private mount namespace whose /proc is mounted hidepid=invisible, as
// ProtectProc=invisible does. Its caller, a member of the launcher's group living on as that
// user, starts openvpn: the openvpn runs on while the caller lives, also once the caller has
// closed its connection, and ends when the caller is killed. The same holds where /proc shows the
// launcher nothing at all of the technician's processes: the unit's /proc still lets the root
// group see them (a proc mount without gid= exempts group 0), one with gid= set does not.
#include "launcher_test_support.h"
#include "tests/common/unit_capabilities.h"

#include "launcher/launcher_protocol.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace LauncherProtocol;

class TestLauncherSandbox : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void launcherRunsInTheUnitsSandbox();
    void openVpnRunsWhileItsCallerLivesAndEndsWhenItDies_data();
    void openVpnRunsWhileItsCallerLivesAndEndsWhenItDies();

private:
    // The launcher (a running one ended first) in the sandbox, /proc mounted with these options.
    bool startLauncher(const QString &procOptions);
    bool stopLauncher();
    QStringList m_setprivCaps;
    QString launcherLog()
    {
        m_log += m_launcher.readAllStandardError();
        return QString::fromUtf8(m_log);
    }

    QTemporaryDir m_dir;
    QString m_socket;
    QString m_group;
    TestUser m_user;
    bool m_created = false;
    quint64 m_capabilities = 0;
    QProcess m_launcher;
    QByteArray m_log;
};

void TestLauncherSandbox::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the launcher test creates users, mounts /proc and runs the launcher as root");
    if (!QFile::exists(QStringLiteral("/usr/sbin/openvpn")))
        QSKIP("/usr/sbin/openvpn is not installed");
    const QStringList caps = UnitCapabilities(QStringLiteral("packaging/velmora-ovpn-launcher@.service.in"));
    QVERIFY2(!caps.isEmpty(), "no CapabilityBoundingSet= in the unit");
    m_setprivCaps = {QStringLiteral("-all")};
    for (const QString &cap : caps) {
        const int n = CapabilityNumber(cap);
        QVERIFY2(n >= 0, qPrintable(cap));
        m_capabilities |= quint64(1) << n;
        m_setprivCaps << u'+' + cap.mid(4).toLower();
    }

    QVERIFY(m_dir.isValid());
    QVERIFY(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755) == 0);
    const QString suffix = QString::number(::getpid() % 100000);
    m_created = CreateTestUser(QStringLiteral("vltsa") + suffix, m_dir.path(), &m_user);
    if (!m_created)
        QSKIP("test users cannot be created here (useradd failed)");
    m_group = QStringLiteral("vltsg") + suffix;
    QVERIFY2(CreateTestGroup(m_group, {m_user}), "groupadd or usermod failed");
    QVERIFY(WriteOwnedFile(m_dir.filePath(QStringLiteral("hklm.ini")),
                           "[\\SOFTWARE\\Brakstad\\Velmora]\ninstalled_mode=user\n", 0, 0, 0644));

    m_socket = m_dir.filePath(QStringLiteral("run/launcher.sock"));
}

bool TestLauncherSandbox::stopLauncher()
{
    if (m_launcher.state() == QProcess::NotRunning)
        return true;
    m_launcher.terminate();
    const bool ended = m_launcher.waitForFinished(8000);
    launcherLog();
    return ended;
}

bool TestLauncherSandbox::startLauncher(const QString &procOptions)
{
    if (!stopLauncher())
        return false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VELMORA_HKLM"), m_dir.filePath(QStringLiteral("hklm.ini")));
    environment.insert(QStringLiteral("VELMORA_SERVICE_RUN_DIR"), m_dir.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("VELMORA_COMMON_APPDATA"), m_dir.filePath(QStringLiteral("common")));
    m_launcher.setProcessEnvironment(environment);
    // A mount namespace of its own, /proc mounted there again as ProtectProc=invisible mounts it,
    // then setpriv leaves the unit's bounding set only, so the launcher (root, as in the unit)
    // has exactly the unit's capabilities after its exec. Each step execs the next: the process
    // started here is the launcher.
    const QString sandbox =
        QStringLiteral(
            "mount -t proc -o %1 proc /proc && exec setpriv --bounding-set=%2 --inh-caps=-all \"$@\"")
            .arg(procOptions, m_setprivCaps.join(u','));
    m_launcher.start(QStringLiteral("unshare"),
                     {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                      QStringLiteral("sh"), QStringLiteral("-c"), sandbox, QStringLiteral("sh"),
                      qEnvironmentVariable("VELMORA_BIN_DIR") + QStringLiteral("/velmora-ovpn-launcher"),
                      QStringLiteral("--foreground"), QStringLiteral("--instance"), QStringLiteral("Test"),
                      QStringLiteral("--socket"), m_socket, QStringLiteral("--group"), m_group});
    return m_launcher.waitForStarted(5000) &&
           WaitUntil([&] { return m_launcher.state() == QProcess::Running && QFileInfo(m_socket).exists(); },
                     5000);
}

void TestLauncherSandbox::cleanupTestCase()
{
    if (m_created)
        KillProcessesOf(m_user.uid);
    QVERIFY(stopLauncher());
    if (m_created)
        RemoveTestUser(m_user);
    if (!m_group.isEmpty())
        RemoveTestGroup(m_group);
    std::fprintf(stderr, "--- launcher log ---\n%s", qPrintable(launcherLog()));
}

void TestLauncherSandbox::launcherRunsInTheUnitsSandbox()
{
    // The launcher process has the unit's capabilities and nothing else (no CAP_SYS_PTRACE), and
    // its /proc hides the processes of other users.
    QVERIFY2(startLauncher(QStringLiteral("hidepid=invisible")), qPrintable(launcherLog()));
    const QMap<QString, QString> status = ProcessStatus(pid_t(m_launcher.processId()));
    QCOMPARE(status.value(QStringLiteral("Name")), QStringLiteral("velmora-ovpn-la"));
    QHash<QString, quint64> caps;
    for (const QString &name : {QStringLiteral("CapBnd"), QStringLiteral("CapEff"), QStringLiteral("CapPrm")})
        caps.insert(name, status.value(name).trimmed().toULongLong(nullptr, 16));
    QCOMPARE(caps.value(QStringLiteral("CapBnd")), m_capabilities);
    QCOMPARE(caps.value(QStringLiteral("CapEff")), m_capabilities);
    QCOMPARE(caps.value(QStringLiteral("CapPrm")), m_capabilities);
    QVERIFY(!(m_capabilities & (quint64(1) << CapabilityNumber(QStringLiteral("CAP_SYS_PTRACE")))));
    QFile mounts(QStringLiteral("/proc/%1/mountinfo").arg(m_launcher.processId()));
    QVERIFY(mounts.open(QIODevice::ReadOnly));
    bool hidden = false;
    for (const QByteArray &line : mounts.readAll().split('\n'))
        if (line.contains(" /proc ") && line.contains(" - proc "))
            hidden = line.contains("hidepid=invisible") || line.contains("hidepid=2");
    QVERIFY2(hidden, "the launcher's /proc is not mounted hidepid=invisible");
}

void TestLauncherSandbox::openVpnRunsWhileItsCallerLivesAndEndsWhenItDies_data()
{
    QTest::addColumn<QString>("procOptions");
    QTest::newRow("the unit's /proc") << QStringLiteral("hidepid=invisible");
    // Only the members of nogroup may see other users' processes there: not the launcher.
    QTest::newRow("/proc hiding every caller") << QStringLiteral("hidepid=invisible,gid=65534");
}

void TestLauncherSandbox::openVpnRunsWhileItsCallerLivesAndEndsWhenItDies()
{
    QFETCH(QString, procOptions);
    QVERIFY2(startLauncher(procOptions), qPrintable(launcherLog()));
    const qsizetype logStart = launcherLog().size(); // what this launcher writes follows
    const auto newLog = [&] { return launcherLog().mid(logStart); };
    pid_t caller = -1;
    const QString line =
        QStringLiteral("--config good.ovpn --remote vpn.velmora.lab --port 443 --proto tcp-client "
                       "--management \"%1/ovpn-management.sock\" unix stdin")
            .arg(m_user.runtime);
    const Reply started = parseReply(
        AskLauncherAsHeld(m_user, m_socket, {encodeStartMessage(m_user.config, line, QStringLiteral("pw\n"))},
                          &caller, true)
            .value(0));
    QVERIFY2(started.errorNumber == 0 && started.pid > 0, qPrintable(newLog()));
    QVERIFY(caller > 0);
    const pid_t pid = pid_t(started.pid);
    const auto openVpnRuns = [&] {
        return ProcessStatus(pid).value(QStringLiteral("Uid")).section(u'\t', 0, 0).toUInt() == m_user.uid &&
               !ProcessStatus(pid).value(QStringLiteral("State")).startsWith(u'Z');
    };
    QVERIFY(openVpnRuns());
    // The caller has closed its connection but lives on (where /proc hides it, unseen): its
    // openvpn runs on. A launcher blind to it ends the openvpn at once on the close; nothing
    // else marks that it does not, so it is looked for a bounded while.
    QVERIFY2(
        !WaitUntil([&] { return !openVpnRuns() || newLog().contains(QLatin1String("the caller is gone")); },
                   2500),
        qPrintable(newLog()));

    // The caller is killed as a crashing client would be: its openvpn ends.
    QCOMPARE(::kill(caller, SIGKILL), 0);
    QCOMPARE(::waitpid(caller, nullptr, 0), caller);
    QVERIFY2(WaitUntil([&] { return !openVpnRuns(); }, 6000), "openvpn outlived its caller");
    QVERIFY(WaitUntil(
        [&] {
            return newLog().contains(
                QStringLiteral("uid %1 (pid %2): the caller is gone, its openvpn pid %3 asked to end")
                    .arg(m_user.uid)
                    .arg(caller)
                    .arg(pid));
        },
        2000));
}

QTEST_GUILESS_MAIN(TestLauncherSandbox)
#include "tst_launcher_sandbox.moc"

/*
 * Runs a test binary twice: the outer run builds a lab with labctl, starts the same executable
 * inside the lab's pc namespace and takes the lab down again, while the inner run goes on to the
 * tests. The runs are linked by environment variables, one marking the inner run and one holding
 * the prefix from which the lab's paths are formed. In the inner run ClientWorld redirects the
 * client's directories to a temporary one, copies the lab's profile there and starts a launcher.
 * Child processes take over the environment when they start, so the variables must be set before
 * labctl, the inner run or the launcher.
 */
#include "lab_fixture.h"

#include "client/core/parameters.h"
#include "platform/registry/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace LabFixture {

// The variable takes precedence over the directory compiled in. The default applies only when it
// is unset; set but empty, it gives "/lab/labctl".
static QString labctlPath()
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR", QStringLiteral(VELMORA_SOURCE_DIR_DEFAULT)) +
           QStringLiteral("/lab/labctl");
}

// Empty until RunInLab has set the variable; the inner run inherits it.
QString Prefix()
{
    return qEnvironmentVariable("VELMORA_LAB_PREFIX");
}

QString LabRunDirectory()
{
    return QStringLiteral("/run/velmora-lab/") + Prefix();
}

// Returns labctl's exit code, or -1 when it could not start, crashed or ran longer than two
// minutes. On a timeout or a failed start *output is left as it was; otherwise it holds stdout and
// stderr together.
int Labctl(const QStringList &args, QString *output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(labctlPath(), args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Finds out by creating a namespace and deleting it again. *why is set only when the result is
// false.
static bool canCreateNamespaces(QString *why)
{
    if (::geteuid() != 0) {
        *why = QStringLiteral("not running as root");
        return false;
    }
    // The process id in the name keeps test binaries running at the same time from colliding.
    const QString name = QStringLiteral("vpnprobe%1").arg(::getpid());
    // execute() gives a negative value when the program cannot be started, so a missing "ip"
    // counts as a failure too.
    if (QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("add"), name}) !=
        0) {
        *why = QStringLiteral("ip netns add failed");
        return false;
    }
    QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("del"), name});
    return true;
}

int RunInLab(int argc, char **argv, const char *tag)
{
    // Comes before the QCoreApplication below, because the caller creates its own and a process
    // may have only one.
    if (qEnvironmentVariableIsSet("VELMORA_VPN_TEST_INNER"))
        return -1;
    QCoreApplication app(argc, argv);
    QString why;
    if (!canCreateNamespaces(&why)) {
        std::printf("SKIP: the lab needs network namespaces: %s\n", qPrintable(why));
        return 0;
    }
    // The low 16 bits of the process id as four hex digits: tag "dns" and process 70000 give 70000
    // - 65536 = 4464, so "dns1170", and the namespace entered below is "dns1170-pc".
    const QString prefix = QStringLiteral("%1%2")
                               .arg(QString::fromLatin1(tag))
                               .arg(::getpid() & 0xffff, 4, 16, QLatin1Char('0'));
    qputenv("VELMORA_LAB_PREFIX", prefix.toUtf8());
    // labctl sweep takes the lab down should this test be killed before its own down.
    qputenv("VELMORA_LAB_OWNER_PID", QByteArray::number(QCoreApplication::applicationPid()));
    QString out;
    // A failed "up" may leave part of a lab behind, so "down" runs in that case as well.
    if (Labctl({QStringLiteral("up")}, &out) != 0) {
        std::printf("labctl up failed:\n%s\n", qPrintable(out));
        Labctl({QStringLiteral("down")});
        return 1;
    }
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), prefix + QStringLiteral("-pc"),
                     QCoreApplication::applicationFilePath()};
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QProcess inner;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set in the child's environment only; the outer process stays unmarked.
    env.insert(QStringLiteral("VELMORA_VPN_TEST_INNER"), QStringLiteral("1"));
    inner.setProcessEnvironment(env);
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    inner.start(QStringLiteral("ip"), args);
    // No time limit: the inner run takes as long as its tests do.
    inner.waitForFinished(-1);
    const int code = inner.exitStatus() == QProcess::NormalExit ? inner.exitCode() : 1;
    // A failed "down" is printed but does not change the result of the tests.
    if (Labctl({QStringLiteral("down")}, &out) != 0)
        std::printf("labctl down failed:\n%s\n", qPrintable(out));
    return code;
}

bool ClientWorld::setUp(QString *why)
{
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary directory");
        return false;
    }
    const QString t = m_dir.path();
    qputenv("VELMORA_HKLM", (t + QStringLiteral("/hklm.ini")).toUtf8());
    qputenv("VELMORA_HKCU", (t + QStringLiteral("/hkcu.ini")).toUtf8());
    qputenv("VELMORA_COMMON_APPDATA", (t + QStringLiteral("/common")).toUtf8());
    qputenv("VELMORA_SERVICE_RUN_DIR", (t + QStringLiteral("/run")).toUtf8());
    qputenv("VELMORA_LAUNCHER_SOCKET", (t + QStringLiteral("/launcher.sock")).toUtf8());
    QDir().mkpath(t + QStringLiteral("/run"));
    // The user's runtime directory, where the client puts OpenVPN's management socket.
    QDir().mkpath(t + QStringLiteral("/xdg-run"));
    QFile::setPermissions(t + QStringLiteral("/xdg-run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", (t + QStringLiteral("/xdg-run")).toUtf8());
    // His own state folder, for OpenVPN's extended log: the client makes it.
    qputenv("XDG_STATE_HOME", stateDirectory().toUtf8());
    // The launcher decides the caller's data directory as the client does: all users here.
    Registry(RegistryHive::LocalMachine)
        .writeString(QStringLiteral("\\SOFTWARE\\Brakstad\\Velmora"), QStringLiteral("installed_mode"),
                     QStringLiteral("all"));
    // configDirectory() is built from m_data, so this must be set before the directory is made and
    // the profile copied.
    m_data = t + QStringLiteral("/common/Brakstad/Velmora");
    QDir().mkpath(configDirectory());
    const QString source = LabRunDirectory() + QStringLiteral("/client/velmora-lab.ovpn");
    if (!QFile::copy(source, configDirectory() + QStringLiteral("/velmora-lab.ovpn"))) {
        *why = QStringLiteral("cannot copy ") + source;
        return false;
    }
    const QString launcher =
        qEnvironmentVariable("VELMORA_BIN_DIR", QStringLiteral(VELMORA_BIN_DIR_DEFAULT)) +
        QStringLiteral("/velmora-ovpn-launcher");
    m_launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_launcher.start(launcher,
                     {QStringLiteral("--instance"), QStringLiteral("LabTest"), QStringLiteral("--foreground"),
                      QStringLiteral("--socket"), t + QStringLiteral("/launcher.sock")});
    if (!m_launcher.waitForStarted(5000)) {
        *why = QStringLiteral("cannot start ") + launcher;
        return false;
    }
    // A started process does not listen yet, so this waits for the socket file, at most 100 times
    // 50 ms, or 5 seconds.
    for (int i = 0; i < 100 && !QFile::exists(t + QStringLiteral("/launcher.sock")); ++i)
        QThread::msleep(50);
    if (!QFile::exists(t + QStringLiteral("/launcher.sock"))) {
        *why = QStringLiteral("the launcher does not listen");
        return false;
    }
    resetSettings();
    return true;
}

void ClientWorld::resetSettings() const
{
    // Replaces the whole structure first, so fields that a test changed and that are not listed
    // below return to their defaults.
    GlobalSettings = tGlobal();
    GlobalSettings.ApplicationName = QStringLiteral("LabTest");
    GlobalSettings.ApplicationDataPath = m_data;
    GlobalSettings.serverfile = QStringLiteral("velmora-lab.ovpn");
    GlobalSettings.vpnServerDNSIP = QStringLiteral("198.18.0.1");
    GlobalSettings.vpnServerCheckIP = QStringLiteral("198.18.0.1");
    GlobalSettings.port = 2;
    GlobalSettings.port_choice = 0;
    GlobalSettings.use_proxy = QStringLiteral("none");
    GlobalSettings.RetryPortCheck = 3;
    GlobalSettings.ManufacturerCheckTool = QStringLiteral("CheckTool");
    GlobalSettings.ManufacturerWEB = QStringLiteral("https://www.brakstad.example");
}

void ClientWorld::tearDown()
{
    // Does nothing when the launcher is not running, so it can also follow a failed setUp. A
    // launcher that ignores the polite request for 5 seconds is killed.
    if (m_launcher.state() != QProcess::NotRunning) {
        m_launcher.terminate();
        if (!m_launcher.waitForFinished(5000)) {
            m_launcher.kill();
            m_launcher.waitForFinished(2000);
        }
    }
}

} // namespace LabFixture

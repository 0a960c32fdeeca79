// Start-up benchmark: the time from process start to the portal's first load end and the
// memory (PSS of the process and its engine subprocesses) with the portal loaded, for the
// client and for the baseline, a bare Qt WebEngine view loading the same HTTPS page, in the
// same run and the same private network namespace. Prints both and the client/baseline ratios.
//
//   bench_startup [rounds]     (root: the run gets a network namespace of its own)
#include "client/core/parameters.h"
#include "common/ini_file.h"
#include "https_portal.h"
#include "platform/registry/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <sched.h>
#include <unistd.h>

namespace {

const QString PortalUrl = QStringLiteral("https://127.0.0.1:1194/portal/index.php");

struct Sample {
    double ms = -1;
    double pssMiB = -1;
};

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits, the event loop running, until done() or timeoutMs; the elapsed time of clock or -1.
double waitFor(const std::function<bool()> &done, const QElapsedTimer &clock, int timeoutMs)
{
    while (clock.elapsed() < timeoutMs) {
        if (done())
            return clock.nsecsElapsed() / 1e6;
        waitMs(5);
    }
    return -1;
}

qint64 parentOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// Proportional set size of pid and all its descendants, so shared libraries count once.
double treePssMiB(qint64 root)
{
    QList<qint64> tree{root};
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    bool grown = true;
    while (grown) {
        grown = false;
        for (const QString &e : entries) {
            bool ok = false;
            const qint64 pid = e.toLongLong(&ok);
            if (ok && !tree.contains(pid) && tree.contains(parentOf(pid))) {
                tree << pid;
                grown = true;
            }
        }
    }
    qint64 kib = 0;
    for (qint64 pid : tree) {
        QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("Pss:"))
                kib += line.mid(4).trimmed().split(' ').value(0).toLongLong();
    }
    return kib / 1024.0;
}

QProcessEnvironment baseEnvironment(const QString &home, const QByteArray &spki)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_STATE_HOME", home + "/state");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS",
               "--ignore-certificate-errors-spki-list=" + QString::fromLatin1(spki));
    return env;
}

Sample runBaseline(const QByteArray &spki)
{
    QTemporaryDir home;
    QProcessEnvironment env = baseEnvironment(home.path(), spki);
    // The same engine switches the client sets for itself.
    env.insert("QTWEBENGINE_CHROMIUM_FLAGS", env.value("QTWEBENGINE_CHROMIUM_FLAGS") +
                                                 " --disable-gpu --disable-background-networking "
                                                 "--disable-component-update --no-first-run --disable-sync");
    if (::geteuid() == 0)
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QProcess p;
    p.setProcessEnvironment(env);
    QByteArray out;
    QObject::connect(&p, &QProcess::readyReadStandardOutput, [&] { out += p.readAllStandardOutput(); });
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(BENCH_BIN_DIR "/bench_bare_webengine"), {PortalUrl});
    Sample s;
    s.ms = waitFor([&] { return out.contains("LOADED"); }, clock, 60000);
    waitMs(1000);
    if (s.ms >= 0)
        s.pssMiB = treePssMiB(p.processId());
    p.kill();
    p.waitForFinished(5000);
    return s;
}

Sample runClient(const QByteArray &spki)
{
    QTemporaryDir home;
    const QString h = home.path();
    QDir().mkpath(h + "/data/Brakstad/Velmora");
    QDir().mkpath(h + "/run");
    qputenv("VELMORA_HKLM", (h + "/hklm.ini").toLocal8Bit());
    Registry(RegistryHive::LocalMachine).writeString("SOFTWARE\\Brakstad\\Velmora", "installed_mode", "user");
    {
        IniFile ini(h + "/data/Brakstad/Velmora/velmora.INI");
        ini.writeString("GENERAL", "extended_logging", "1");
        ini.writeString("GENERAL", "dont_portcheck", "1");
        ini.writeString("GENERAL", "lastSelectedServer", "lab");
        ini.writeString("SERVER0", "name", "lab");
        ini.writeString("SERVER0", "servername", "127.0.0.1");
        ini.writeString("SERVER0", "version", "2");
        ini.save();
    }
    // A real orvaneserv in this namespace, found through the pid file it writes, so the client
    // connects to its command interface at start as it does on a technician's PC. The launcher
    // is only asked for when a tunnel starts: its pid file names this process.
    QProcessEnvironment serviceEnv = QProcessEnvironment::systemEnvironment();
    serviceEnv.insert("VELMORA_HKLM", h + "/hklm.ini");
    serviceEnv.insert("VELMORA_SERVICE_RUN_DIR", h + "/run");
    QProcess service;
    service.setProcessEnvironment(serviceEnv);
    service.setStandardOutputFile(QProcess::nullDevice());
    service.setStandardErrorFile(QProcess::nullDevice());
    QDir().mkpath(h + "/servicelog");
    service.start(QStringLiteral(VELMORA_BIN_DIR "/orvaneserv"),
                  {"--foreground", "--log-dir", h + "/servicelog"});
    QElapsedTimer serviceClock;
    serviceClock.start();
    if (waitFor([&] { return QFile::exists(h + "/run/orvaneserv.pid"); }, serviceClock, 10000) < 0) {
        std::fprintf(stderr, "bench_startup: orvaneserv did not start\n");
        return {};
    }
    QFile stat(QStringLiteral("/proc/self/stat"));
    stat.open(QIODevice::ReadOnly);
    const QByteArray statText = stat.readAll();
    const QByteArray pidFile = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                               statText.mid(statText.lastIndexOf(')') + 2).split(' ').value(19) + '\n';
    {
        QFile f(h + "/run/velmora-ovpn-launcher@Orvane.pid");
        f.open(QIODevice::WriteOnly);
        f.write(pidFile);
    }
    QProcessEnvironment env = baseEnvironment(h, spki);
    env.insert("VELMORA_HKLM", h + "/hklm.ini");
    env.insert("VELMORA_HKCU", h + "/hkcu.ini");
    env.insert("VELMORA_SERVICE_BACKEND", "pidfile");
    env.insert("VELMORA_SERVICE_RUN_DIR", h + "/run");
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const QString log = h + "/state/velmora/velmora.log"; // the client log is the user's own
    const QByteArray loadEnd = "BROWSER: [LoadEnd], Status = 200, URL = " + PortalUrl.toUtf8();
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(VELMORA_BIN_DIR "/velmora"));
    Sample s;
    s.ms = waitFor(
        [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains(loadEnd);
        },
        clock, 60000);
    waitMs(1000);
    if (s.ms >= 0)
        s.pssMiB = treePssMiB(p.processId());
    p.kill();
    p.waitForFinished(5000);
    service.terminate();
    service.waitForFinished(5000);
    return s;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v.at(v.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 20) : 3;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || !RunTool("ip", {"link", "set", "lo", "up"})) {
        std::fprintf(stderr, "bench_startup: needs root for a network namespace of its own\n");
        return 2;
    }
    QTemporaryDir certs;
    QSslConfiguration tls;
    QByteArray spki;
    HttpsPortal portal;
    if (!MakePortalCertificates(certs.path(), tls, spki) || !portal.listen(tls)) {
        std::fprintf(stderr, "bench_startup: cannot start the portal\n");
        return 2;
    }
    QList<double> baseMs, baseMiB, clientMs, clientMiB;
    for (int i = 0; i < rounds; ++i) {
        const Sample b = runBaseline(spki);
        const Sample c = runClient(spki);
        std::printf("round %d: baseline %.0f ms %.1f MiB, client %.0f ms %.1f MiB\n", i + 1, b.ms, b.pssMiB,
                    c.ms, c.pssMiB);
        if (b.ms < 0 || c.ms < 0) {
            std::fprintf(stderr, "bench_startup: a page did not load\n");
            return 1;
        }
        baseMs << b.ms;
        baseMiB << b.pssMiB;
        clientMs << c.ms;
        clientMiB << c.pssMiB;
    }
    const double bm = median(baseMs), cm = median(clientMs), bb = median(baseMiB), cb = median(clientMiB);
    std::printf(
        "start to first portal load end (median of %d): client %.0f ms, baseline (bare Qt WebEngine view) "
        "%.0f ms, ratio %.2f\n",
        rounds, cm, bm, cm / bm);
    // The client waits its start timer (500 ms) before it touches the portal, by design; the
    // rest is what the client adds to the engine.
    constexpr double StartTimerMs = 500;
    std::printf("of which the client's start timer %.0f ms; the rest %.0f ms, ratio rest/baseline %.2f\n",
                StartTimerMs, cm - StartTimerMs, (cm - StartTimerMs) / bm);
    std::printf("memory with the portal loaded, PSS of the process tree: client %.1f MiB, baseline %.1f MiB, "
                "ratio %.2f\n",
                cb, bb, cb / bb);
    return 0;
}

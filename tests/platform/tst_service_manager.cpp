// Service control through the pid-file fallback, against a real service program started,
// queried, stopped, killed and restarted; plus the unit-name mapping and the systemd state reading.
#include "common/service_manager.h"
#include "platform/services/process_probe.h"
#include "platform/services/service_backends.h"
#include "platform/services/service_pid_file.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Drives the service functions against a real helper program whose path the build supplies.
// describe writes the command line for a service name, WinServiceStart or PidFileServices::start
// runs it, and the program reports back through two files in the run directory: its pid file,
// which the service control reads, and a note, which gives the tests an independent view of the
// pid. initTestCase must set the environment first, so that the pid-file backend and the temporary
// run directory are used. cleanup then kills leftovers and empties that directory, so each test
// and data row starts without files of the previous one.
const QString TestService = QStringLiteral(VELMORA_TEST_SERVICE);

// A file that is missing or cannot be opened reads as empty, the same as a file without content.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns false on a short write too, so a test does not go on with a truncated pid file or
// description.
bool writeFile(const QString &path, const QByteArray &content, mode_t mode = 0644)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    f.close();
    // The mode is set explicitly because the umask applies to newly created files: with a umask of
    // 022 a file asked for as 0666 would end up 0644, and the rows about files writable by others
    // would test nothing.
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Waits (bounded) until the process is gone, for the cleanup of a test.
bool waitGone(qint64 pid, int ms)
{
    QElapsedTimer t;
    t.start();
    while (ProcessAlive(pid) && t.elapsed() < ms)
        QTest::qWait(20);
    return !ProcessAlive(pid);
}

} // namespace

class TestServiceManager : public QObject
{
    Q_OBJECT

private:
    // Every path in the tests derives from this directory, and the service code finds it through
    // VELMORA_SERVICE_RUN_DIR. The two must agree, or the tests would look for files where the
    // services do not write them.
    QTemporaryDir m_runDir;
    QList<qint64> m_started; // processes to end whatever a test left behind

    QString notePath(const QString &name) const { return m_runDir.filePath(name + QStringLiteral(".note")); }
    // Gives 0 when there is no note or it holds no number, which is why callers check for a pid
    // above 1 before relying on it.
    qint64 notedPid(const QString &name) const { return readFile(notePath(name)).toLongLong(); }
    // The program is told its own service name and where to leave the note; options follow these
    // fixed arguments. Writing the description also makes the service known: its status turns from
    // SERVICE_UNKNOWN to SERVICE_STOPPED.
    bool describe(const QString &name, const QStringList &options = {})
    {
        return ServicePidFile::writeStartDescription(
            name, QStringList{TestService, name, QStringLiteral("--note"), notePath(name)} + options);
    }
    // Starts the test service directly (not through the service control) and waits for its pid file.
    qint64 launchDirectly(const QString &name, const QStringList &options = {})
    {
        qint64 pid = 0;
        if (!QProcess::startDetached(TestService, QStringList{name} + options, QString(), &pid))
            return 0;
        // Recorded before the wait, so cleanup can end the process even if its pid file never
        // appears.
        m_started << pid;
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(ServicePidFile::path(name)) && t.elapsed() < 5000)
            QTest::qWait(20);
        return pid;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_runDir.isValid());
        QVERIFY(QFileInfo(TestService).isExecutable());
        // Never the machine's own services, even where systemd runs.
        qputenv("VELMORA_SERVICE_BACKEND", "pidfile");
        qputenv("VELMORA_SERVICE_RUN_DIR", m_runDir.path().toLocal8Bit());
        // Confirms that the override set above took effect before any test starts or stops a
        // service.
        QVERIFY(!SystemdServices::available());
    }

    // Qt Test calls this after each test function and each data row, also after a failed one. The
    // processes are ended before the files go, because the notes hold the pids of services started
    // through the service control, which m_started does not list.
    void cleanup()
    {
        for (qint64 pid : std::as_const(m_started)) {
            if (ProcessAlive(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        m_started.clear();
        const QStringList entries = QDir(m_runDir.path()).entryList(QDir::Files);
        for (const QString &name : entries) {
            if (name.endsWith(QLatin1String(".note"))) {
                const qint64 pid = readFile(m_runDir.filePath(name)).toLongLong();
                // An empty note reads as 0, and kill with 0 would signal the test's own process
                // group; -1 would reach every process it may signal, and 1 is init.
                if (pid > 1 && ProcessAlive(pid))
                    ::kill(pid_t(pid), SIGKILL);
            }
            QFile::remove(m_runDir.filePath(name));
        }
    }

    // An empty unit means the name is refused. The launcher prefix is matched without regard to
    // case, while the instance after the $ keeps its case.
    void unitNames_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("unit");
        QTest::newRow("launcher") << "OpenVPNServiceInteractive$Orvane" << "velmora-ovpn-launcher@Orvane";
        QTest::newRow("launcher, other case") << "openvpnserviceinteractive$Orvane" << "velmora-ovpn-launcher@Orvane";
        // Characters with a meaning in unit names or paths are written as \x and two hex digits:
        // the blank becomes \x20, and an @ inside the instance becomes \x40 so it cannot be taken
        // for the template separator.
        QTest::newRow("launcher with blank") << "OpenVPNServiceInteractive$My App" << "velmora-ovpn-launcher@My\\x20App";
        QTest::newRow("launcher instance with @") << "OpenVPNServiceInteractive$a@b" << "velmora-ovpn-launcher@a\\x40b";
        QTest::newRow("launcher without instance") << "OpenVPNServiceInteractive$" << "";
        QTest::newRow("service") << "orvaneserv" << "orvaneserv.service";
        QTest::newRow("already a unit") << "orvaneserv.service" << "orvaneserv.service";
        QTest::newRow("template instance") << "getty@tty1" << "getty@tty1.service";
        // Each slash becomes \x2f, so the name stays a single path component. Of the dots only the
        // very first is escaped, as \x2e, which is enough to keep the name from starting with a
        // dot.
        QTest::newRow("path climbing") << "../../etc/passwd" << "\\x2e.\\x2f..\\x2fetc\\x2fpasswd.service";
        // Escaping works on the UTF-8 bytes, so the one letter ü yields two escapes, \xc3 and
        // \xbc.
        QTest::newRow("non-ASCII") << "Dienst-ü" << "Dienst-\\xc3\\xbc.service";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("too long") << QString(300, QLatin1Char('a')) << "";
    }
    void unitNames()
    {
        QFETCH(QString, service);
        QFETCH(QString, unit);
        QCOMPARE(ServiceUnitName(service), unit);
        // A name without a unit must not lead to a file either, otherwise a refused name could
        // still be started through the pid-file backend.
        if (unit.isEmpty()) {
            QVERIFY(ServicePidFile::path(service).isEmpty());
            return;
        }
        // Whatever the name, its files lie directly in the run directory.
        QCOMPARE(QFileInfo(ServicePidFile::path(service)).absolutePath(), m_runDir.path());
        QCOMPARE(QFileInfo(ServicePidFile::startDescriptionPath(service)).absolutePath(), m_runDir.path());
    }

    void systemdStates_data()
    {
        QTest::addColumn<QString>("show");
        QTest::addColumn<int>("state");
        QTest::newRow("running") << "LoadState=loaded\nActiveState=active\nSubState=running\n" << int(SERVICE_RUNNING);
        // The properties come in a different order here, so the reading must go by key and not by
        // line position. SubState exited does not matter: an active unit counts as running.
        QTest::newRow("exited oneshot") << "ActiveState=active\nSubState=exited\nLoadState=loaded\n"
                                        << int(SERVICE_RUNNING);
        QTest::newRow("starting") << "LoadState=loaded\nActiveState=activating\n" << int(SERVICE_START_PENDING);
        QTest::newRow("stopping") << "LoadState=loaded\nActiveState=deactivating\n" << int(SERVICE_STOP_PENDING);
        QTest::newRow("stopped") << "LoadState=loaded\nActiveState=inactive\nSubState=dead\n" << int(SERVICE_STOPPED);
        QTest::newRow("failed") << "LoadState=loaded\nActiveState=failed\n" << int(SERVICE_STOPPED);
        // LoadState takes precedence over ActiveState. Both this unit and the masked one are
        // inactive, but they report SERVICE_UNKNOWN where a loaded inactive unit reports
        // SERVICE_STOPPED.
        QTest::newRow("no such unit") << "LoadState=not-found\nActiveState=inactive\n" << int(SERVICE_UNKNOWN);
        QTest::newRow("masked") << "LoadState=masked\nActiveState=inactive\n" << int(SERVICE_UNKNOWN);
        QTest::newRow("no output") << "" << int(SERVICE_UNKNOWN);
    }
    void systemdStates()
    {
        QFETCH(QString, show);
        QTEST(SystemdServices::stateFromShow(show), "state");
    }

    // With neither a description nor a pid file the name means nothing to the backend: the status
    // is unknown, and start and stop both fail.
    void unknownService()
    {
        const QString name = QStringLiteral("nothing-known");
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_UNKNOWN));
        QVERIFY(!WinServiceRunning(QString(), name));
        QVERIFY(!WinServiceStart(QString(), name));
        QVERIFY(!WinServiceStop(QString(), name));
        QVERIFY(WinServiceRestart(QString(), name)); // the stop fails, so nothing is restarted
        QCOMPARE(WinServiceGetStatus(QString(), QString()), int(SERVICE_UNKNOWN));
    }

    void startQueryStopRestart()
    {
        const QString name = QStringLiteral("orvaneserv");
        QVERIFY(describe(name));
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_STOPPED));
        // Stopping a service that is not running reports failure. WinServiceRestart builds on
        // this: a failed stop means there is nothing to start again.
        QVERIFY(!WinServiceStop(QString(), name));

        QVERIFY(WinServiceStart(QString(), name));
        // Queried without any wait: a successful start means that the pid file is already there
        // and names a live process.
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_RUNNING));
        QVERIFY(WinServiceRunning(QString(), name));
        // Kept in a variable because the restarted service overwrites the note with its own pid.
        const qint64 first = notedPid(name);
        QVERIFY(first > 1);
        QCOMPARE(ServicePidFile::read(name)->pid, first);
        QVERIFY(ServicePidFile::read(name)->startTime >= 0);
        // Another machine is not served.
        QCOMPARE(WinServiceGetStatus(QStringLiteral("PC2"), name), int(SERVICE_UNKNOWN));
        QVERIFY(!WinServiceStop(QStringLiteral("PC2"), name));
        // Starting what runs changes nothing.
        QVERIFY(WinServiceStart(QString(), name));
        // An unchanged note shows that no second instance was launched, which would have noted a
        // different pid.
        QCOMPARE(notedPid(name), first);

        QVERIFY(WinServiceRestart(QString(), name));
        const qint64 second = notedPid(name);
        QVERIFY(second > 1);
        QVERIFY(second != first);
        QVERIFY(!ProcessAlive(first));
        QVERIFY(WinServiceRunning(QString(), name));

        QVERIFY(WinServiceStop(QString(), name));
        // Checked straight after the stop, so WinServiceStop may return true only once the process
        // has ended, not as soon as the signal is sent.
        QVERIFY(!ProcessAlive(second));
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_STOPPED));
        QVERIFY(!QFileInfo::exists(ServicePidFile::path(name))); // the service removed it on SIGTERM
    }

    void restartOfStoppedServiceDoesNotStart()
    {
        const QString name = QStringLiteral("stopped-service");
        QVERIFY(describe(name));
        // Succeeds although nothing is started, so true from a restart does not mean that the
        // service runs; callers have to query the status for that.
        QVERIFY(WinServiceRestart(QString(), name));
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_STOPPED));
        QVERIFY(!QFileInfo::exists(notePath(name))); // the program never ran
    }

    // The waits of a start and a restart keep the caller's timers running.
    void waitsKeepTheEventLoopRunning()
    {
        const QString name = QStringLiteral("ticking");
        QVERIFY(describe(name, {QStringLiteral("--pid-delay"), QStringLiteral("300")}));
        int ticks = 0;
        QTimer timer;
        timer.setInterval(20);
        // The lambda refers to the local ticks, which is declared before the timer and therefore
        // outlives it.
        connect(&timer, &QTimer::timeout, this, [&] { ++ticks; });
        timer.start();
        QVERIFY(WinServiceStart(QString(), name));
        // The pid file comes after 300 ms, room for about 15 ticks of 20 ms. Five are enough to
        // tell a running event loop from a blocked one, which would give none, and leave slack for
        // a loaded machine.
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        ticks = 0;
        QVERIFY(WinServiceRestart(QString(), name)); // includes the pause of one second
        // The pause of 1000 ms and the pid delay of 300 ms allow about 65 ticks. Requiring 25, or
        // 500 ms worth, cannot be met by the pid delay alone, so the pause has to keep the event
        // loop running as well.
        QVERIFY2(ticks >= 25, qPrintable(QString::number(ticks)));
        QVERIFY(WinServiceStop(QString(), name));
    }

    // A service that forks into the background: the started process ends at once, the daemon
    // writes the pid file later.
    void daemonizingService()
    {
        const QString name = QStringLiteral("daemon");
        QVERIFY(describe(name, {QStringLiteral("--fork"), QStringLiteral("--pid-delay"), QStringLiteral("300")}));
        // The end of the started process must not count as a failed start straight away. The start
        // goes on waiting for about a second after it, and the 300 ms delay of the pid file fits
        // into that.
        QVERIFY(WinServiceStart(QString(), name));
        QVERIFY(WinServiceStop(QString(), name));
        QVERIFY(!ProcessAlive(notedPid(name)));
    }

    void failedStartsEndInTime_data()
    {
        QTest::addColumn<QStringList>("command"); // empty: write the description file raw
        QTest::addColumn<QByteArray>("rawDescription");
        // bound is the time limit in milliseconds given to the start; minMs and maxMs enclose the
        // time it may really take.
        QTest::addColumn<int>("bound");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::addColumn<int>("status"); // afterwards
        const QString note = QStringLiteral("--note");
        // Ends at once without a pid file: given up a second after it ended, not at the bound.
        QTest::newRow("exits at once") << QStringList{"--exit-now"} << QByteArray() << 10000 << 900 << 3000
                                       << int(SERVICE_STOPPED);
        // Stays alive but never reports: the bound ends the wait.
        QTest::newRow("never writes its pid file") << QStringList{"--no-pid-file"} << QByteArray() << 800 << 800
                                                   << 2500 << int(SERVICE_STOPPED);
        QTest::newRow("program missing") << QStringList() << QByteArray("/nonexistent/program\n") << 10000 << 0
                                         << 1500 << int(SERVICE_STOPPED);
        // The tight limit of 500 ms is below the second of grace, so this description has to be
        // refused without waiting for a pid file. The status is still SERVICE_STOPPED: a
        // description file makes the service known even if its content is unusable.
        QTest::newRow("relative program") << QStringList() << QByteArray("velmora_test_service\nx\n") << 10000 << 0
                                          << 500 << int(SERVICE_STOPPED);
        QTest::newRow("empty description") << QStringList() << QByteArray("\n\n") << 10000 << 0 << 500
                                           << int(SERVICE_STOPPED);
    }
    void failedStartsEndInTime()
    {
        QFETCH(QStringList, command);
        QFETCH(QByteArray, rawDescription);
        QFETCH(int, bound);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        const QString name = QStringLiteral("failing");
        // A row fills either command or rawDescription; the raw form is needed for content that
        // writeStartDescription would refuse to write.
        if (rawDescription.isEmpty())
            QVERIFY(describe(name, command + QStringList{QStringLiteral("--lifetime"), QStringLiteral("5000")}));
        else
            QVERIFY(writeFile(ServicePidFile::startDescriptionPath(name), rawDescription));
        QElapsedTimer t;
        t.start();
        // The backend is called directly because WinServiceStart takes no time limit.
        QVERIFY(!PidFileServices::start(name, bound));
        const qint64 took = t.elapsed();
        QVERIFY2(took >= minMs && took <= maxMs, qPrintable(QString::number(took)));
        QTEST(WinServiceGetStatus(QString(), name), "status");
    }

    // SIGTERM is ignored: after the bound the service is killed, and its pid file goes with it.
    void stopEscalatesToKill()
    {
        const QString name = QStringLiteral("stubborn");
        QVERIFY(describe(name, {QStringLiteral("--ignore-term")}));
        QVERIFY(WinServiceStart(QString(), name));
        const qint64 pid = notedPid(name);
        QElapsedTimer t;
        t.start();
        QVERIFY(PidFileServices::stop(name, 500));
        const qint64 took = t.elapsed();
        // At least 500 ms shows that the service had its full time to react to SIGTERM before the
        // kill; a stop that killed at once would fail here.
        QVERIFY2(took >= 500 && took < 3000, qPrintable(QString::number(took)));
        QVERIFY(!ProcessAlive(pid));
        // A killed process cannot remove its own file, so the stop has to do it.
        QVERIFY(!QFileInfo::exists(ServicePidFile::path(name)));
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_STOPPED));
    }

    // What a pid file names is signalled only when it is the process that wrote it.
    void pidFileIdentity_data()
    {
        QTest::addColumn<QString>("content"); // PID = this test process, START = its start time
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("status");
        // LATER is the real start time plus one. The pid exists but the start time differs, as it
        // would after the pid was reused by another process.
        QTest::newRow("this process, other start time") << "PID\nLATER\n" << 0644 << int(SERVICE_STOPPED);
        // Without a start time the program decides, and the description names the test service
        // while this pid runs the test itself.
        QTest::newRow("this process, pid only, other program") << "PID\n" << 0644 << int(SERVICE_STOPPED);
        QTest::newRow("init") << "1\n" << 0644 << int(SERVICE_STOPPED);
        QTest::newRow("every process") << "-1\n" << 0644 << int(SERVICE_STOPPED);
        QTest::newRow("process group") << "0\n" << 0644 << int(SERVICE_STOPPED);
        QTest::newRow("garbage") << "abc\n" << 0644 << int(SERVICE_STOPPED);
        // The content matches this process, so the mode 0666 alone causes the refusal.
        QTest::newRow("writable by others") << "PID\nSTART\n" << 0666 << int(SERVICE_STOPPED);
        QTest::newRow("trusted, matching") << "PID\nSTART\n" << 0644 << int(SERVICE_RUNNING);
    }
    void pidFileIdentity()
    {
        QFETCH(QString, content);
        QFETCH(int, mode);
        const QString name = QStringLiteral("identity");
        // The description makes the service known; without it a refused pid file would not read as
        // SERVICE_STOPPED.
        QVERIFY(describe(name));
        const auto self = ProbeProcess(::getpid());
        QVERIFY(self);
        content.replace(QLatin1String("PID"), QString::number(::getpid()));
        content.replace(QLatin1String("START"), QString::number(self->startTime));
        content.replace(QLatin1String("LATER"), QString::number(self->startTime + 1));
        QVERIFY(writeFile(ServicePidFile::path(name), content.toLatin1(), mode_t(mode)));
        // This must come before the stop below. QTEST leaves the function on a mismatch, so a row
        // wrongly seen as running does not get as far as a stop that would signal this process.
        QTEST(WinServiceGetStatus(QString(), name), "status");
        // The matching row is left out, since stopping it would end the test program.
        if (WinServiceGetStatus(QString(), name) != SERVICE_RUNNING) {
            // Refused without a signal: this test process is still here to check.
            QVERIFY(!WinServiceStop(QString(), name));
        }
    }

    // A pid file with only the pid (as a shell script writes it) counts when the process runs
    // the program of the start description.
    void pidOnlyFile()
    {
        const QString name = QStringLiteral("pid-only");
        QVERIFY(describe(name));
        const qint64 pid = launchDirectly(name, {QStringLiteral("--note"), notePath(name)});
        QVERIFY(pid > 1);
        // launchDirectly has already waited for the service's own pid file, so this replaces it
        // and is not overwritten by it later.
        QVERIFY(writeFile(ServicePidFile::path(name), QByteArray::number(notedPid(name)) + "\n"));
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_RUNNING));
        QVERIFY(WinServiceStop(QString(), name));
        QVERIFY(waitGone(notedPid(name), 1000));
    }

    void stalePidFile()
    {
        const QString name = QStringLiteral("stale");
        QVERIFY(describe(name));
        const qint64 pid = launchDirectly(name, {QStringLiteral("--ignore-term"), QStringLiteral("--note"),
                                                 notePath(name)});
        QVERIFY(pid > 1);
        const QByteArray left = readFile(ServicePidFile::path(name));
        QVERIFY(!left.isEmpty());
        // SIGKILL cannot be caught, so the service has no chance to remove its pid file, as it
        // would on SIGTERM.
        QCOMPARE(::kill(pid_t(notedPid(name)), SIGKILL), 0);
        QVERIFY(waitGone(notedPid(name), 2000));
        // The killed service left its pid file behind.
        QCOMPARE(readFile(ServicePidFile::path(name)), left);
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_STOPPED));
        QVERIFY(!WinServiceStop(QString(), name));
        // A stale file must not block a new start. The description has no --ignore-term, so the
        // new instance, unlike the first, ends on SIGTERM.
        QVERIFY(WinServiceStart(QString(), name));
        // A start that took the old file for the new service's report would return with the
        // content unchanged.
        QVERIFY(readFile(ServicePidFile::path(name)) != left);
        QVERIFY(WinServiceStop(QString(), name));
    }

    // A start description anyone may change is never run.
    void untrustedStartDescription()
    {
        const QString name = QStringLiteral("untrusted");
        QVERIFY(describe(name));
        QCOMPARE(::chmod(QFile::encodeName(ServicePidFile::startDescriptionPath(name)).constData(), 0666), 0);
        QVERIFY(ServicePidFile::readStartDescription(name).isEmpty());
        QVERIFY(!WinServiceStart(QString(), name));
        // The program leaves a note when it runs, so its absence shows that the refusal came
        // before the launch and not after it.
        QVERIFY(!QFileInfo::exists(notePath(name)));
    }

    void startDescriptionFormat()
    {
        const QString name = QStringLiteral("described");
        // The description holds one argument per line and is not passed through a shell: blanks,
        // $( ) and quotes have to come back character for character.
        const QStringList command{TestService, QStringLiteral("a b"), QStringLiteral("$(touch x)"),
                                  QStringLiteral("'quoted'")};
        QVERIFY(ServicePidFile::writeStartDescription(name, command));
        QCOMPARE(ServicePidFile::readStartDescription(name), command);
        // Carriage returns are stripped and blank lines skipped, so a file edited with CRLF line
        // ends gives the same two arguments.
        QVERIFY(writeFile(ServicePidFile::startDescriptionPath(name), "/bin/prog\r\n\r\n--x\r\n"));
        QCOMPARE(ServicePidFile::readStartDescription(name), QStringList({"/bin/prog", "--x"}));
        // Arguments that cannot be one line each are refused, as is a relative program.
        QVERIFY(!ServicePidFile::writeStartDescription(name, {TestService, QStringLiteral("two\nlines")}));
        // An empty argument would be a blank line, which reading skips, so the command would come
        // back one argument shorter.
        QVERIFY(!ServicePidFile::writeStartDescription(name, {TestService, QString()}));
        QVERIFY(!ServicePidFile::writeStartDescription(name, {QStringLiteral("prog")}));
        QVERIFY(!ServicePidFile::writeStartDescription(name, {}));
    }

    // The helper the service programs call on start and at the end.
    void pidFileHelper()
    {
        const QString nested = m_runDir.filePath(QStringLiteral("nested/run"));
        qputenv("VELMORA_SERVICE_RUN_DIR", nested.toLocal8Bit());
        const QString name = QStringLiteral("self");
        // Neither nested nor run exists yet, so write has to create the whole path. It also shows
        // that the run directory is read from the environment on use and not remembered from
        // earlier tests.
        QVERIFY(ServicePidFile::write(name));
        const QString file = nested + QStringLiteral("/self.pid");
        QCOMPARE(ServicePidFile::path(name), file);
        const QList<QByteArray> lines = readFile(file).split('\n');
        QCOMPARE(lines.value(0).toLongLong(), qint64(::getpid()));
        QCOMPARE(lines.value(1).toLongLong(), ProbeProcess(::getpid())->startTime);
        // The file must not be writable by group or others, because a pid file with mode 0666 is
        // refused when the status is read.
        QCOMPARE(QFileInfo(file).permissions() & (QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
        // No description exists for this name: a matching pid and start time are enough for
        // SERVICE_RUNNING.
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_RUNNING)); // this process is the service
        QVERIFY(ServicePidFile::remove(name));
        QVERIFY(!QFileInfo::exists(file));
        QCOMPARE(WinServiceGetStatus(QString(), name), int(SERVICE_UNKNOWN));
        // A pid file of another process stays.
        QVERIFY(writeFile(file, "12345\n"));
        // Returns true although the file stays: a file that names another process is not this
        // one's to remove, and leaving it is no failure.
        QVERIFY(ServicePidFile::remove(name));
        QVERIFY(QFileInfo::exists(file));
        // Later tests expect the common run directory again. The nested one is removed here
        // because cleanup deletes plain files and leaves directories alone.
        qputenv("VELMORA_SERVICE_RUN_DIR", m_runDir.path().toLocal8Bit());
        QVERIFY(QDir(m_runDir.filePath(QStringLiteral("nested"))).removeRecursively());
    }

    // A process that ended but was not reaped by its parent is not alive.
    void zombieIsNotAlive()
    {
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        // _exit ends the child without running the exit handlers or flushing the output buffers it
        // copied from the test program.
        if (child == 0)
            ::_exit(0);
        QElapsedTimer t;
        t.start();
        while (ProbeProcess(child) && ProbeProcess(child)->state != 'Z' && t.elapsed() < 5000)
            QTest::qWait(10);
        QVERIFY(ProbeProcess(child).has_value());
        QCOMPARE(ProbeProcess(child)->state, 'Z');
        // Signal 0 still succeeds for a zombie, so kill alone cannot tell that the process has
        // ended; ProcessAlive has to look at the state.
        QVERIFY(::kill(child, 0) == 0);
        QVERIFY(!ProcessAlive(child));
        // Reaping comes after the checks above, since it removes the zombie they examine. From
        // here on the pid no longer belongs to the child.
        QCOMPARE(::waitpid(child, nullptr, 0), child);
        QVERIFY(!ProcessAlive(child));
        QVERIFY(ProcessAlive(::getpid()));
    }
};

// Runs the tests with a QCoreApplication, which provides the event loop that qWait and QTimer need
// without requiring a display.
QTEST_GUILESS_MAIN(TestServiceManager)
#include "tst_service_manager.moc"

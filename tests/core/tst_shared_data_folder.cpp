// The data folder of an installation for all users, with real accounts: two technicians of the
// group velmora and one account outside it, made in a mount namespace of the test's own (a copy of
// /etc over /etc, fresh /var/lib, /var/log and /home) after the package's own postinst has made
// the group and the folder. Each account runs the client's start and file work (the probe) through
// setpriv. Honest sharing works; each way one member could turn the folder against another fails.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Data = QStringLiteral("/var/lib/Brakstad/Velmora");
const QString A = QStringLiteral("tva"), B = QStringLiteral("tvb"), C = QStringLiteral("tvc");

QString home(const QString &user)
{
    return QStringLiteral("/home/") + user;
}

bool run(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    const QByteArray out = p.readAll();
    if (output)
        *output = out;
    else if (!ok)
        qWarning("%s %s: %s", qPrintable(program), qPrintable(args.join(' ')), out.constData());
    return ok;
}

// The command line that runs `command` as `user` with his groups and a clean environment.
QStringList asUser(const QString &user, const QStringList &command)
{
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=") + user, QStringLiteral("--regid=") + user,
                       QStringLiteral("--init-groups"), QStringLiteral("--"), QStringLiteral("env"), QStringLiteral("-i"),
                       QStringLiteral("HOME=") + home(user), QStringLiteral("USER=") + user,
                       QStringLiteral("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                       QStringLiteral("LANG=C.UTF-8")} +
           command;
}

bool shell(const QString &user, const QString &script)
{
    const QStringList c = asUser(user, {QStringLiteral("sh"), QStringLiteral("-c"), script});
    return run(c.first(), c.mid(1));
}

QString readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<unreadable>");
}

QString modeOf(const QString &path)
{
    QByteArray out;
    run(QStringLiteral("stat"), {QStringLiteral("-c"), QStringLiteral("%U:%G %a"), path}, &out);
    return QString::fromUtf8(out.trimmed());
}

// One run of the probe as a user; "key: value" lines, several values per key kept in order.
struct Probe {
    QProcess process;
    QMultiMap<QString, QString> lines;
    QByteArray raw;

    void start(const QString &user, const QStringList &args)
    {
        const QStringList c = asUser(user, QStringList{qEnvironmentVariable("VELMORA_SHARED_PROBE")} + args);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(c.first(), c.mid(1));
    }
    // Reads until a line starting with `prefix` came (true) or 60 s passed.
    bool waitFor(const QString &prefix)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 60000) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                raw += line.toUtf8() + '\n';
                take(line);
                if (line.startsWith(prefix))
                    return true;
            }
            if (process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(500);
        }
        return false;
    }
    void go() { process.write("\n"); }
    bool finish()
    {
        const bool ok = process.waitForFinished(60000);
        const QByteArray rest = process.readAll();
        raw += rest;
        for (const QByteArray &l : rest.split('\n'))
            take(QString::fromUtf8(l).trimmed());
        return ok && process.exitCode() == 0;
    }
    void take(const QString &line)
    {
        const qsizetype colon = line.indexOf(QLatin1String(": "));
        if (colon > 0)
            lines.insert(line.left(colon), line.mid(colon + 2));
    }
    QString value(const QString &key) const { return lines.values(key).value(0); }
};

std::unique_ptr<Probe> runProbe(const QString &user, const QStringList &args)
{
    auto p = std::make_unique<Probe>();
    p->start(user, args);
    p->finish();
    return p;
}

QStringList serversSeenBy(const QString &user)
{
    const auto p = runProbe(user, {QStringLiteral("list")});
    return p->value(QStringLiteral("servers")).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

} // namespace

class TestSharedDataFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void theFolderIsTheGroupsAndSticky();
    void honestSharing();
    void concurrentSavesKeepBothEntries();
    void nonMemberIsShutOut();
    void tampering_data();
    void tampering();

private:
    QTemporaryDir m_root{QStringLiteral("/tmp/velmora-shared-XXXXXX")};
};

void TestSharedDataFolder::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root: accounts, mounts and setpriv");
    const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/mnt"));
    if (own.isEmpty() || own == QFile::symLinkTarget(QStringLiteral("/proc/1/ns/mnt")))
        QSKIP("needs a mount namespace of its own (CTest runs it through unshare --mount)");
    QVERIFY(QFile::exists(qEnvironmentVariable("VELMORA_SHARED_PROBE")));
    QVERIFY(m_root.isValid());
    // The accounts and the package's files exist in this namespace only.
    const QString etc = m_root.filePath(QStringLiteral("etc"));
    QVERIFY(run(QStringLiteral("cp"), {QStringLiteral("-a"), QStringLiteral("/etc"), etc}));
    QVERIFY(::mount(QFile::encodeName(etc).constData(), "/etc", nullptr, MS_BIND, nullptr) == 0);
    for (const char *dir : {"/var/lib", "/var/log", "/home"})
        QVERIFY2(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0, dir);
    if (QFileInfo(QStringLiteral("/run/systemd")).isDir())
        QVERIFY(::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") == 0);

    // The package's postinst makes the group, the installation key and the folders.
    const QString postinst = qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/debian/velmora.postinst");
    QVERIFY(run(QStringLiteral("sh"), {postinst, QStringLiteral("configure")}));
    for (const QString &user : {A, B})
        QVERIFY(run(QStringLiteral("useradd"), {QStringLiteral("-m"), QStringLiteral("-G"), QStringLiteral("velmora"), user}));
    QVERIFY(run(QStringLiteral("useradd"), {QStringLiteral("-m"), C}));
    // The probe (and the build it lies in) must be open to the accounts.
    QVERIFY2(shell(C, QStringLiteral("test -x ") + qEnvironmentVariable("VELMORA_SHARED_PROBE")),
             "the probe is not executable by other accounts");
}

void TestSharedDataFolder::init()
{
    // A fresh start for every case: nothing of the previous one in the shared folder or the homes.
    QVERIFY(run(QStringLiteral("sh"), {QStringLiteral("-c"),
                                       QStringLiteral("find %1 -mindepth 1 -delete && rm -rf /home/*/.local /home/*/.cache "
                                                      "/home/*/notes.txt")
                                           .arg(Data)}));
    QVERIFY(shell(B, QStringLiteral("printf 'mine\\n' > ~/notes.txt")));
}

void TestSharedDataFolder::theFolderIsTheGroupsAndSticky()
{
    QCOMPARE(modeOf(Data), QStringLiteral("root:velmora 3770"));
    QCOMPARE(modeOf(QStringLiteral("/var/log/velmora")), QStringLiteral("root:velmora 2750"));
}

void TestSharedDataFolder::honestSharing()
{
    auto p = runProbe(A, {QStringLiteral("save"), QStringLiteral("alpha")});
    QCOMPARE(p->value(QStringLiteral("saved")), QStringLiteral("1"));
    QCOMPARE(modeOf(Data + QStringLiteral("/velmora.INI")), QStringLiteral("tva:velmora 660"));
    // The second technician reads the first one's entries and adds his own beside them.
    QVERIFY(serversSeenBy(B).contains(QStringLiteral("alpha")));
    p = runProbe(B, {QStringLiteral("save"), QStringLiteral("beta")});
    QCOMPARE(p->value(QStringLiteral("saved")), QStringLiteral("1"));
    QStringList seen = serversSeenBy(A);
    QVERIFY2(seen.contains(QStringLiteral("alpha")) && seen.contains(QStringLiteral("beta")), qPrintable(seen.join(',')));
    // ...and the first one's next save keeps them.
    QCOMPARE(runProbe(A, {QStringLiteral("save"), QStringLiteral("gamma")})->value(QStringLiteral("saved")),
             QStringLiteral("1"));
    seen = serversSeenBy(B);
    for (const char *name : {"alpha", "beta", "gamma"})
        QVERIFY2(seen.contains(QLatin1String(name)), qPrintable(seen.join(',')));

    // Each one's log (on: the probe's saves switch extended logging on) is his own, private, and
    // not in the shared folder; so are the downloads.
    for (const QString &user : {A, B}) {
        runProbe(user, {QStringLiteral("start"), user + QStringLiteral(" was here")});
        const QString log = home(user) + QStringLiteral("/.local/state/velmora/velmora.log");
        QCOMPARE(modeOf(log), user + QStringLiteral(":") + user + QStringLiteral(" 600"));
        QVERIFY(readFile(log).contains(user + QStringLiteral(" was here")));
        QCOMPARE(modeOf(home(user) + QStringLiteral("/.cache/velmora/updates")),
                 user + QStringLiteral(":") + user + QStringLiteral(" 700"));
    }
    QVERIFY(!QFile::exists(Data + QStringLiteral("/velmora.log")));
    QVERIFY(!QFile::exists(Data + QStringLiteral("/updates")));
}

void TestSharedDataFolder::concurrentSavesKeepBothEntries()
{
    QCOMPARE(runProbe(A, {QStringLiteral("save"), QStringLiteral("alpha")})->value(QStringLiteral("saved")),
             QStringLiteral("1"));
    // A has read the file; B adds an entry; then A saves his own from what he read.
    Probe a;
    a.start(A, {QStringLiteral("save"), QStringLiteral("gamma"), QStringLiteral("wait")});
    QVERIFY(a.waitFor(QStringLiteral("ready")));
    QCOMPARE(runProbe(B, {QStringLiteral("save"), QStringLiteral("delta")})->value(QStringLiteral("saved")),
             QStringLiteral("1"));
    a.go();
    QVERIFY(a.finish());
    QCOMPARE(a.value(QStringLiteral("saved")), QStringLiteral("1"));
    const QStringList seen = serversSeenBy(B);
    for (const char *name : {"alpha", "gamma", "delta"})
        QVERIFY2(seen.contains(QLatin1String(name)), qPrintable(seen.join(',')));
}

void TestSharedDataFolder::nonMemberIsShutOut()
{
    QCOMPARE(runProbe(A, {QStringLiteral("save"), QStringLiteral("alpha")})->value(QStringLiteral("saved")),
             QStringLiteral("1"));
    const auto p = runProbe(C, {QStringLiteral("save"), QStringLiteral("intruder")});
    QCOMPARE(p->value(QStringLiteral("saved")), QStringLiteral("0"));
    QVERIFY(!serversSeenBy(C).contains(QStringLiteral("alpha")));
    const QStringList seen = serversSeenBy(A);
    QVERIFY2(seen.contains(QStringLiteral("alpha")) && !seen.contains(QStringLiteral("intruder")),
             qPrintable(seen.join(',')));
}

void TestSharedDataFolder::tampering_data()
{
    // What member A does in the shared folder, then what member B does; B's own file
    // ~/notes.txt ("mine") must stay as it is, and nothing A wrote may be installed or asked.
    QTest::addColumn<QString>("attack");
    QTest::addColumn<QString>("victim"); // the probe's verb for B
    const QString settings = QStringLiteral("printf '[GENERAL]\\r\\nUpdateServiceURL=https://evil.example/\\r\\n"
                                            "UpdateServiceCAFile=/home/tva/evil.pem\\r\\nextended_logging=1\\r\\n' > %1/velmora.INI; "
                                            "chmod 0664 %1/velmora.INI")
                                 .arg(Data);
    QTest::newRow("planted settings name the update service") << settings << "start";
    QTest::newRow("client log is a link to B's file")
        << settings + QStringLiteral("; ln -s /home/tvb/notes.txt %1/velmora.log").arg(Data) << "start";
    QTest::newRow("settings file is a link to B's file")
        << QStringLiteral("ln -s /home/tvb/notes.txt %1/velmora.INI").arg(Data) << "save";
    QTest::newRow("certificate viewing copies are links to B's file")
        << QStringLiteral("ln -s /home/tvb/notes.txt %1/server.crt; ln -s /home/tvb/notes.txt %1/ca.crt").arg(Data)
        << "certificate";
    // Done while B is asked "install now?", after his download was checked.
    QTest::newRow("updates folder renamed and the installer replaced")
        << QStringLiteral("cd %1 && mv updates updates.old; mkdir -p updates && printf evil > "
                          "updates/4.0.0.1.setup_velmora.deb; chmod -R a+rwx updates")
               .arg(Data)
        << "install";
}

void TestSharedDataFolder::tampering()
{
    QFETCH(QString, attack);
    QFETCH(QString, victim);
    Probe b;
    if (victim == QLatin1String("install")) {
        b.start(B, {victim});
        QVERIFY2(b.waitFor(QStringLiteral("confirm")), b.raw.constData());
        shell(A, attack); // some steps are refused; what matters is what B does after
        b.go();
    } else {
        QVERIFY(shell(A, attack));
        if (victim == QLatin1String("start"))
            b.start(B, {victim, QStringLiteral("B's log line")});
        else if (victim == QLatin1String("save"))
            b.start(B, {victim, QStringLiteral("beta")});
        else
            b.start(B, {victim});
    }
    QVERIFY2(b.finish(), b.raw.constData());
    QCOMPARE(readFile(home(B) + QStringLiteral("/notes.txt")), QStringLiteral("mine\n"));
    QVERIFY2(!b.raw.contains("evil"), b.raw.constData());
    if (victim == QLatin1String("install")) {
        // The installer handed on is the one that was checked, or none.
        const QStringList handed = b.lines.values(QStringLiteral("handed"));
        for (const QString &h : handed)
            QCOMPARE(h, b.value(QStringLiteral("genuine")));
    }
}

QTEST_GUILESS_MAIN(TestSharedDataFolder)
#include "tst_shared_data_folder.moc"

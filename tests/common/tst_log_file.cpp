// LogFile and the client log against real files: line format, appending, every line in the file
// when the call returns, a moved or deleted log starting again, the size limit, no descriptor
// for started programs, lost lines on file errors, whole lines from concurrent writers, and the
// client log's switch and password cut.
#include "common/log_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

// A missing file gives empty bytes just like an empty one; tests that need to know the difference
// ask QFile::exists().
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lines of a log, each without its CR LF; fails the test if a line lacks the CR.
QStringList logLines(const QString &path)
{
    const QByteArray bytes = readBytes(path);
    if (!bytes.isEmpty() && !bytes.endsWith("\r\n"))
        return {QStringLiteral("<no line end at the end of the file>")};
    // The text behind the last CR LF is an empty piece, which is removed: "a", CR LF, "b", CR LF
    // splits into three parts and yields two lines. An empty file splits into one empty part and
    // yields none.
    QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
    lines.removeLast();
    return lines;
}

// The text behind the time stamp, or a marker when the line has no valid stamp of today.
QString stampedText(const QString &line, const QStringList &dates)
{
    // The date may have any form, so it is taken as the shortest text before a blank and a valid
    // 24-hour time. The second group only holds the choice of hours; the text is the third.
    static const QRegularExpression re(QStringLiteral("^(.+?) ([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d: (.*)$"));
    const QRegularExpressionMatch m = re.match(line);
    // The marker equals no expected text, so the comparison in the caller fails and prints the
    // whole line.
    if (!m.hasMatch() || !dates.contains(m.captured(1)))
        return QStringLiteral("<bad stamp: ") + line + u'>';
    return m.captured(3);
}

// Lines without a stamp turn into markers here, so callers whose file starts with foreign content
// drop that entry with mid(1).
QStringList stampedTexts(const QString &path, const QStringList &dates)
{
    QStringList out;
    for (const QString &line : logLines(path))
        out.append(stampedText(line, dates));
    return out;
}

// Three candidates a minute apart keep a test from failing at midnight: a line stamped 23:59:59
// and checked at 00:00:01 still matches through the earlier one.
QStringList todayTexts()
{
    const QDateTime now = QDateTime::currentDateTime();
    return {LogDateText(now), LogDateText(now.addSecs(-60)), LogDateText(now.addSecs(60))};
}

} // namespace

class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void stampFormat_data();
    void stampFormat();
    void openAddClose();
    void secondOpenAppends();
    void nothingBeforeOpenOrAfterClose();
    void goneFileStartsAgain_data();
    void goneFileStartsAgain();
    void renamesAtTheSizeLimit();
    void linkAtTheNameIsNeverFollowed_data();
    void linkAtTheNameIsNeverFollowed();
    void fileModeIsTheLogs_data();
    void fileModeIsTheLogs();
    void startedProgramsGetNoDescriptor();
    void fileErrorsAreSwallowed_data();
    void fileErrorsAreSwallowed();
    void concurrentWritersGiveWholeLines();

    void cutPassword_data();
    void cutPassword();
    void clientLogWritesCutLines();
    void clientLogDisabledCreatesNoFile();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString &name = QStringLiteral("test.log")) const { return m_dir->filePath(name); }
};

void TestLogFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Runs after a failed test as well, when the client log may still be open.
void TestLogFile::cleanup()
{
    // The client log is one per process: leave it closed and switched off for the next test.
    LogSetEnabled(true);
    // The log has to be switched on first, because LogClose() leaves it open while it is off. The
    // directory still exists at this point; init() replaces it later.
    LogClose();
    LogSetEnabled(false);
}

void TestLogFile::stampFormat_data()
{
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("time");
    QTest::newRow("morning") << QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)) << "07:08:09";
    QTest::newRow("evening is 24-hour") << QDateTime(QDate(2024, 12, 31), QTime(23, 59, 58)) << "23:59:58";
    QTest::newRow("midnight") << QDateTime(QDate(2025, 1, 1), QTime(0, 0, 0)) << "00:00:00";
}

void TestLogFile::stampFormat()
{
    QFETCH(QDateTime, when);
    QFETCH(QString, time);
    // The date follows the system locale, so the expected text is worked out at run time. The time
    // has the same fixed 24-hour form in every locale.
    const QString date = QLocale::system().toString(when.date(), QLocale::ShortFormat);
    QCOMPARE(LogDateText(when), date);
    QCOMPARE(LogTimeText(when), time);
    QCOMPARE(LogStamp(when), date + u' ' + time);
}

void TestLogFile::openAddClose()
{
    LogFile log;
    QVERIFY(!log.isOpen());
    log.open(path());
    QVERIFY(log.isOpen());
    QCOMPARE(log.fileName(), path());
    log.add(QStringLiteral("[StartRouteCMD], route add"));
    // With false the line is left open, and the raw text that follows completes and ends it. These
    // two calls give one line, so open, the five adds and close make six.
    log.add(QStringLiteral("first half, "), false);
    log.addRaw(QStringLiteral("raw tail"));
    log.addRaw(QStringLiteral("Ethernet 0800 äöü"));
    log.add(QString()); // an empty text still gives its stamped line in a service log
    log.close();
    QVERIFY(!log.isOpen());

    const QStringList lines = logLines(path());
    QCOMPARE(lines.size(), 6);
    const QStringList dates = todayTexts();
    QCOMPARE(stampedText(lines[0], dates), QStringLiteral("Geöffnet"));
    QCOMPARE(stampedText(lines[1], dates), QStringLiteral("[StartRouteCMD], route add"));
    QCOMPARE(stampedText(lines[2], dates), QStringLiteral("first half, raw tail"));
    QCOMPARE(lines[3], QStringLiteral("Ethernet 0800 äöü"));
    QCOMPARE(stampedText(lines[4], dates), QString());
    QCOMPARE(stampedText(lines[5], dates), QStringLiteral("Beendet"));
    // The literal is cut after \xB6 because the f that follows is a hex digit and would be taken
    // into the escape.
    QVERIFY(readBytes(path()).contains("Ge\xC3\xB6"
                                       "ffnet\r\n")); // UTF-8
}

void TestLogFile::secondOpenAppends()
{
    QFile existing(path());
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("earlier content\r\n");
    existing.close();

    for (int run = 0; run < 2; ++run) {
        LogFile log;
        log.open(path());
        log.add(QStringLiteral("run %1").arg(run));
        log.close();
    }
    const QStringList lines = logLines(path());
    QCOMPARE(lines.first(), QStringLiteral("earlier content"));
    // The first line has no stamp and is skipped. Each run adds its own opening and closing line
    // behind what was there.
    QCOMPARE(stampedTexts(path(), todayTexts()).mid(1),
             QStringList({"Geöffnet", "run 0", "Beendet", "Geöffnet", "run 1", "Beendet"}));
}

void TestLogFile::nothingBeforeOpenOrAfterClose()
{
    LogFile log;
    log.add(QStringLiteral("too early"));
    log.addRaw(QStringLiteral("too early"));
    log.close();
    // Text given before open() is dropped, not kept for later, and creates no file.
    QVERIFY(!QFile::exists(path()));

    log.open(path());
    log.close();
    log.add(QStringLiteral("too late"));
    log.addRaw(QStringLiteral("too late"));
    log.close(); // a second close writes no second close line
    QCOMPARE(stampedTexts(path(), todayTexts()), QStringList({"Geöffnet", "Beendet"}));
}

void TestLogFile::goneFileStartsAgain_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("deleted") << "deleted"; // support copied the log away, or someone cleaned up
    QTest::newRow("moved away") << "moved";
    QTest::newRow("replaced by another file") << "replaced";
}

void TestLogFile::goneFileStartsAgain()
{
    QFETCH(QString, how);
    LogFile log;
    log.open(path());
    log.add(QStringLiteral("before"));
    // On disk as soon as the call returns, with the log still open.
    QCOMPARE(stampedTexts(path(), todayTexts()), QStringList({"Geöffnet", "before"}));

    if (how == QLatin1String("deleted")) {
        QVERIFY(QFile::remove(path()));
    } else if (how == QLatin1String("moved")) {
        // An open descriptor follows a renamed file, so the log has to notice that its name no
        // longer leads to the file it opened.
        QVERIFY(QFile::rename(path(), path("moved.log")));
    } else {
        QFile other(path("other.log"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("other\r\n");
        other.close();
        // The C call replaces an existing target in one step, whereas QFile::rename() refuses when
        // the target exists.
        QCOMPARE(
            ::rename(QFile::encodeName(path("other.log")).constData(), QFile::encodeName(path()).constData()),
            0);
    }
    log.add(QStringLiteral("after"));
    log.close();

    // The new file starts directly with the next line; no second opening line is written, since
    // the log was never closed.
    const QStringList expected{"after", "Beendet"};
    if (how == QLatin1String("replaced")) {
        QCOMPARE(logLines(path()).first(), QStringLiteral("other"));
        // A foreign file at the name is appended to, not emptied, so its own line comes first.
        QCOMPARE(stampedTexts(path(), todayTexts()).mid(1), expected);
    } else {
        QCOMPARE(stampedTexts(path(), todayTexts()), expected);
    }
    if (how == QLatin1String("moved")) // the moved file got nothing more
        QCOMPARE(stampedTexts(path("moved.log"), todayTexts()), QStringList({"Geöffnet", "before"}));
}

void TestLogFile::linkAtTheNameIsNeverFollowed_data()
{
    // A link at the log's name (another account's doing, in a folder it may write) must not
    // make the log append to the file it names: at the open, or put there while the log runs.
    QTest::addColumn<bool>("whileOpen");
    QTest::newRow("link before the open") << false;
    QTest::newRow("link put in while open") << true;
}

void TestLogFile::linkAtTheNameIsNeverFollowed()
{
    QFETCH(bool, whileOpen);
    const QString victim = path(QStringLiteral("victim.txt"));
    {
        QFile f(victim);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("mine\n");
    }
    LogFile log;
    if (whileOpen) {
        log.open(path());
        // The log still holds its old file here; the link made next takes the freed name. The
        // following add() must neither write through the link nor fail loudly.
        QVERIFY(QFile::remove(path()));
    }
    QVERIFY(QFile::link(victim, path()));
    if (!whileOpen)
        log.open(path());
    log.add(QStringLiteral("a line"));
    log.close();
    QCOMPARE(readBytes(victim), QByteArray("mine\n"));
}

void TestLogFile::fileModeIsTheLogs_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("oldMode"); // 0: a new file
    QTest::newRow("default, new") << 0644 << 0;
    QTest::newRow("service log, new") << 0640 << 0;
    // An existing file must be narrowed too; a mode applied only at creation would leave it
    // readable by all.
    QTest::newRow("service log an older version made readable by all") << 0640 << 0644;
    QTest::newRow("client log, new") << 0600 << 0;
}

void TestLogFile::fileModeIsTheLogs()
{
    QFETCH(int, mode);
    QFETCH(int, oldMode);
    if (oldMode) {
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QCOMPARE(::chmod(QFile::encodeName(path()).constData(), mode_t(oldMode)), 0);
    }
    // With no umask the result depends on the log alone. A mask of 022, for example, would hide a
    // file created with 0666 by turning it into 0644. It is restored before the checks, which may
    // leave the function.
    const mode_t before = ::umask(0);
    LogFile log;
    // The 0644 row leaves the setter out on purpose to test the default. It is called before
    // open(), which may create the file.
    if (mode != 0644)
        log.setFileMode(unsigned(mode));
    log.open(path());
    log.close();
    ::umask(before);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(path()).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 07777), mode);
}

void TestLogFile::renamesAtTheSizeLimit()
{
    LogFile log;
    log.setSizeLimit(1000);
    log.open(path());
    const QString filler(80, u'x');
    // Two digits, a blank, 80 filler characters and CR LF make 85 bytes. Forty lines are 3400
    // bytes, so the limit is reached more than once and an older generation must be overwritten.
    for (int i = 0; i < 40; ++i)
        log.addRaw(QStringLiteral("%1 ").arg(i, 2, 10, QLatin1Char('0')) + filler); // 85 bytes a line
    log.close();

    const QFileInfo current(path()), previous(path() + ".1");
    QVERIFY(previous.exists());
    QVERIFY(!QFileInfo::exists(path() + ".2")); // one generation only
    // The file may pass the limit by less than one line: it is put aside once it has reached 1000
    // bytes, without splitting a line.
    QVERIFY2(previous.size() >= 1000 && previous.size() < 1000 + 85,
             qPrintable(QString::number(previous.size())));
    QVERIFY(current.size() > 0 && current.size() < 1000 + 85);
    // The two files hold the newest lines without a gap, the close line last.
    QStringList lines = logLines(path() + ".1") + logLines(path());
    QCOMPARE(stampedText(lines.takeLast(), todayTexts()), QStringLiteral("Beendet"));
    // The previous file alone needs 12 lines to reach 1000 bytes, as 11 are only 935.
    QVERIFY(lines.size() >= 12);
    // The last line is number 39, so the first expected number follows from the count: with 16
    // lines left, they must run from 24 to 39.
    for (qsizetype i = 0; i < lines.size(); ++i)
        QCOMPARE(lines[i],
                 QStringLiteral("%1 ").arg(40 - lines.size() + i, 2, 10, QLatin1Char('0')) + filler);
}

void TestLogFile::startedProgramsGetNoDescriptor()
{
    LogFile log;
    log.open(path());
    log.add(QStringLiteral("open"));
    // Qt starts programs without closing descriptors: an inheritable log would be listed.
    QProcess ls;
    // /proc/self is resolved inside ls, so the listing shows the descriptors that ls inherited and
    // the paths they lead to.
    ls.start(QStringLiteral("/bin/ls"), {QStringLiteral("-l"), QStringLiteral("/proc/self/fd/")});
    QVERIFY(ls.waitForFinished(5000));
    const QByteArray listing = ls.readAllStandardOutput();
    // Guards against a false pass: an empty listing would not contain the log's path either.
    QVERIFY2(listing.contains("/proc/") || listing.contains("/dev/"),
             listing.constData()); // the listing works
    QVERIFY2(!listing.contains(QFile::encodeName(path())), listing.constData());
    log.close();
}

void TestLogFile::fileErrorsAreSwallowed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("read-only file") << "readonly";
    QTest::newRow("path is a directory") << "directory";
    QTest::newRow("parent is a file") << "parentfile";
}

void TestLogFile::fileErrorsAreSwallowed()
{
    QFETCH(QString, kind);
    QString target = path();
    if (kind == QLatin1String("readonly")) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("kept\r\n");
        f.close();
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0444), 0);
        // QTemporaryDir makes its directory for the owner alone. Without this the other user id
        // could not reach the file at all, and the error would come from the directory, not from
        // the read-only file.
        QCOMPARE(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755), 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir(m_dir->path()).mkdir("test.log"));
    } else {
        QFile f(path("plain"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // A path below a plain file can be neither opened nor created.
        target = path("plain/test.log");
    }

    // Root writes into a read-only file anyway; this thread gives up that right meanwhile.
    const bool dropRights = ::geteuid() == 0;
    if (dropRights)
        ::setfsuid(65534);
    LogFile log;
    log.open(target);
    log.add(QStringLiteral("lost"));
    log.addRaw(QStringLiteral("lost"));
    // Noted before the rights return and checked only after that, as a failing QVERIFY would leave
    // the thread without them for the following tests.
    const bool stillOpen = log.isOpen();
    if (dropRights)
        ::setfsuid(0);
    QVERIFY(stillOpen); // the log goes on; only the lines are lost

    if (kind == QLatin1String("readonly")) {
        QCOMPARE(readBytes(target), QByteArray("kept\r\n"));
        // Once the file is writable again the log carries on.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        log.add(QStringLiteral("back"));
        log.close();
        QCOMPARE(logLines(target).first(), QStringLiteral("kept"));
        // The two lost lines are not made up for later; after "kept" come only those written since
        // the file became writable.
        QCOMPARE(stampedTexts(target, todayTexts()).mid(1), QStringList({"back", "Beendet"}));
    } else {
        log.close();
        // The directory is still a directory, and nothing appeared below the plain file.
        QVERIFY(!QFileInfo(target).isFile());
    }
}

void TestLogFile::concurrentWritersGiveWholeLines()
{
    constexpr int threads = 8;
    constexpr int perThread = 100;
    // Lines longer than the stdio buffer go out in more than one write: torn lines would show.
    const QString padding(9000, u'x');
    LogFile log;
    log.open(path());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The counter t is captured by value because the loop changes it while the threads run.
        // Everything else is shared by reference and outlives them, since they are joined below.
        workers.emplace_back([&, t] {
            for (int n = 0; n < perThread; ++n) {
                const QString text = QStringLiteral("t%1 n%2 ").arg(t).arg(n) + padding;
                // Odd numbers are written with a stamp and even ones raw, so both ways of writing
                // compete for the file.
                if (n % 2)
                    log.add(text);
                else
                    log.addRaw(text);
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    log.close();

    const QStringList lines = logLines(path());
    // 8 * 100 lines, plus the opening and the closing line, which the loop below skips.
    QCOMPARE(lines.size(), threads * perThread + 2);
    // Asks for exactly 9000 filler characters, so a line that was torn or mixed with another can't
    // match.
    static const QRegularExpression body(QStringLiteral("^t(\\d+) n(\\d+) x{9000}$"));
    const QStringList dates = todayTexts();
    std::vector<int> seen(threads * perThread, 0);
    for (int i = 1; i < lines.size() - 1; ++i) {
        const QString text = lines[i].startsWith(u't') ? lines[i] : stampedText(lines[i], dates);
        const QRegularExpressionMatch m = body.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(lines[i].left(80)));
        const int t = m.captured(1).toInt(), n = m.captured(2).toInt();
        // Checked before the numbers are used as an index into seen.
        QVERIFY(t < threads && n < perThread);
        QCOMPARE(lines[i].startsWith(u't'), n % 2 == 0); // raw lines carry no stamp
        // Each line has its own slot: t3 n7 counts in slot 307. All slots must end at 1, so a lost
        // line shows as 0 and a doubled one as 2.
        ++seen[size_t(t * perThread + n)];
    }
    QVERIFY(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
}

void TestLogFile::cutPassword_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no password") << "CONNECT: [Start], user=a"
                                 << "CONNECT: [Start], user=a";
    QTest::newRow("cut with the character before") << "login password=secret"
                                                   << "login";
    // The cut starts one character before the word whatever that character is, so the & goes as
    // well.
    QTest::newRow("character before is not a blank") << "user=a&password=x"
                                                     << "user=a";
    QTest::newRow("begins with password") << "password=secret"
                                          << "";
    // The only character before the word is dropped, and nothing is left.
    QTest::newRow("one character before") << "xpassword"
                                          << "";
    QTest::newRow("first of two") << "a password b password"
                                  << "a";
    QTest::newRow("case-sensitive") << "Password=secret PASSWORD"
                                    << "Password=secret PASSWORD";
    QTest::newRow("empty") << ""
                           << "";
    // The character before the word takes two QChar units. Removing just one would leave half a
    // surrogate pair at the end.
    QTest::newRow("pair before password") << QStringLiteral("ab\U0001F600password") << "ab";
}

void TestLogFile::cutPassword()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(LogCutPassword(text), expected);
}

void TestLogFile::clientLogWritesCutLines()
{
    LogSetEnabled(true);
    QVERIFY(LogEnabled());
    LogOpen(path());
    LogAdd(QStringLiteral("BROWSER: [LoadEnd], URL = x"));
    LogAdd(QStringLiteral("CONNECT: [Start], user = u, password = p"));
    LogAdd(QStringLiteral("password only")); // cut to nothing: no line at all
    // The client log drops an empty text, whereas LogFile::add() writes a stamped line for it.
    LogAdd(QString());
    LogAdd(QStringLiteral("part, "), false);
    LogAdd(QStringLiteral("rest"));

    // Switched off while open: nothing more is written, not even the close line.
    LogSetEnabled(false);
    LogAdd(QStringLiteral("while off"));
    LogClose();
    // Four lines so far: the opening, BROWSER, CONNECT, and the joined "part" and "rest".
    QCOMPARE(stampedTexts(path(), todayTexts()).size(), 4);

    LogSetEnabled(true);
    // The LogClose() made while switched off did not close the log, so this one still writes the
    // closing line, the fifth.
    LogClose();
    const QStringList dates = todayTexts();
    const QStringList lines = logLines(path());
    QCOMPARE(lines.size(), 5);
    QCOMPARE(stampedText(lines[0], dates), QStringLiteral("Geöffnet"));
    QCOMPARE(stampedText(lines[1], dates), QStringLiteral("BROWSER: [LoadEnd], URL = x"));
    // The blank before the word is cut with it, but the comma before that blank stays.
    QCOMPARE(stampedText(lines[2], dates), QStringLiteral("CONNECT: [Start], user = u,"));
    // The second LogAdd() puts its own stamp into the line left open, so the line reads "part, ",
    // then a stamp, then ": rest".
    QVERIFY(stampedText(lines[3], dates).startsWith(QStringLiteral("part, ")));
    QVERIFY(lines[3].endsWith(QStringLiteral(": rest")));
    QCOMPARE(stampedText(lines[4], dates), QStringLiteral("Beendet"));
    QVERIFY(!readBytes(path()).contains("password"));
}

void TestLogFile::clientLogDisabledCreatesNoFile()
{
    LogSetEnabled(false);
    QVERIFY(!LogEnabled());
    // An open while switched off is not remembered, which is why switching on later, as below,
    // doesn't bring the file into being.
    LogOpen(path());
    LogAdd(QStringLiteral("anything"));
    LogClose();
    QVERIFY(!QFile::exists(path()));

    // Switched on later without an open: still nothing.
    LogSetEnabled(true);
    LogAdd(QStringLiteral("anything"));
    QVERIFY(!QFile::exists(path()));
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_log_file.moc"

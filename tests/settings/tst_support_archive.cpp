// The support archive: which logs it holds, that they are deflated and byte-identical, and that
// the files around it (the logs themselves, a user's own file of a log's name, an older archive
// the user keeps) stay as they were.
#include "client/settings/support_archive.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

namespace {

// One entry as read back: method is the compression method number stored in the ZIP, bytes the
// content after decompression.
struct ArchiveEntry {
    QString name;
    int method;
    QByteArray bytes;
};

// Reads an archive back through libzip; ok false when it is not a readable ZIP.
QList<ArchiveEntry> ReadArchive(const QString &path, bool &ok)
{
    QList<ArchiveEntry> entries;
    int error = 0;
    // ZIP_CHECKCONS adds consistency checks on opening, so a damaged archive gives null here and
    // not a doubtful list of entries.
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ok = archive != nullptr;
    if (!archive)
        return entries;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, zip_uint64_t(i), 0, &st);
        // st.size is the uncompressed size, so the buffer takes the whole entry in one read.
        QByteArray bytes(qsizetype(st.size), '\0');
        zip_file_t *file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        // An entry that cannot be opened counts as -1, the value zip_fread also gives on error, so
        // the one comparison below covers both cases.
        const zip_int64_t read = file ? zip_fread(file, bytes.data(), st.size) : -1;
        if (file)
            zip_fclose(file);
        // A short read clears ok but the loop goes on, so the list still has one element for each
        // entry. Callers must check ok before they rely on the bytes.
        if (read != zip_int64_t(st.size))
            ok = false;
        // The name belongs to the open archive, so it is copied into a QString before zip_close.
        entries.append({QString::fromUtf8(st.name), int(st.comp_method), bytes});
    }
    zip_close(archive);
    return entries;
}

// Builds a log with a compressible part and a part that is not. The random bytes differ on each
// call, so a caller must keep the result to compare with it later.
QByteArray LogText(int lines, const QByteArray &tag)
{
    QByteArray text;
    for (int i = 0; i < lines; ++i)
        text += "2026-12-14 23:00:" + QByteArray::number(i % 60) + " " + tag + " line " +
                QByteArray::number(i) + "\r\n";
    // Some bytes that do not compress, and every byte value once.
    for (int i = 0; i < 2048; ++i)
        text += char(QRandomGenerator::global()->bounded(256));
    // These include the zero byte and single CR and LF bytes, so a copy that stops at a zero or
    // converts line ends would not match.
    for (int i = 0; i < 256; ++i)
        text += char(i);
    return text;
}

// Creates missing parent folders and replaces an existing file. A failed QVERIFY returns from this
// helper only; the calling test is marked as failed but runs on.
void WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A missing file reads as empty, so a comparison with non-empty bytes also proves that the file
// exists.
QByteArray ReadFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The three logs of a client whose data directory and service log directory are below root.
struct Logs {
    // The order of these members matters: sources is initialised from data and service, which
    // therefore have to be declared before it.
    QString data, service;
    QList<SupportSource> sources;
    // The expected contents, kept in memory so that the files on disk and the archive entries can
    // both be compared with them.
    QByteArray client, openvpn, serviceLog;
    // Prepares paths and contents only; nothing is on disk until write() is called.
    explicit Logs(const QString &root)
        : data(root + QStringLiteral("/data"))
        , service(root + QStringLiteral("/service"))
        , sources(SupportSources(data, QStringLiteral("velmora"), service))
        , client(LogText(3000, "client"))
        , openvpn(LogText(2000, "openvpn"))
        , serviceLog(LogText(1000, "service"))
    {
    }
    // Writes just the chosen logs, so a test can leave some out. The indexes follow the order of
    // SupportSources: client, openvpn, service.
    void write(bool withClient, bool withOpenvpn, bool withService) const
    {
        if (withClient)
            WriteFile(sources[0].path, client);
        if (withOpenvpn)
            WriteFile(sources[1].path, openvpn);
        if (withService)
            WriteFile(sources[2].path, serviceLog);
        // The data directory exists even when no log was written, as for a client that has not
        // logged yet.
        QDir().mkpath(data);
    }
};

// Dialog answers for the command; records what was asked.
struct Answers {
    // Left empty, it stands for a cancelled file choice.
    QString chosen;
    // Used up from the front, one for each yes/no question. When none is left the answer is No, so
    // an unexpected question never leads to an overwrite or an opened folder.
    QList<bool> replies;
    // Holds the file choice, marked with "choose:", and the yes/no questions in one list, so a
    // test can check their number and their order.
    QStringList questions;
    QStringList opened;
    QStringList errors;
    // The callbacks keep a pointer to this object, so it has to live until the command has
    // returned.
    SupportInformationDialogs dialogs()
    {
        SupportInformationDialogs d;
        d.chooseFile = [this](const QString &proposed) {
            questions << QStringLiteral("choose:") + proposed;
            return chosen;
        };
        d.askYesNo = [this](const QString &q) {
            questions << q;
            return replies.isEmpty() ? false : replies.takeFirst();
        };
        d.openFolder = [this](const QString &folder) { opened << folder; };
        d.reportError = [this](const QString &e) { errors << e; };
        return d;
    }
};

} // namespace

// Some tests run the whole command with scripted answers, others call WriteSupportArchive directly
// to look only at the files. Each test that writes files works in its own temporary directory.
class TestSupportArchive : public QObject
{
    Q_OBJECT
private slots:
    void sourcesInTheirOrder();
    void archiveHoldsTheLogsThatExist_data();
    void archiveHoldsTheLogsThatExist();
    void savingIntoTheDataDirectoryLeavesTheLogUnchanged();
    void sameNamedFileBesideTheArchiveIsUntouched();
    void overwriteAnsweredNoKeepsTheOldArchive();
    void overwriteAnsweredYesReplacesItAndOffersTheFolder();
    void cancelledChoiceAsksNothing();
    void unwritableTargetIsReportedAndStillAsked();
};

// The folders do not exist, so the list of sources is built from the names alone; whether a log is
// there is decided later. The other tests rely on this order when they index sources.
void TestSupportArchive::sourcesInTheirOrder()
{
    const QList<SupportSource> s =
        SupportSources(QStringLiteral("/d"), QStringLiteral("client"), QStringLiteral("/s"));
    QCOMPARE(s.size(), 3);
    QCOMPARE(s[0].entryName, QStringLiteral("client.log"));
    QCOMPARE(s[0].path, QStringLiteral("/d/client.log"));
    QCOMPARE(s[1].entryName, QStringLiteral("openvpn.log"));
    QCOMPARE(s[1].path, QStringLiteral("/d/ovpn/log/openvpn.log"));
    QCOMPARE(s[2].entryName, QStringLiteral("vpnservicelog.txt"));
    QCOMPARE(s[2].path, QStringLiteral("/s/vpnservicelog.txt"));
}

void TestSupportArchive::archiveHoldsTheLogsThatExist_data()
{
    QTest::addColumn<bool>("client");
    QTest::addColumn<bool>("openvpn");
    QTest::addColumn<bool>("service");
    QTest::newRow("all three") << true << true << true;
    QTest::newRow("no openvpn log") << true << false << true;
    QTest::newRow("only the service log") << false << false << true;
    // Even without a single log an archive is expected: written is true and the file opens as a
    // valid ZIP with no entries.
    QTest::newRow("no log at all") << false << false << false;
}

void TestSupportArchive::archiveHoldsTheLogsThatExist()
{
    QFETCH(bool, client);
    QFETCH(bool, openvpn);
    QFETCH(bool, service);
    QTemporaryDir dir;
    Logs logs(dir.path());
    logs.write(client, openvpn, service);
    QStringList expectedNames;
    QList<QByteArray> expectedBytes;
    const bool present[3] = {client, openvpn, service};
    const QByteArray bytes[3] = {logs.client, logs.openvpn, logs.serviceLog};
    // Missing logs are left out and the rest keep their order: without the openvpn log the entries
    // are velmora.log and then vpnservicelog.txt.
    for (int i = 0; i < 3; ++i) {
        if (present[i]) {
            expectedNames << logs.sources[i].entryName;
            expectedBytes << bytes[i];
        }
    }

    Answers answers;
    answers.chosen = dir.filePath(QStringLiteral("out/support.zip"));
    // A folder of its own for the archive, so that the listing at the end shows any file left
    // behind by the writing.
    QDir().mkpath(dir.filePath(QStringLiteral("out")));
    // One answer is enough: the target does not exist yet, so no overwrite question comes and this
    // No goes to the question about opening the folder.
    answers.replies = {false};
    const SupportArchiveResult result =
        CreateSupportinformation(logs.sources, QStringLiteral("velmora"), answers.dialogs());
    QVERIFY(result.written);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QCOMPARE(result.entries, expectedNames);
    QCOMPARE(answers.questions.size(), 2);
    // Proposed in the technician's own home, never in the folder the client happens to run in.
    QCOMPARE(answers.questions[0], QStringLiteral("choose:") + QDir::homePath() +
                                       QStringLiteral("/supportinformation_velmora.zip"));
    QCOMPARE(answers.questions[1], QStringLiteral("You will find the ZIP-File here: ") + answers.chosen +
                                       QStringLiteral("\r\nDo you want to open your File Explorer?"));
    QVERIFY(answers.opened.isEmpty());

    bool ok = false;
    const QList<ArchiveEntry> entries = ReadArchive(answers.chosen, ok);
    QVERIFY(ok);
    QCOMPARE(entries.size(), expectedNames.size());
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(entries[i].name, expectedNames[i]);
        // A stored entry would have the right bytes too, so the method is checked separately.
        QCOMPARE(entries[i].method, int(ZIP_CM_DEFLATE));
        QVERIFY(entries[i].bytes == expectedBytes[i]);
    }
    // Only the archive is in its folder.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
             QStringList({"support.zip"}));
}

void TestSupportArchive::savingIntoTheDataDirectoryLeavesTheLogUnchanged()
{
    QTemporaryDir dir;
    Logs logs(dir.path());
    logs.write(true, true, false);
    // Taken before the archive is written: a log that was rewritten with the same bytes would show
    // only in its time stamp.
    const QDateTime modified = QFileInfo(logs.sources[0].path).lastModified();
    // The archive goes into the same folder as velmora.log, where a working copy under the entry's
    // name would hit the log itself.
    const QString zipPath = logs.data + QStringLiteral("/supportinformation_velmora.zip");
    const SupportArchiveResult result = WriteSupportArchive(zipPath, logs.sources);
    QVERIFY(result.written);
    QCOMPARE(ReadFile(logs.sources[0].path), logs.client);
    QCOMPARE(QFileInfo(logs.sources[0].path).lastModified(), modified);
    // Folders are not listed, so ovpn with the openvpn log does not appear here, and the names
    // come back sorted.
    QCOMPARE(QDir(logs.data).entryList(QDir::Files | QDir::Hidden),
             QStringList({"supportinformation_velmora.zip", "velmora.log"}));
    bool ok = false;
    const QList<ArchiveEntry> entries = ReadArchive(zipPath, ok);
    QVERIFY(ok);
    QCOMPARE(entries.size(), 2);
    QVERIFY(entries[0].bytes == logs.client);
}

void TestSupportArchive::sameNamedFileBesideTheArchiveIsUntouched()
{
    QTemporaryDir dir;
    Logs logs(dir.path());
    logs.write(true, true, true);
    const QString target = dir.filePath(QStringLiteral("mine"));
    // Each file gets this text plus its own name, so the contents also differ from one another and
    // a mix-up would be seen.
    const QByteArray own = "the user's own notes, not a log\n";
    // Puts a foreign file under each entry name beside the archive. They must survive, and the
    // archive must take its bytes from the source paths and not from these files.
    for (const SupportSource &s : logs.sources)
        WriteFile(target + QLatin1Char('/') + s.entryName, own + s.entryName.toUtf8());
    const QString zipPath = target + QStringLiteral("/support.zip");
    const SupportArchiveResult result = WriteSupportArchive(zipPath, logs.sources);
    QVERIFY(result.written);
    for (const SupportSource &s : logs.sources)
        QCOMPARE(ReadFile(target + QLatin1Char('/') + s.entryName), own + s.entryName.toUtf8());
    bool ok = false;
    const QList<ArchiveEntry> entries = ReadArchive(zipPath, ok);
    QVERIFY(ok);
    QCOMPARE(entries.size(), 3);
    QVERIFY(entries[1].bytes == logs.openvpn);
}

void TestSupportArchive::overwriteAnsweredNoKeepsTheOldArchive()
{
    QTemporaryDir dir;
    Logs logs(dir.path());
    logs.write(true, true, true);
    Answers answers;
    answers.chosen = dir.filePath(QStringLiteral("old.zip"));
    WriteFile(answers.chosen, "an older archive the user keeps");
    // The first answer declines the overwrite. The spare Yes would open the folder if a further
    // question came, so the empty opened list shows that the command stopped.
    answers.replies = {false, true};
    const SupportArchiveResult result =
        CreateSupportinformation(logs.sources, QStringLiteral("velmora"), answers.dialogs());
    QVERIFY(!result.written);
    QCOMPARE(ReadFile(answers.chosen), QByteArray("an older archive the user keeps"));
    QCOMPARE(answers.questions.size(), 2);
    QCOMPARE(answers.questions[1], QStringLiteral("The File already exists. ") + answers.chosen +
                                       QStringLiteral("\r\nDo you want to overwrite?"));
    QVERIFY(answers.opened.isEmpty());
}

void TestSupportArchive::overwriteAnsweredYesReplacesItAndOffersTheFolder()
{
    QTemporaryDir dir;
    Logs logs(dir.path());
    logs.write(true, false, false);
    Answers answers;
    answers.chosen = dir.filePath(QStringLiteral("old.zip"));
    WriteFile(answers.chosen, "an older archive");
    // The first Yes allows the overwrite, the second opens the folder; with the file choice that
    // makes three questions.
    answers.replies = {true, true};
    const SupportArchiveResult result =
        CreateSupportinformation(logs.sources, QStringLiteral("velmora"), answers.dialogs());
    QVERIFY(result.written);
    QCOMPARE(answers.questions.size(), 3);
    QVERIFY(answers.questions[2].startsWith(QStringLiteral("You will find the ZIP-File here: ")));
    // The folder that holds the archive is passed on, not the path of the archive itself.
    QCOMPARE(answers.opened, QStringList({dir.path()}));
    bool ok = false;
    const QList<ArchiveEntry> entries = ReadArchive(answers.chosen, ok);
    QVERIFY(ok);
    // The old file was plain text, so a readable ZIP with just the client log shows that it was
    // replaced and not added to.
    QCOMPARE(entries.size(), 1);
    QVERIFY(entries[0].bytes == logs.client);
}

void TestSupportArchive::cancelledChoiceAsksNothing()
{
    QTemporaryDir dir;
    Logs logs(dir.path());
    logs.write(true, true, true);
    Answers answers;
    // The chosen path is empty, so the command ends after its first question, with no archive
    // written.
    const SupportArchiveResult result =
        CreateSupportinformation(logs.sources, QStringLiteral("velmora"), answers.dialogs());
    QVERIFY(!result.written);
    QCOMPARE(answers.questions.size(), 1);
}

void TestSupportArchive::unwritableTargetIsReportedAndStillAsked()
{
    QTemporaryDir dir;
    Logs logs(dir.path());
    logs.write(true, true, true);
    Answers answers;
    // The parent folders are missing and the command is not expected to create them, so the
    // writing fails.
    answers.chosen = dir.filePath(QStringLiteral("no/such/folder/support.zip"));
    answers.replies = {false};
    const SupportArchiveResult result =
        CreateSupportinformation(logs.sources, QStringLiteral("velmora"), answers.dialogs());
    QVERIFY(!result.written);
    QCOMPARE(answers.errors.size(), 1);
    // After the error a yes/no question still follows the file choice, so the dialog sequence does
    // not end at the failure.
    QCOMPARE(answers.questions.size(), 2);
    QVERIFY(!QFileInfo::exists(answers.chosen));
}

// The dialogs are plain callbacks, so a QCoreApplication is enough and the test needs no display.
QTEST_GUILESS_MAIN(TestSupportArchive)
#include "tst_support_archive.moc"

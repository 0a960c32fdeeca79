// The support archive through libzip.
#include "client/settings/support_archive.h"

#include "platform/folders/folders.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <zip.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

// Used both to probe for the installed service's log and as the entry's name and file name in
// SupportSources, so the probe and the collected path cannot drift apart.
const QString ServiceLogName = QStringLiteral("vpnservicelog.txt");

// A ZIP without entries: only the end-of-central-directory record. libzip removes an archive
// that would be empty instead of writing one.
bool WriteEmptyArchive(const QString &zipPath, QString &error)
{
    // Four signature bytes plus 18 zero bytes make the 22-byte record. The zeros give no entries,
    // no directory and no archive comment.
    QByteArray record("PK\x05\x06", 4);
    record.append(18, '\0');
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed write leaves a
    // file already at zipPath as it was.
    QSaveFile file(zipPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(record) != record.size() || !file.commit()) {
        error = QStringLiteral("Cannot write ") + zipPath + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

// Copies the text at once, because libzip owns the string and it is tied to the archive handle.
QString ZipError(zip_t *archive)
{
    return QString::fromLocal8Bit(zip_strerror(archive));
}

} // namespace

QString ServiceLogDirectory()
{
    const QString configured = qEnvironmentVariable("VELMORA_SERVICE_LOG_DIR");
    // A variable that is set but empty counts as not set.
    if (!configured.isEmpty())
        return configured;
    const QString installed = QStringLiteral("/var/log/velmora");
    // The log file itself is looked for, not just the folder: a folder without the log falls
    // through to the program directory.
    if (QFileInfo::exists(installed + QLatin1Char('/') + ServiceLogName))
        return installed;
    return ProgramDirectory();
}

QList<SupportSource> SupportSources(const QString &stateDirectory, const QString &programName,
                                    const QString &serviceLogDirectory)
{
    // For a programName of "client" this gives "client.log", used as the entry name and as the
    // file name in the state folder.
    const QString clientLog = programName + QStringLiteral(".log");
    return {
        {clientLog, stateDirectory + QLatin1Char('/') + clientLog},
        {QStringLiteral("openvpn.log"), stateDirectory + QStringLiteral("/ovpn/log/openvpn.log")},
        {ServiceLogName, serviceLogDirectory + QLatin1Char('/') + ServiceLogName},
    };
}

// A source that fails adds a line to errors and the loop goes on, so written can be true while
// error is not empty. The archive reaches the disk in zip_close or WriteEmptyArchive, not in the
// loop.
SupportArchiveResult WriteSupportArchive(const QString &zipPath, const QList<SupportSource> &sources)
{
    SupportArchiveResult result;
    QStringList errors;
    int openError = 0;
    zip_t *archive = zip_open(QFile::encodeName(zipPath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (!archive) {
        // Without an archive handle the reason comes from the code in openError. The text is
        // copied into result before zip_error_fini frees it.
        zip_error_t e;
        zip_error_init_with_code(&e, openError);
        result.error = QStringLiteral("Cannot create ") + zipPath + QStringLiteral(": ") +
                       QString::fromLocal8Bit(zip_error_strerror(&e));
        zip_error_fini(&e);
        return result;
    }

    for (const SupportSource &source : sources) {
        if (!QFileInfo(source.path).isFile())
            continue; // a missing log is skipped without a word
        FILE *file = std::fopen(QFile::encodeName(source.path).constData(), "rb");
        struct stat st {
        };
        // The size is taken from the open handle rather than the path, so both refer to the same
        // file even if the log is renamed in between.
        if (!file || ::fstat(fileno(file), &st) != 0) {
            errors << QStringLiteral("Cannot read ") + source.path;
            if (file)
                std::fclose(file);
            continue;
        }
        // The length as opened: lines the owner appends meanwhile are not taken half-way.
        zip_source_t *data = zip_source_filep(archive, file, 0, st.st_size);
        // Until a source exists the file handle belongs to this function; afterwards the source
        // closes it when it is freed.
        if (!data) {
            std::fclose(file);
            errors << source.path + QStringLiteral(": ") + ZipError(archive);
            continue;
        }
        // On success the archive takes over the source, which is read in zip_close. A second
        // source with the same entry name replaces the first.
        const zip_int64_t index = zip_file_add(archive, source.entryName.toUtf8().constData(), data,
                                               ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // A failed add leaves the source with the caller, and freeing it also closes its file.
            zip_source_free(data);
            errors << source.path + QStringLiteral(": ") + ZipError(archive);
            continue;
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 6);
        result.entries << source.entryName;
    }

    if (result.entries.isEmpty()) {
        // Nothing was added, so the handle is dropped without writing and the empty archive is
        // written by hand.
        zip_discard(archive);
        QString error;
        result.written = WriteEmptyArchive(zipPath, error);
        if (!error.isEmpty())
            errors << error;
    } else if (zip_close(archive) != 0) {
        // A failed zip_close leaves the handle open: its error text is read first, then
        // zip_discard frees it. The entries are cleared because none of them was written.
        errors << QStringLiteral("Cannot write ") + zipPath + QStringLiteral(": ") + ZipError(archive);
        zip_discard(archive);
        result.entries.clear();
    } else {
        result.written = true;
    }
    result.error = errors.join(QStringLiteral("\r\n"));
    return result;
}

QString SupportArchiveName(const QString &programName)
{
    return QStringLiteral("supportinformation_") + programName + QStringLiteral(".zip");
}

SupportArchiveResult CreateSupportinformation(const QList<SupportSource> &sources, const QString &programName,
                                              const SupportInformationDialogs &dialogs)
{
    // Proposed in the technician's home: the folder the program runs in may be the data directory
    // that all users of an installation share, where another account could read or replace it.
    const QString path = dialogs.chooseFile(QDir::homePath() + QLatin1Char('/') + SupportArchiveName(programName));
    if (path.isEmpty())
        return {};
    // The question comes before WriteSupportArchive, which replaces an existing file without
    // asking.
    if (QFileInfo::exists(path) &&
        !dialogs.askYesNo(QStringLiteral("The File already exists. ") + QDir::toNativeSeparators(path) +
                          QStringLiteral("\r\nDo you want to overwrite?")))
        return {};
    SupportArchiveResult result = WriteSupportArchive(path, sources);
    // reportError may be left unset; the error then still reaches the caller in the result. The
    // other three callbacks are called without such a check.
    if (!result.error.isEmpty() && dialogs.reportError)
        dialogs.reportError(result.error);
    if (dialogs.askYesNo(QStringLiteral("You will find the ZIP-File here: ") +
                         QDir::toNativeSeparators(path) +
                         QStringLiteral("\r\nDo you want to open your File Explorer?")))
        dialogs.openFolder(QFileInfo(path).absolutePath());
    return result;
}

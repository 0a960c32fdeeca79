// Reading and writing the pid file and the start description of a service.
#include "platform/services/service_pid_file.h"

#include "common/service_manager.h"
#include "platform/services/process_probe.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bounds how much of a start description is taken into memory; bytes beyond it are not looked at.
constexpr qint64 MaxDescriptionSize = 64 * 1024;

// Content that decides what runs or what is signalled must come from root or from the caller.
bool isTrustedFile(const QString &path)
{
    struct stat st {};
    // lstat examines the path itself, so a symbolic link fails the regular-file test below instead
    // of being judged by its target.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return false;
    // The effective user counts here. A file of mode 0644 owned by that user or by root passes,
    // while 0664 is refused by the last test because its group may write.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A refused file, one that cannot be opened and an empty one all give the same empty array, so
// callers need just one test for "nothing usable".
QByteArray readTrusted(const QString &path, qint64 maxSize)
{
    if (!isTrustedFile(path))
        return QByteArray();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.read(maxSize);
}

// Writes a file whole under a temporary name and renames it over the old one, so a reader sees
// either the old or the new content, never a part.
bool writeAtomically(const QString &path, const QByteArray &content)
{
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // The temporary file sits beside its target because rename replaces a file atomically only
    // within one file system. mkstemp fills in the X's in this buffer, which afterwards holds the
    // real name for rename and unlink.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file with mode 0600; other users must be able to read it, and 0644 still
    // passes isTrustedFile.
    bool ok = ::fchmod(fd, 0644) == 0;
    qint64 done = 0;
    // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `done` until the whole content is out.
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // close stands on the left of && so that it runs even after a failed write; its own error also
    // stops the rename.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(temp.constData());
    return ok;
}

} // namespace

QString ServicePidFile::runDirectory()
{
    const QString dir = qEnvironmentVariable("VELMORA_SERVICE_RUN_DIR");
    // An empty variable counts as unset. cleanPath drops a trailing slash, so joining with '/'
    // below gives no double one.
    return dir.isEmpty() ? QStringLiteral("/run/velmora") : QDir::cleanPath(dir);
}

// Gives the stem shared by both files: a unit "orvaneserv.service" becomes "orvaneserv". An empty
// stem makes both path functions return an empty string, which the readers and writers below treat
// as failure.
QString ServicePidFile::baseName(const QString &service)
{
    QString unit = ServiceUnitName(service);
    if (unit.endsWith(QLatin1String(".service")))
        unit.chop(int(qstrlen(".service")));
    return unit;
}

QString ServicePidFile::path(const QString &service)
{
    const QString base = baseName(service);
    return base.isEmpty() ? QString() : runDirectory() + QLatin1Char('/') + base + QStringLiteral(".pid");
}

QString ServicePidFile::startDescriptionPath(const QString &service)
{
    const QString base = baseName(service);
    return base.isEmpty() ? QString() : runDirectory() + QLatin1Char('/') + base + QStringLiteral(".start");
}

bool ServicePidFile::write(const QString &service)
{
    const QString file = path(service);
    if (file.isEmpty())
        return false;
    QByteArray content = QByteArray::number(qint64(::getpid())) + '\n';
    // Without a start time the file holds the pid line alone, which read() accepts with startTime
    // left at -1. With one, the content looks like "4321\n987654\n".
    if (const auto self = ProbeProcess(qint64(::getpid())))
        content += QByteArray::number(self->startTime) + '\n';
    return writeAtomically(file, content);
}

bool ServicePidFile::remove(const QString &service)
{
    const QString file = path(service);
    if (file.isEmpty())
        return false;
    // Going through read() means that a missing, malformed or untrusted file counts as not ours:
    // it is left in place and the result is true.
    const auto record = read(service);
    if (record && record->pid == qint64(::getpid()))
        return QFile::remove(file);
    return true;
}

// Refuses what readStartDescription could not give back unchanged: a relative program, an empty
// argument (the reader skips empty lines) and line breaks. Spaces need no quoting, so "x y" stays
// one argument on its line.
bool ServicePidFile::writeStartDescription(const QString &service, const QStringList &arguments)
{
    const QString file = startDescriptionPath(service);
    if (file.isEmpty() || arguments.isEmpty() || !QDir::isAbsolutePath(arguments.first()))
        return false;
    QByteArray content;
    for (const QString &argument : arguments) {
        // One argument per line: a line end inside an argument would split it into two.
        if (argument.isEmpty() || argument.contains(QLatin1Char('\n')) || argument.contains(QLatin1Char('\r')))
            return false;
        content += argument.toUtf8() + '\n';
    }
    return writeAtomically(file, content);
}

std::optional<ServicePidRecord> ServicePidFile::read(const QString &service)
{
    const QString file = path(service);
    if (file.isEmpty())
        return std::nullopt;
    // Two decimal numbers fit easily in 256 bytes. Splitting empty content gives one empty line,
    // whose conversion fails below, so an unreadable file ends as no record.
    const QList<QByteArray> lines = readTrusted(file, 256).split('\n');
    ServicePidRecord record;
    bool ok = false;
    record.pid = lines.value(0).trimmed().toLongLong(&ok);
    // 0, -1 and 1 are never a service: kill() would reach the process group, every process or init.
    if (!ok || record.pid <= 1)
        return std::nullopt;
    // value(1) yields an empty array when there is no second line, so the conversion fails and
    // startTime keeps -1: "4321\n" reads as pid 4321 without a start time.
    const qint64 start = lines.value(1).trimmed().toLongLong(&ok);
    if (ok && start >= 0)
        record.startTime = start;
    return record;
}

QStringList ServicePidFile::readStartDescription(const QString &service)
{
    const QString file = startDescriptionPath(service);
    if (file.isEmpty())
        return {};
    QStringList arguments;
    for (QByteArray line : readTrusted(file, MaxDescriptionSize).split('\n')) {
        // Accepts files edited with CRLF line ends; a '\r' left in place would become part of the
        // argument.
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            arguments << QString::fromUtf8(line);
    }
    // Checked again on reading because the file may not have been written by
    // writeStartDescription.
    if (arguments.isEmpty() || !QDir::isAbsolutePath(arguments.first()))
        return {};
    return arguments;
}

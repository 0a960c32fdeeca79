// Implementation of parameters_file.h.
#include "client/core/parameters_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A settings file is a few kilobytes; anything far beyond is not one.
constexpr qint64 MaxSettingsBytes = 16 * 1024 * 1024;

struct Folder {
    bool shared = false;
    gid_t group = 0;
};

Folder folderOf(const QString &path)
{
    Folder f;
    struct stat st {};
    if (::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st) == 0) {
        f.shared = (st.st_mode & S_ISGID) && (st.st_mode & S_IWGRP);
        f.group = st.st_gid;
    }
    return f;
}

mode_t wantedMode(const Folder &folder)
{
    return folder.shared ? 0660 : 0600;
}

// Whom the file may come from: this user or root; in a shared folder also a member of its group
// (the file then carries that group). Never a file others may write, nor one with a second name.
QString refusal(const struct stat &st, const Folder &folder)
{
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("not a regular file");
    if (st.st_nlink != 1)
        return QStringLiteral("has more than one name");
    if (st.st_mode & S_IWOTH)
        return QStringLiteral("is writable by everyone");
    const bool ours = st.st_uid == ::geteuid() || st.st_uid == 0;
    if (!ours && !(folder.shared && st.st_gid == folder.group))
        return QStringLiteral("belongs to another user");
    return QString();
}

bool readAll(int fd, QByteArray &out)
{
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, out.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, n);
        if (out.size() > MaxSettingsBytes)
            return false;
    }
}

bool writeAllAt(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The file at path, opened without following a link or blocking on a FIFO, locked, and still the
// file of that name once the lock is held (a writer may have renamed a new one over it).
struct OpenFile {
    int fd = -1;
    struct stat st {};
    QString why;
    bool missing = false;
    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

void openLocked(const QString &path, bool forWriting, const Folder &folder, OpenFile &f)
{
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (f.fd >= 0)
            ::close(f.fd);
        f.fd = ::open(name.constData(), (forWriting ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (f.fd < 0 && errno == ENOENT && forWriting) {
            f.fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, wantedMode(folder));
            if (f.fd < 0 && errno == EEXIST)
                continue;
            if (f.fd >= 0)
                ::fchmod(f.fd, wantedMode(folder)); // the umask must not close it to the group
        }
        if (f.fd < 0) {
            f.missing = errno == ENOENT;
            f.why = errno == ELOOP ? QStringLiteral("is a symbolic link") : QString::fromLocal8Bit(strerror(errno));
            return;
        }
        if (::fstat(f.fd, &f.st) != 0) {
            f.why = QString::fromLocal8Bit(strerror(errno));
            break;
        }
        f.why = refusal(f.st, folder);
        if (!f.why.isEmpty())
            break;
        if (::flock(f.fd, forWriting ? LOCK_EX : LOCK_SH) != 0) {
            f.why = QString::fromLocal8Bit(strerror(errno));
            break;
        }
        struct stat now {};
        if (::lstat(name.constData(), &now) != 0 || now.st_dev != f.st.st_dev || now.st_ino != f.st.st_ino)
            continue; // replaced while we waited for the lock: take the new one
        ::fstat(f.fd, &f.st);
        // The owner puts the mode right: a file made private before it was shared, or the other way.
        if (f.st.st_uid == ::geteuid() && (f.st.st_mode & 0777) != wantedMode(folder))
            ::fchmod(f.fd, wantedMode(folder));
        return;
    }
    if (f.why.isEmpty())
        f.why = QStringLiteral("keeps being replaced");
    ::close(f.fd);
    f.fd = -1;
}

} // namespace

bool IsSharedSettingsFolder(const QString &path)
{
    return folderOf(path).shared;
}

SettingsFileRead ReadSettingsFile(const QString &path)
{
    SettingsFileRead result;
    OpenFile f;
    openLocked(path, false, folderOf(path), f);
    if (f.fd < 0) {
        result.state = f.missing ? SettingsFileRead::Missing : SettingsFileRead::Refused;
        result.why = f.why;
        return result;
    }
    if (!readAll(f.fd, result.bytes)) {
        result.state = SettingsFileRead::Refused;
        result.why = QStringLiteral("cannot be read");
        result.bytes.clear();
        return result;
    }
    result.state = SettingsFileRead::Read;
    return result;
}

bool UpdateSettingsFile(const QString &path, const std::function<QByteArray(const QByteArray &)> &change,
                        QString *why)
{
    const Folder folder = folderOf(path);
    OpenFile f;
    openLocked(path, true, folder, f);
    QByteArray current;
    if (f.fd < 0 || !readAll(f.fd, current)) {
        if (why)
            *why = f.why.isEmpty() ? QStringLiteral("cannot be read") : f.why;
        return false;
    }
    const QByteArray bytes = change(current);
    if (f.st.st_uid == ::geteuid()) {
        const QFileInfo info(path);
        const QByteArray temp = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                                  QLatin1Char('.') +
                                                  QString::number(QRandomGenerator::global()->generate64(), 36) +
                                                  QStringLiteral(".tmp"));
        const int t = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = t >= 0 && ::fchmod(t, wantedMode(folder)) == 0 && writeAllAt(t, bytes) && ::fsync(t) == 0;
        if (t >= 0)
            ok = ::close(t) == 0 && ok;
        ok = ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0;
        if (!ok) {
            if (why)
                *why = QString::fromLocal8Bit(strerror(errno));
            ::unlink(temp.constData());
            return false;
        }
        const int dir = ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }
    // Another member's file: the new text over the old, then the length, then to disk.
    if (!writeAllAt(f.fd, bytes) || ::ftruncate(f.fd, bytes.size()) != 0 || ::fsync(f.fd) != 0) {
        if (why)
            *why = QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    return true;
}

// Program, data and runtime folders on Linux, and the turn of a Windows-style installed path
// into a relative Linux path.
#include "platform/folders/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An XDG base directory counts only when it is absolute; a relative one is ignored (as the
// XDG rules demand), so a stray value never makes the client write below its working directory.
QString xdgDirectory(const char *variable, const QString &fallbackBelowHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + fallbackBelowHome);
}

// A directory for this user alone: ours, a real directory (no symlink) and closed to others.
bool isPrivateDirectory(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Makes one folder 0700, or takes an existing one when it is ours and a real directory (it is
// then closed to others). Parents are made as ordinary folders of this user.
bool ensurePrivateDirectory(const QString &dir)
{
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno == ENOENT && QDir().mkpath(QFileInfo(dir).absolutePath()))
        ::mkdir(native.constData(), 0700);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

} // namespace

QString PrivateUserDirectory(UserFolder folder)
{
    const QString base = folder == UserFolder::State ? xdgDirectory("XDG_STATE_HOME", QStringLiteral(".local/state"))
                                                     : xdgDirectory("XDG_CACHE_HOME", QStringLiteral(".cache"));
    const QString dir = base + QStringLiteral("/velmora");
    return ensurePrivateDirectory(dir) ? dir : QString();
}

QString PrivateUserDirectory(UserFolder folder, const QString &subFolder)
{
    QString dir = PrivateUserDirectory(folder);
    if (dir.isEmpty())
        return QString();
    // Each step is checked: a link or another's folder anywhere below ours is not taken.
    for (const QString &part : WindowsPathToRelative(subFolder).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        dir += QLatin1Char('/') + part;
        if (!ensurePrivateDirectory(dir))
            return QString();
    }
    return dir;
}

bool MakeDataFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    QString existing = clean;
    struct stat st {};
    while (::lstat(QFile::encodeName(existing).constData(), &st) != 0) {
        if (errno != ENOENT)
            return false;
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return false;
        missing.prepend(existing.mid(slash + 1));
        existing.truncate(slash);
    }
    if (!S_ISDIR(st.st_mode))
        return false;
    const bool shared = (st.st_mode & S_ISGID) && (st.st_mode & S_IWGRP);
    const mode_t mode = shared ? (S_ISGID | S_ISVTX | 0770) : 0700;
    QString dir = existing;
    for (const QString &part : std::as_const(missing)) {
        dir += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(dir);
        if (::mkdir(native.constData(), 0700) == 0) {
            // The umask must not take the group's rights; the set-group-id bit is set explicitly.
            if (::chmod(native.constData(), mode) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return ::lstat(QFile::encodeName(clean).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString ProgramDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    return QFileInfo(exe.symLinkTarget()).absolutePath();
}

QString GetSpecialFolder(SpecialFolder folder)
{
    switch (folder) {
    case SpecialFolder::CommonAppData: {
        const QString dir = qEnvironmentVariable("VELMORA_COMMON_APPDATA");
        return dir.isEmpty() ? QStringLiteral("/var/lib") : QDir::cleanPath(dir);
    }
    case SpecialFolder::AppData:
        return xdgDirectory("XDG_DATA_HOME", QStringLiteral(".local/share"));
    }
    return QString();
}

QString RuntimeDirectory()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    return PrivateRuntimeDirectory(QStringLiteral("/tmp"));
}

QString PrivateRuntimeDirectory(const QString &parent)
{
    // The parent is shared with every user: another user could have made the directory first
    // to read or steal our lock files and sockets. Only a directory we own and nobody else can
    // enter is used; otherwise a fresh private one is made so that the caller still works.
    const QString dir = parent + QStringLiteral("/velmora-%1").arg(::geteuid());
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    if (isPrivateDirectory(native))
        return dir;
    // One replacement per process, so that every caller meets the others' files there.
    static QMutex mutex;
    static QHash<QString, QString> replacements;
    QMutexLocker lock(&mutex);
    QString &replacement = replacements[dir];
    if (replacement.isEmpty() || !isPrivateDirectory(QFile::encodeName(replacement))) {
        QByteArray fresh = native + "-XXXXXX";
        if (::mkdtemp(fresh.data()) == nullptr)
            return QString();
        qWarning("RuntimeDirectory: %s is not a private directory of this user; using %s", native.constData(),
                 fresh.constData());
        replacement = QFile::decodeName(fresh);
    }
    return replacement;
}

QString WindowsPathToRelative(const QString &windowsPath)
{
    QString path = windowsPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // The value comes from a file or the registry: it must name a place below the base
        // directory, never above it.
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            continue;
        parts << part;
    }
    return parts.join(QLatin1Char('/'));
}

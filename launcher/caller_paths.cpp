// The caller's directories and the file checks of a start.
#include "launcher/caller_paths.h"

#include "common/ini_file.h"
#include "launcher/command_line_check.h"
#include "launcher/openvpn_config_check.h"
#include "platform/folders/folders.h"
#include "platform/registry/registry.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Used when application.inc has no [SYSTEM] Path or an empty one. The leading backslash matters:
// the value is appended directly to "\SOFTWARE" to form the registry key.
const QString DefaultInstalledPath = QStringLiteral("\\Brakstad\\Velmora");
// Applied twice in PrepareConfig, to the size fstat reports and to the bytes really read. A file
// of exactly 1048576 bytes passes.
constexpr qint64 MaxConfigBytes = 1024 * 1024;

LaunchFailure failure(int error, const QString &step, const QString &message)
{
    return LaunchFailure{error, step, message};
}

QString systemMessage(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Every component must exist, so a missing file fails here with ENOENT. *error is written only on
// failure and is taken from errno before another call can change it. With a null buffer realpath
// allocates the result, which is why it is freed after the conversion.
std::optional<QString> realPath(const QString &path, int *error)
{
    char *resolved = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!resolved) {
        *error = errno;
        return std::nullopt;
    }
    const QString result = QFile::decodeName(resolved);
    std::free(resolved);
    return result;
}

// Compares whole components, so "a/../b" counts and "a..b" does not.
bool hasDotDot(const QString &path)
{
    return path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

// Only joins. The result may still hold "..", "." or links, so callers pass it on to realPath or
// cleanPath before they compare it.
QString absoluteFrom(const QString &path, const QString &directory)
{
    return QDir::isAbsolutePath(path) ? path : directory + QLatin1Char('/') + path;
}

} // namespace

QString CallerDataDirectory(const QString &home)
{
    IniFile inc(ProgramDirectory() + QStringLiteral("/application.inc"));
    QString installed = inc.readString(QStringLiteral("SYSTEM"), QStringLiteral("Path"), QString());
    if (installed.isEmpty())
        installed = DefaultInstalledPath;
    const Registry hklm(RegistryHive::LocalMachine);
    const auto mode =
        hklm.readString(QStringLiteral("\\SOFTWARE") + installed, QStringLiteral("installed_mode"));
    // A missing value and an empty one differ: without the value mode holds nothing and the
    // caller's own folder is used, while an empty string counts as "all". The optional must
    // therefore be tested before the string.
    const bool allUsers = mode && (mode->isEmpty() || *mode == QLatin1String("all"));
    // The override comes from the service's own environment (tests, the lab), never from a caller.
    const QString dataHome = qEnvironmentVariable("VELMORA_LAUNCHER_DATA_HOME");
    // An unset or relative override is ignored in favour of the home directory. cleanPath drops a
    // trailing slash, so the join below adds exactly one separator.
    const QString userBase = QDir::isAbsolutePath(dataHome)
                                 ? QDir::cleanPath(dataHome)
                                 : QDir::cleanPath(home + QStringLiteral("/.local/share"));
    const QString base = allUsers ? GetSpecialFolder(SpecialFolder::CommonAppData) : userBase;
    return base + QLatin1Char('/') + WindowsPathToRelative(installed);
}

QString CallerConfigDirectory(const QString &dataDirectory)
{
    return dataDirectory + QStringLiteral("/ovpn/config");
}

// A comparison of text, so both paths must already be resolved and carry no trailing slash. The
// slash added to base keeps neighbours apart: "/d/config2/a" starts with "/d/config" but is not
// inside it.
bool IsInside(const QString &resolved, const QString &base)
{
    // For the root, base + "/" would be "//", which no resolved path below it starts with.
    if (base == QLatin1String("/"))
        return resolved.startsWith(QLatin1Char('/'));
    return resolved == base || resolved.startsWith(base + QLatin1Char('/'));
}

// The tests of the text come first, then those that need the file system. *resolved is left
// untouched on every refusal.
std::optional<LaunchFailure> CheckWorkingDirectory(const QString &workingDirectory,
                                                   const QString &configDirectory, QString *resolved)
{
    const QString step = QStringLiteral("CheckWorkingDirectory (%1)").arg(workingDirectory);
    if (!QDir::isAbsolutePath(workingDirectory) || hasDotDot(workingDirectory))
        return failure(EINVAL, step,
                       QStringLiteral("the working directory must be an absolute path without \"..\""));
    int error = 0;
    // A failure here is reported with the configuration directory's name, so that the message does
    // not blame the working directory.
    const auto base = realPath(configDirectory, &error);
    if (!base)
        return failure(error, QStringLiteral("CheckWorkingDirectory (%1)").arg(configDirectory),
                       systemMessage(error));
    const auto real = realPath(workingDirectory, &error);
    if (!real)
        return failure(error, step, systemMessage(error));
    // Both sides are real paths, so a link inside the configuration directory that leads out of it
    // is refused.
    if (!IsInside(*real, *base))
        return failure(EPERM, step,
                       QStringLiteral("the working directory is not inside %1").arg(configDirectory));
    *resolved = *real;
    return std::nullopt;
}

// Stops at the first file that breaks a rule and returns the text for it, which PrepareConfig
// turns into an EPERM failure; nothing returned means all files passed.
std::optional<QString> CheckConfigFiles(const QList<ConfigFileReference> &files,
                                        const QString &workingDirectory, const QString &configDirectory,
                                        uid_t uid)
{
    int error = 0;
    const auto base = realPath(configDirectory, &error);
    for (const ConfigFileReference &file : files) {
        const QString path = QFile::decodeName(file.path);
        // The directive and the path go in through one arg() call, which fills both places at
        // once. A file name that itself contains "%3" is thus shown as it is.
        const QString named = QStringLiteral("line %1: the file of %2 (%3)")
                                  .arg(file.line)
                                  .arg(PrintableBytes(file.directive), PrintableBytes(file.path));
        // Tested inside the loop, so a configuration that names no files passes even when the
        // configuration directory cannot be resolved.
        if (!base)
            return QStringLiteral("%1: %2").arg(named, systemMessage(error));
        if (path.isEmpty() || hasDotDot(path))
            return QStringLiteral("%1 must be a path without \"..\"").arg(named);
        const auto real = realPath(absoluteFrom(path, workingDirectory), &error);
        if (!real)
            return QStringLiteral("%1: %2").arg(named, systemMessage(error));
        if (!IsInside(*real, *base))
            return QStringLiteral("%1 is not inside %2").arg(named, configDirectory);
        struct stat st {
        };
        // The path is already resolved, so a link in the configuration is judged by its target. A
        // failing lstat gives the same refusal as a directory or a device.
        if (::lstat(QFile::encodeName(*real).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            return QStringLiteral("%1 is not a regular file").arg(named);
        // The configuration's own rule: a key, a certificate or the authority openvpn trusts is
        // the caller's or root's, and no one else may change it.
        if (st.st_uid != uid && st.st_uid != 0)
            return QStringLiteral("%1 belongs to another user").arg(named);
        // Reading by others is allowed, writing is not: mode 0644 passes, 0664 is refused for its
        // group bit 020.
        if (st.st_mode & (S_IWGRP | S_IWOTH))
            return QStringLiteral("%1 is writable by other users").arg(named);
    }
    return std::nullopt;
}

// Resolves and opens the file, checks it through the open descriptor, then copies the checked
// bytes into memory. The result has either failure set and fd -1, or no failure and an open fd
// that the receiver must close.
PreparedConfig PrepareConfig(const QString &configPath, const QString &workingDirectory,
                             const QString &configDirectory, uid_t uid)
{
    PreparedConfig prepared;
    const QString step = QStringLiteral("CheckConfig (%1)").arg(configPath);
    if (hasDotDot(configPath)) {
        prepared.failure =
            failure(EINVAL, step, QStringLiteral("the configuration path must not contain \"..\""));
        return prepared;
    }
    int error = 0;
    const auto base = realPath(configDirectory, &error);
    // When base fails the second realPath is not called, so error still holds the first reason and
    // the one test below serves both.
    const auto real = base ? realPath(absoluteFrom(configPath, workingDirectory), &error) : std::nullopt;
    if (!real) {
        prepared.failure = failure(error, step, systemMessage(error));
        return prepared;
    }
    if (!IsInside(*real, *base)) {
        prepared.failure =
            failure(EPERM, step, QStringLiteral("the configuration is not inside %1").arg(configDirectory));
        return prepared;
    }
    // O_NONBLOCK: a FIFO put there must not hang the start; O_NOFOLLOW: the path was resolved.
    const int fd =
        ::open(QFile::encodeName(*real).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        prepared.failure = failure(errno, step, systemMessage(errno));
        return prepared;
    }
    struct stat st {
    };
    QString refusal;
    // The tests use the descriptor and not the path, so they concern the very file that is read
    // below, even if another is put at that path meanwhile. The first rule broken gives the
    // message.
    if (::fstat(fd, &st) != 0)
        refusal = systemMessage(errno);
    else if (!S_ISREG(st.st_mode))
        refusal = QStringLiteral("the configuration is not a regular file");
    else if (st.st_uid != uid && st.st_uid != 0)
        refusal = QStringLiteral("the configuration belongs to another user");
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        refusal = QStringLiteral("the configuration is writable by other users");
    else if (st.st_size > MaxConfigBytes)
        refusal = QStringLiteral("the configuration is larger than 1 MiB");
    QByteArray content;
    if (refusal.isEmpty()) {
        // DontCloseHandle leaves fd to the close below, which runs whether the file was accepted
        // or refused.
        QFile file;
        // One byte more than the limit is asked for, so that a file that grew after fstat shows up
        // as 1048577 bytes and is refused instead of being cut off.
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            content = file.read(MaxConfigBytes + 1);
        // The order counts: CheckOpenVpnConfig supplies the list of named files, and
        // CheckConfigFiles sees it only when the text itself was accepted.
        if (content.size() > MaxConfigBytes)
            refusal = QStringLiteral("the configuration is larger than 1 MiB");
        else if (const ConfigCheck check = CheckOpenVpnConfig(content); !check.refusal.isEmpty())
            refusal = check.refusal;
        else if (const auto files = CheckConfigFiles(check.files, workingDirectory, configDirectory, uid))
            refusal = *files;
    }
    ::close(fd);
    if (!refusal.isEmpty()) {
        prepared.failure = failure(EPERM, step, refusal);
        return prepared;
    }
    // The copy is sealed: neither the caller nor openvpn can change what was checked.
    const int copy = ::memfd_create("openvpn-config", MFD_ALLOW_SEALING);
    // ok carries the outcome through all steps. After a failure the later calls are skipped, so
    // errno still belongs to the call that failed.
    bool ok = copy >= 0;
    qint64 done = 0;
    // write may take only part of the data, so the loop goes on from done. An interrupted call is
    // repeated; a call that writes nothing ends the loop as a failure.
    while (ok && done < content.size()) {
        const ssize_t n = ::write(copy, content.constData() + done, size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // Must come after the writing, which F_SEAL_WRITE forbids from then on. F_SEAL_SEAL fixes the
    // set of seals itself.
    ok = ok && ::fcntl(copy, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
    // Writing left the offset at the end, where a reader of this descriptor would find no data.
    ok = ok && ::lseek(copy, 0, SEEK_SET) == 0;
    if (!ok) {
        // EIO stands in for an errno of 0, so that a failure does not carry the code of success.
        // It is recorded before close, which could change errno.
        prepared.failure =
            failure(errno ? errno : EIO, QStringLiteral("CopyConfig"), systemMessage(errno ? errno : EIO));
        if (copy >= 0)
            ::close(copy);
        return prepared;
    }
    prepared.fd = copy;
    return prepared;
}

// The log file need not exist yet, so only its directory is resolved and the name is put back
// afterwards.
std::optional<LaunchFailure> CheckLogPath(const QString &logPath, const QString &workingDirectory,
                                          const QString &dataDirectory, uid_t uid, QString *resolved)
{
    const QString step = QStringLiteral("CheckLogFile (%1)").arg(logPath);
    // Here ".." is allowed and folded away as text: "../log/a.log" from "/d/ovpn/config" becomes
    // "/d/ovpn/log/a.log". Where the result may lie is decided below on the real directory.
    const QString full = QDir::cleanPath(absoluteFrom(logPath, workingDirectory));
    const QString name = full.section(QLatin1Char('/'), -1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return failure(EINVAL, step, QStringLiteral("the log path names no file"));
    int error = 0;
    // The slash added at the end makes a file directly under the root work: for "/a.log" the
    // section is empty and the path resolved is "/".
    const auto directory = realPath(full.section(QLatin1Char('/'), 0, -2) + QLatin1Char('/'), &error);
    if (!directory)
        return failure(error, step, systemMessage(error));
    // Inside the data directory (older clients), or in a directory of the caller's own that no one
    // else may enter, as the client's state folder is (the socket directory's rule). A data
    // directory that cannot be resolved only rules out the first.
    int dataError = 0;
    const auto base = realPath(dataDirectory, &dataError);
    if (!base || !IsInside(*directory, *base)) {
        struct stat st {
        };
        if (::stat(QFile::encodeName(*directory).constData(), &st) != 0)
            return failure(errno, step, systemMessage(errno));
        if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
            return failure(EPERM, step,
                           QStringLiteral("the log file is not inside %1, nor in a directory of the caller's "
                                          "own with mode 0700 (no group or other rights): %2")
                               .arg(dataDirectory, *directory));
    }
    // The root is replaced by nothing, which gives "/a.log" and not "//a.log".
    const QString target =
        (*directory == QLatin1String("/") ? QString() : *directory) + QLatin1Char('/') + name;
    // A failing lstat is no refusal, since a file that does not exist yet is the normal case for a
    // first log.
    struct stat st {
    };
    // Never a link (nor a FIFO or device): openvpn gets the path as checked.
    if (::lstat(QFile::encodeName(target).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return failure(EPERM, step, QStringLiteral("the log file is not a regular file"));
    *resolved = target;
    return std::nullopt;
}

// The socket file itself is not examined; the rule rests on its directory, which must exist
// already. A directory with mode 0700 passes, one with 0750 is refused because 0750 & 077 is 050.
std::optional<LaunchFailure> CheckManagementSocket(const QString &socketPath, uid_t uid, QString *resolved)
{
    const QString step = QStringLiteral("CheckManagementSocket (%1)").arg(socketPath);
    const QString name = socketPath.section(QLatin1Char('/'), -1);
    if (!QDir::isAbsolutePath(socketPath) || hasDotDot(socketPath) || name.isEmpty() ||
        name == QLatin1String("."))
        return failure(EINVAL, step, QStringLiteral("the socket path must be absolute and name a file"));
    int error = 0;
    const auto directory = realPath(socketPath.section(QLatin1Char('/'), 0, -2) + QLatin1Char('/'), &error);
    if (!directory)
        return failure(error, step, systemMessage(error));
    struct stat st {
    };
    if (::stat(QFile::encodeName(*directory).constData(), &st) != 0)
        return failure(errno, step, systemMessage(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        return failure(EPERM, step,
                       QStringLiteral("the socket's directory %1 must belong to the caller with mode 0700 "
                                      "(no group or other rights)")
                           .arg(*directory));
    const QString target =
        (*directory == QLatin1String("/") ? QString() : *directory) + QLatin1Char('/') + name;
    // Measured on the resolved path, because following a link can make it longer than the path
    // given. The limit counts encoded bytes, and one character may take several.
    if (QFile::encodeName(target).size() > MaxManagementSocketPathBytes)
        return failure(ENAMETOOLONG, step,
                       QStringLiteral("the socket path %1 is longer than %2 bytes")
                           .arg(target)
                           .arg(MaxManagementSocketPathBytes));
    *resolved = target;
    return std::nullopt;
}

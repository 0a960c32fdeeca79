/*
 * Builds the path of the management socket, readies the directory that holds it and clears a
 * leftover socket. The functions share no state: the directory string passed between them ties
 * them together, and PrepareManagementDirectory tests the very path that ManagementSocketPath
 * builds. Its checks run from cheap to costly, first on the text, then on the file system.
 */
#include "client/vpn/management_socket.h"

#include "platform/folders/folders.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// sun_path holds the path and its terminating NUL.
constexpr qsizetype MaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;
} // namespace

QString ClientRuntimeDirectory()
{
    // Without the test, a user with no runtime directory would get "/velmora" in the file system's
    // root; the empty result is what PrepareManagementDirectory refuses.
    const QString base = RuntimeDirectory();
    return base.isEmpty() ? QString() : base + QStringLiteral("/velmora");
}

QString ManagementSocketPath(const QString &directory)
{
    return directory + QStringLiteral("/ovpn-management.sock");
}

QString PrepareManagementDirectory(const QString &directory)
{
    if (directory.isEmpty())
        return QStringLiteral("there is no runtime directory for OpenVPN's management socket "
                              "(XDG_RUNTIME_DIR)");
    const QString socket = ManagementSocketPath(directory);
    // The launcher reads the command line with double quotes around the path and backslash
    // escapes inside them; a path that needs either is refused rather than escaped.
    for (QChar c : socket) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'"' || c == u'\\')
            return QStringLiteral("the path %1 holds a character the OpenVPN command line cannot carry")
                .arg(directory);
    }
    const QByteArray native = QFile::encodeName(directory);
    // The limit counts bytes in the file-name encoding, not QChars. Where sun_path has 108 bytes,
    // the path may take 107; the socket's name with its slash takes 21, which leaves 86 for the
    // directory.
    const qsizetype socketBytes = QFile::encodeName(socket).size();
    if (socketBytes > MaxSocketPathBytes)
        return QStringLiteral("the management socket path %1 is too long for a socket (%2 bytes, at most %3)")
            .arg(socket)
            .arg(socketBytes)
            .arg(MaxSocketPathBytes);
    // EEXIST is no failure here: whatever already has that name is judged by the checks below,
    // since mkdir leaves its owner and mode alone.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot create %1: %2")
            .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {
    };
    // lstat looks at the entry itself. With stat a link would be followed, and the S_ISLNK test
    // could not be true.
    if (::lstat(native.constData(), &st) != 0)
        return QStringLiteral("cannot examine %1: %2")
            .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("%1 is a symbolic link, not a directory").arg(directory);
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a directory").arg(directory);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to user %2, not to this user (%3)")
            .arg(directory)
            .arg(st.st_uid)
            .arg(::geteuid());
    // Only the lower nine bits decide: 0750 leaves 050 under the mask 077 and is refused, 0500
    // lacks the owner's write bit and is refused.
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 077) != 0)
        return QStringLiteral("%1 is open to other users (mode %2, must be 0700)")
            .arg(directory, QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0')));
    if ((mode & 0700) != 0700)
        return QStringLiteral("%1 is not usable by this user (mode %2, must be 0700)")
            .arg(directory, QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0')));
    return QString();
}

void RemoveStaleManagementSocket(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {
    };
    // A missing path makes lstat fail, so nothing is removed.
    if (::lstat(native.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
        ::unlink(native.constData());
}

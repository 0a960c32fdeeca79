/*
 * Holds a non-blocking exclusive flock for the guard's lifetime, with the open descriptor as the
 * only record of success.
 */
#include "client/core/single_instance.h"

#include "platform/folders/folders.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

SingleInstanceGuard::SingleInstanceGuard(const QString &lockFile)
{
    const QByteArray path = QFile::encodeName(lockFile);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // LOCK_NB makes a second client fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    // The file stays: unlinking it could let two clients lock different inodes.
    if (m_fd >= 0)
        ::close(m_fd);
}

QString ClientInstanceLockFile()
{
    const QString dir = RuntimeDirectory();
    return (dir.isEmpty() ? QStringLiteral("/tmp") : dir) +
           QStringLiteral("/velmora-{6B068C5B-D881-4CE5-9681-8518FF6F88D1}.lock");
}

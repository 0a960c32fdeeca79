// Implementation of log_file.h.
#include "common/log_file.h"

#include <QFile>
#include <QLocale>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString LogDateText(const QDateTime &when)
{
    return QLocale::system().toString(when.date(), QLocale::ShortFormat);
}

QString LogTimeText(const QDateTime &when)
{
    return when.time().toString(QStringLiteral("HH:mm:ss"));
}

QString LogStamp(const QDateTime &when)
{
    return LogDateText(when) + u' ' + LogTimeText(when);
}

namespace {

// The stamp of the current second, in UTF-8 with its ": ". Formatting it costs more than
// writing the line, so it is made once a second (per thread) and reused within that second.
QByteArray currentStamp()
{
    thread_local qint64 second = -1;
    thread_local QByteArray stamp;
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (now != second) {
        stamp = (LogStamp(QDateTime::fromSecsSinceEpoch(now)) + QStringLiteral(": ")).toUtf8();
        second = now;
    }
    return stamp;
}

QByteArray stampedLine(const QString &text, bool endOfLine)
{
    QByteArray line = currentStamp() + text.toUtf8();
    if (endOfLine)
        line += "\r\n";
    return line;
}

} // namespace

LogFile::~LogFile()
{
    QMutexLocker lock(&m_mutex);
    dropFileLocked();
}

void LogFile::open(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    dropFileLocked();
    m_path = path;
    m_encodedPath = QFile::encodeName(path);
    m_open = true;
    writeLocked(stampedLine(QStringLiteral("Geöffnet"), true));
}

void LogFile::add(const QString &text, bool endOfLine)
{
    QMutexLocker lock(&m_mutex);
    if (m_open)
        writeLocked(stampedLine(text, endOfLine));
}

void LogFile::addRaw(const QString &text, bool endOfLine)
{
    QMutexLocker lock(&m_mutex);
    if (!m_open)
        return;
    QByteArray line = text.toUtf8();
    if (endOfLine)
        line += "\r\n";
    writeLocked(line);
}

void LogFile::close()
{
    QMutexLocker lock(&m_mutex);
    if (!m_open)
        return;
    writeLocked(stampedLine(QStringLiteral("Beendet"), true));
    m_open = false;
    dropFileLocked();
}

void LogFile::setSizeLimit(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_sizeLimit = qMax<qint64>(0, bytes);
}

bool LogFile::isOpen() const
{
    QMutexLocker lock(&m_mutex);
    return m_open;
}

QString LogFile::fileName() const
{
    QMutexLocker lock(&m_mutex);
    return m_path;
}

void LogFile::dropFileLocked()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// The descriptor stays open between lines. Before each line a stat of the name is compared
// with the open file (device and inode): when the name is gone or names another file now, the
// log opens (creates) it again. A failed open loses the line and is tried again with the next.
bool LogFile::ensureFileLocked()
{
    struct stat named {
    };
    if (m_fd >= 0) {
        if (::lstat(m_encodedPath.constData(), &named) == 0 && quint64(named.st_dev) == m_device &&
            quint64(named.st_ino) == m_inode)
            return true;
        dropFileLocked();
    }
    // A link at the name is never followed: in a folder others can write, it could make the log
    // append to a file of its writer's choosing.
    const int fd = ::open(m_encodedPath.constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, m_mode);
    if (fd < 0)
        return false;
    struct stat opened {
    };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    // The log's mode is the program's, also for a file an older version made.
    if (opened.st_uid == ::geteuid() && (opened.st_mode & 07777) != m_mode)
        ::fchmod(fd, m_mode);
    m_fd = fd;
    m_device = quint64(opened.st_dev);
    m_inode = quint64(opened.st_ino);
    m_size = qint64(opened.st_size);
    return true;
}

void LogFile::writeLocked(const QByteArray &bytes)
{
    if (m_path.isEmpty() || bytes.isEmpty())
        return;
    if (!ensureFileLocked())
        return; // the line is lost; the caller goes on
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    for (int attempt = 0; left > 0 && attempt < 64; ++attempt) {
        const ssize_t n = ::write(m_fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // disk full or gone: the rest of the line is lost
        data += n;
        left -= n;
        m_size += n;
    }
    if (m_sizeLimit > 0 && m_size >= m_sizeLimit) {
        // One generation: the full file becomes "<name>.1", the next line starts a new one.
        const QByteArray previous = m_encodedPath + ".1";
        ::rename(m_encodedPath.constData(), previous.constData());
        dropFileLocked();
    }
}

namespace {

std::atomic<bool> clientLogEnabled{false};

LogFile &clientLog()
{
    static LogFile log;
    return log;
}

} // namespace

void LogSetEnabled(bool extendedLogging)
{
    clientLogEnabled = extendedLogging;
}

bool LogEnabled()
{
    return clientLogEnabled;
}

void LogOpen(const QString &path)
{
    if (clientLogEnabled) {
        clientLog().setFileMode(0600); // the technician's own
        clientLog().open(path);
    }
}

QString LogCutPassword(const QString &text)
{
    const qsizetype at = text.indexOf(QLatin1String("password"));
    if (at < 0)
        return text;
    qsizetype keep = qMax<qsizetype>(0, at - 1);
    // The character before "password" may be the second half of a surrogate pair: drop both.
    if (keep > 0 && text[keep - 1].isHighSurrogate())
        --keep;
    return text.left(keep);
}

void LogAdd(const QString &text, bool endOfLine)
{
    if (!clientLogEnabled)
        return;
    const QString cut = LogCutPassword(text);
    if (cut.isEmpty())
        return;
    clientLog().add(cut, endOfLine);
}

void LogClose()
{
    if (clientLogEnabled)
        clientLog().close();
}

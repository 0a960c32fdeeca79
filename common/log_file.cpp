// Implementation of log_file.h.
#include "common/log_file.h"

#include <QFile>
#include <QLocale>

#include <atomic>
#include <cstdio>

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

QByteArray stampedLine(const QString &text, bool endOfLine)
{
    QByteArray line = (LogStamp(QDateTime::currentDateTime()) + QStringLiteral(": ") + text).toUtf8();
    if (endOfLine)
        line += "\r\n";
    return line;
}

} // namespace

LogFile::~LogFile() = default;

void LogFile::open(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_path = path;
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

// The file is opened for each line and closed right after it: every line is on disk when the
// call returns, the file may be copied, moved or deleted at any time (a deleted log starts
// again), and no descriptor is held open to leak into programs the service starts.
void LogFile::writeLocked(const QByteArray &bytes)
{
    if (m_path.isEmpty() || bytes.isEmpty())
        return;
    std::FILE *file = std::fopen(QFile::encodeName(m_path).constData(), "abe");
    if (!file)
        return; // the line is lost; the caller goes on
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), file);
    std::fclose(file);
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
    if (clientLogEnabled)
        clientLog().open(path);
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

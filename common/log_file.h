// The text logs of the client and the service. A log is opened with a line ending in
// "Geöffnet" and closed with one ending in "Beendet". Every line is handed to the kernel
// (write(2)) before the call returns, so it is in the file for anyone who reads or copies it;
// a log that is moved away or deleted while the program runs starts again under its name.
// The descriptor is close-on-exec, so programs the service starts never inherit it.
// Lines are UTF-8 (the Linux system code page) ended by CR LF. File errors are swallowed:
// the line is lost and the caller goes on. One LogFile may be written from several threads.
#pragma once

#include <QDateTime>
#include <QMutex>
#include <QString>

#include <cstdio>

// date + " " + time as every log and the service's "time"/"who" replies write them:
// the system locale's short date format and a 24-hour "HH:mm:ss" time.
QString LogDateText(const QDateTime &when);
QString LogTimeText(const QDateTime &when);
QString LogStamp(const QDateTime &when); // date + " " + time

class LogFile
{
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Remembers the name, appends to the file (creating it) and writes the open line.
    void open(const QString &path);
    // date + " " + time + ": " + text, a line end when endOfLine is set.
    void add(const QString &text, bool endOfLine = true);
    // The text unchanged, without a time stamp (the bridge logs).
    void addRaw(const QString &text, bool endOfLine = true);
    // Writes the close line and closes.
    void close();
    // When a line takes the file to `bytes` or more, the file is renamed to "<name>.1" (one
    // generation: an older ".1" is replaced) and the next line starts a new file. 0: no limit.
    void setSizeLimit(qint64 bytes);
    // The mode of the file (0644 unless set), given to a new file and to an existing one of this
    // user when a line is written after (re)opening. A symbolic link or a file with a second name
    // at the path is never written.
    void setFileMode(unsigned mode)
    {
        QMutexLocker lock(&m_mutex);
        m_mode = mode;
    }
    bool isOpen() const;
    QString fileName() const;

private:
    void writeLocked(const QByteArray &bytes);
    bool ensureFileLocked();
    void dropFileLocked();
    mutable QMutex m_mutex;
    QString m_path;
    QByteArray m_encodedPath;
    bool m_open = false;
    int m_fd = -1;        // the file at m_path as last opened
    quint64 m_device = 0; // its identity, to notice it being moved or replaced
    quint64 m_inode = 0;
    qint64 m_size = 0; // its size as far as this log knows
    qint64 m_sizeLimit = 0;
    unsigned m_mode = 0644;
};

// The client log: written only while extended logging is on, and never holding the text
// from "password" on.
void LogSetEnabled(bool extendedLogging);
bool LogEnabled();
void LogOpen(const QString &path);
void LogAdd(const QString &text, bool endOfLine = true);
void LogClose();
// The cut applied to every client log line: from the character before the first "password"
// (case-sensitive) to the end; a text beginning with "password" is cut whole.
QString LogCutPassword(const QString &text);

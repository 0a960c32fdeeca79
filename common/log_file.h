// The text logs of the client and the service. A log is opened with a line ending in
// "Geöffnet", closed with one ending in "Beendet", and closed and reopened after every line
// so that each line is on disk and the file can be copied while the program runs.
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
    bool isOpen() const;
    QString fileName() const;

private:
    void writeLocked(const QByteArray &bytes);
    mutable QMutex m_mutex;
    QString m_path;
    bool m_open = false;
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

// The service's three logs: the service log, written on every step, and the bridge's data and
// link logs, which always get their open and close lines but other lines only while the
// bridge's logging switch is on. Errors never reach the caller (LogFile swallows them).
#pragma once

#include "common/log_file.h"

#include <QString>

#include <atomic>

// One bridge log (the data log's LogD… or the link log's LogL… operations).
class BridgeLog
{
public:
    explicit BridgeLog(const std::atomic<bool> &loggingOn)
        : m_loggingOn(loggingOn)
    {
    }
    void open(const QString &path) { m_file.open(path); }
    void setFileMode(unsigned mode) { m_file.setFileMode(mode); }
    void add(const QString &text, bool endOfLine = true)
    {
        if (m_loggingOn.load())
            m_file.addRaw(text, endOfLine);
    }
    void close() { m_file.close(); }
    QString fileName() const { return m_file.fileName(); }

private:
    const std::atomic<bool> &m_loggingOn;
    LogFile m_file;
};

struct ServiceLogs {
    static QString serviceLogName() { return QStringLiteral("vpnservicelog.txt"); }
    static QString dataLogName() { return QStringLiteral("l2ovl3data.txt"); }
    static QString linkLogName() { return QStringLiteral("l2ovl3_l2.txt"); }

    // Opens the three logs in `directory`, in the order the service opens them.
    void openAll(const QString &directory);
    // Closes them in the same order.
    void closeAll();

    LogFile service;
    std::atomic<bool> LoggingOn{false}; // the bridge's logging switch, set by each bridge start
    BridgeLog LogData{LoggingOn};
    BridgeLog LogL2{LoggingOn};
};

// The application's side of a local serial port in tests: what a terminal program does with the
// COMn path (open it, read what arrived) while the port's owner runs in the same event loop.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

inline int OpenApp(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Reads until count bytes arrived or the time is up, processing events meanwhile.
inline QByteArray AppRead(int fd, qsizetype count, int timeoutMs = 5000)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    char buffer[65536];
    while (out.size() < count && timer.elapsed() < timeoutMs) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, n);
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return out;
}

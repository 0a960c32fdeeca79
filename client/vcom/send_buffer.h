// What a remote serial port does with the bytes a local application writes: they gather in a
// buffer of 8192 bytes and leave as one frame per quiet interval of the send timer, when the
// next read would overflow the buffer, or at once where the port sends each read directly.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

class SendBuffer
{
public:
    static constexpr int Capacity = 8192;

    // The send timer's interval in milliseconds: timing value 1 of the driver parameters times
    // TreiberMulti, rounded to the nearest integer with halves to the even neighbour. An interval
    // that is 0 or less means the port sends each read at once.
    static int sendInterval(qint32 timingValue1, double treiberMulti);

    // Port 2 with a driver whose ID contains "GT-MPI-NET" sends each read at once; port 1 never.
    static bool sendsEachRead(int port, const QString &driverId);

    // intervalMs as from sendInterval; sendEachRead as from sendsEachRead.
    void configure(int intervalMs, bool sendEachRead);
    int interval() const { return m_interval; }
    bool flushesAtOnce() const { return m_sendEachRead || m_interval <= 0; }

    struct Outcome {
        QList<QByteArray> sendNow; // payloads to send now, in order, each at most Capacity bytes
        qsizetype taken = 0;       // bytes of the offered data taken; the rest stays in the port
        bool startTimer = false;   // (re)start the send timer with interval()
    };

    // Offers the bytes waiting in the local port. A buffer that would overflow is flushed first;
    // one read takes at most Capacity bytes.
    Outcome take(const QByteArray &available);

    // The send timer fired (or the port must empty its buffer): the gathered bytes, possibly none.
    QByteArray flush();

    qsizetype size() const { return m_buffer.size(); }
    void clear() { m_buffer.clear(); }

private:
    QByteArray m_buffer;
    int m_interval = 1000;
    bool m_sendEachRead = false;
};

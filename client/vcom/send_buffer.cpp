/*
 * Gathers bytes into payloads of at most Capacity and decides when they leave, without owning a
 * timer or a socket. The caller sets the mode with configure(), offers data to take(), sends what
 * sendNow holds, then starts its timer if asked and calls flush() when it fires.
 */
#include "client/vcom/send_buffer.h"

#include <cmath>
#include <limits>

int SendBuffer::sendInterval(qint32 timingValue1, double treiberMulti)
{
    const double product = double(timingValue1) * treiberMulti;
    if (!std::isfinite(product) || product <= 0)
        return 0;
    if (product >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    // Round half to even, whatever rounding mode the process runs with.
    const double floor = std::floor(product);
    const double fraction = product - floor;
    double rounded = floor;
    // 2.5 stays 2 and 3.5 becomes 4.
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0))
        rounded = floor + 1;
    return int(rounded);
}

bool SendBuffer::sendsEachRead(int port, const QString &driverId)
{
    return port == 2 && driverId.contains(QLatin1StringView("GT-MPI-NET"));
}

void SendBuffer::configure(int intervalMs, bool sendEachRead)
{
    m_interval = intervalMs;
    m_sendEachRead = sendEachRead;
}

SendBuffer::Outcome SendBuffer::take(const QByteArray &available)
{
    Outcome outcome;
    if (available.isEmpty())
        return outcome;
    // With 8000 bytes gathered and 500 offered, the 8000 leave first as their own payload, which
    // keeps the byte order.
    if (m_buffer.size() + available.size() > Capacity && !m_buffer.isEmpty())
        outcome.sendNow.append(flush());
    outcome.taken = qMin<qsizetype>(available.size(), Capacity);
    m_buffer.append(available.constData(), outcome.taken);
    if (flushesAtOnce())
        outcome.sendNow.append(flush());
    else
        outcome.startTimer = true;
    return outcome;
}

QByteArray SendBuffer::flush()
{
    QByteArray out;
    out.swap(m_buffer);
    return out;
}

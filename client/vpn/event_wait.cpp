/*
 * Holds up the calling thread, either by running its events until a condition is met or by pausing
 * for a fixed time. Both fixed pauses add to one atomic counter, which the conditional wait leaves
 * alone.
 */
#include "client/vpn/event_wait.h"

#include "common/text_helpers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <atomic>

bool WaitProcessingEvents(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QDeadlineTimer deadline =
        timeoutMs >= 0 ? QDeadlineTimer(timeoutMs, Qt::PreciseTimer) : QDeadlineTimer::Forever;
    QTimer wake;
    if (timeoutMs >= 0) {
        wake.setSingleShot(true);
        wake.setTimerType(Qt::PreciseTimer);
        wake.start(timeoutMs);
    }
    while (!done()) {
        // At the deadline done() gets a last test, since the final batch of events may have
        // fulfilled it.
        if (deadline.hasExpired())
            return done();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

static std::atomic<long long> g_fixedSleepMs{0};

void FixedSleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    QThread::msleep(static_cast<unsigned long>(milliseconds));
    g_fixedSleepMs += milliseconds;
}

void FixedDelay(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    // Without the cap, 70000 would wrap to 4464 in the quint16.
    Delay(quint16(qMin(milliseconds, 65535)));
    g_fixedSleepMs += milliseconds;
}

long long FixedSleepTotalMs()
{
    return g_fixedSleepMs.load();
}

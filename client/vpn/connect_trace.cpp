#include "client/vpn/connect_trace.h"

#include <QDateTime>

#include <cstdio>

bool ConnectTraceEnabled()
{
    static const bool enabled = !qEnvironmentVariableIsEmpty("VELMORA_CONNECT_TRACE");
    return enabled;
}

void ConnectTrace(const QString &text)
{
    if (!ConnectTraceEnabled())
        return;
    QString line = text;
    // One trace line per step: line ends inside a text are shown, not written.
    line.replace(QLatin1Char('\r'), QStringLiteral("\\r")).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    std::fprintf(stderr, "TRACE %lld %s\n", QDateTime::currentMSecsSinceEpoch(), line.toUtf8().constData());
    std::fflush(stderr);
}

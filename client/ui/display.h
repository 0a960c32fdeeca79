// Whether a person can see the windows: false on the offscreen and minimal platforms that tests
// and benchmarks run on, where a dialog would wait for a click that never comes.
#pragma once

#include <QGuiApplication>

inline bool InteractiveDisplay()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

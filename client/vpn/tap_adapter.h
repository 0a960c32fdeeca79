// Finding the tunnel's TAP device: a network interface whose tun_flags mark it as TAP.
#pragma once

#include <QString>

// The name of the first TAP device (in name order) under sysClassNet, empty when there is none.
QString GetTapAdapter(const QString &sysClassNet = QStringLiteral("/sys/class/net"));

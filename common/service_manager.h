// Service control: whether a service runs, and starting, stopping and restarting it with a
// bounded wait. systemd where it runs; otherwise a fallback over pid files (service_manager.cpp
// documents it). The machine argument is kept for callers; only "" (this PC) is served.
#pragma once

#include <QString>

// Service states as the client counts them: stopped 1, start pending 2, stop pending 3,
// running 4; 0 when the service is unknown or cannot be queried.
enum { SERVICE_UNKNOWN = 0, SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2,
       SERVICE_STOP_PENDING = 3, SERVICE_RUNNING = 4 };

int WinServiceGetStatus(const QString &machine, const QString &service);
bool WinServiceRunning(const QString &machine, const QString &service);
bool WinServiceStart(const QString &machine, const QString &service);
bool WinServiceStop(const QString &machine, const QString &service);
bool WinServiceRestart(const QString &machine, const QString &service);

// "OpenVPNServiceInteractive$Orvane" -> "velmora-ovpn-launcher@Orvane"; other names pass
// through as systemd unit names (".service" appended when missing).
QString ServiceUnitName(const QString &service);

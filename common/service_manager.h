// Service control: whether a service runs, and starting, stopping and restarting it with a
// bounded wait. systemd where it runs (systemctl, no shell, no password prompt); otherwise a
// fallback over pid files and start descriptions (platform/services/service_pid_file.h describes
// the files, which a service program writes with ServicePidFile::write). VELMORA_SERVICE_BACKEND
// =pidfile forces the fallback. The machine argument is kept for callers; only "" (this PC) is
// served, any other machine is unknown. Start and stop wait at most 10 s each (the fallback's stop
// then kills and waits up to 2 s more); the waits keep the caller's event loop running.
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
// through as systemd unit names (".service" appended when missing). Characters a unit name
// cannot hold become "\xNN" (so no name reaches outside the run directory or reads as an
// option); empty when the name is empty, has no instance, or exceeds 255 characters.
QString ServiceUnitName(const QString &service);

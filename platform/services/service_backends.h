// The two ways WinServiceGetStatus, WinServiceStart and WinServiceStop reach a service: systemd
// where it runs, and the pid-file fallback (service_pid_file.h) everywhere else. Each start and
// stop waits for the change with a bound; states are the SERVICE_* values of service_manager.h.
#pragma once

#include <QString>

namespace SystemdServices {
// /run/systemd/system exists, unless VELMORA_SERVICE_BACKEND=pidfile asks for the fallback
// (the lab and tests on a systemd machine must not touch the machine's own services).
bool available();
int status(const QString &unit);
bool start(const QString &unit, int timeoutMs);
bool stop(const QString &unit, int timeoutMs);
// The state from the output of "systemctl show -p LoadState,ActiveState,SubState".
int stateFromShow(const QString &output);
} // namespace SystemdServices

namespace PidFileServices {
// Running: the pid file names a live process (same start time, or for a pid-only file the same
// command name as the start description's program). Stopped: a pid file or a start description
// exists but no such process. Unknown: neither file.
int status(const QString &service);
// Runs the start description detached (new session, standard channels on /dev/null) and waits
// until the pid file names a live process. When the started process has ended and no pid file
// has come within a second after that, the start has failed and the wait ends early.
bool start(const QString &service, int timeoutMs);
// SIGTERM, up to termTimeoutMs for the process to end, then SIGKILL and up to 2 s more.
// False when the service is not running or may not be signalled.
bool stop(const QString &service, int termTimeoutMs);
} // namespace PidFileServices

// Lets the event loop run for about `ms` milliseconds (timers and sockets of the caller keep
// working during a service wait); off the main thread it just sleeps.
void ServiceWaitStep(int ms);

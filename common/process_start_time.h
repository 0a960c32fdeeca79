// Whether a process is still the one it was: a pid together with the process's start time
// (clock ticks after boot, /proc/<pid>/stat) never names another process, even once the pid
// has been given to a new one.
#pragma once

#include <QtGlobal>

#include <optional>
#include <sys/types.h>

// The start time of a live process; nullopt when it is gone or has ended (a zombie).
std::optional<quint64> ProcessStartTime(pid_t pid);

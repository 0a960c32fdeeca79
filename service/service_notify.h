// Telling systemd about the service's state (a Type=notify unit): "READY=1" confirms the start,
// "STOPPING=1" the stop. Without a NOTIFY_SOCKET (run by hand, --foreground) nothing is sent.
#pragma once

// Returns whether the message was delivered.
bool NotifyServiceManager(const char *state);

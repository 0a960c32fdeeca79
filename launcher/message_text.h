// Text from callers in the launcher: which characters a message's fields may hold, and log lines
// in which no caller's text can start a line of its own.
#pragma once

#include "common/log_text.h"
#include "launcher/launcher_protocol.h"

#include <QString>

#include <optional>

// Why a start message's fields are refused, or nullopt: the working directory holds no control
// character, the command line none but TAB (a blank between arguments), the stdin text none
// but one LF at its end (the client's password and its line end).
std::optional<QString> StartFieldRefusal(const LauncherProtocol::StartMessage &message);

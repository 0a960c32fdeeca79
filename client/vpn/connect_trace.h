// Where the time of a connect goes: with VELMORA_CONNECT_TRACE set in the environment, each
// step of the connect sequence (the diagnostic lines, which carry no secrets, the portal
// requests, the controller's steps and the states told to the page) is written to standard
// error as "TRACE <milliseconds since the epoch> <text>", so that a measurement can line it up
// with the page's own clock. Without the variable nothing is written.
#pragma once

#include <QString>

bool ConnectTraceEnabled();
void ConnectTrace(const QString &text);

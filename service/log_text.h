// Received text on its way into the service log: every character that could end or rewrite a
// log line, or hide what follows it, is written as an escape, so one received line stays one
// log line whatever it holds.
#pragma once

#include <QString>

// C0 controls (CR and LF included), DEL, C1 controls and the Unicode line and paragraph
// separators become \xNN or \uNNNN; a backslash becomes two, so an escape in the log always
// means an escaped character. Everything else is unchanged.
QString LogEscaped(const QString &text);

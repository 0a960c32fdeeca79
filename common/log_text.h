// Text from outside on its way into a log: every character that could end or rewrite a log
// line, or hide what follows it, is written as an escape, so one received line stays one log
// line whatever it holds. Shared by the service log and the launcher's journal lines.
#pragma once

#include <QString>

// C0 controls (CR and LF included), DEL, C1 controls and the Unicode line and paragraph
// separators.
bool IsControlCharacter(QChar c);

// Every control character as \xNN (\uNNNN above 0xFF); everything else unchanged.
QString EscapeControlCharacters(const QString &text);

// The same, and a backslash becomes two, so an escape in the log always means an escaped
// character.
QString LogEscaped(const QString &text);

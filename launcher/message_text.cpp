// Control characters in callers' text.
#include "launcher/message_text.h"

namespace {

// Checks a decoded start message field by field and returns the first refusal as text that quotes
// none of the caller's input. With the default for allowed, NUL passes; decodeStartMessage splits
// at NUL, so its fields hold none.
bool hasControlCharacter(const QString &text, QChar allowed = QChar(u'\0'))
{
    for (const QChar c : text)
        if (IsControlCharacter(c) && c != allowed)
            return true;
    return false;
}

} // namespace

std::optional<QString> StartFieldRefusal(const LauncherProtocol::StartMessage &message)
{
    if (hasControlCharacter(message.workingDirectory))
        return QStringLiteral("the working directory holds a control character");
    if (hasControlCharacter(message.commandLine, QChar(u'\t')))
        return QStringLiteral("the command line holds a control character");
    // Works on a copy and drops one line end: "secret\n" passes, "secret\n\n" is refused.
    QString text = message.stdinText;
    if (text.endsWith(u'\n'))
        text.chop(1);
    const bool refused = hasControlCharacter(text);
    // The check comes first because this overwrites the characters it reads.
    text.fill(QChar(u'\0'));
    if (refused)
        return QStringLiteral("the stdin text may hold only the password and one line end");
    return std::nullopt;
}

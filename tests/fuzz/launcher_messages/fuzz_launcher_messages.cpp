// libFuzzer target over what a caller hands the launcher: the start message (decoded, and when it
// decodes, encoded again to the same bytes), the command line it carries (split and checked), and
// the same bytes read as an OpenVPN configuration file (read and checked against the allow-list).
// A broken round trip or a checked result outside the allowed forms traps.
#include "launcher/command_line_check.h"
#include "launcher/launcher_protocol.h"
#include "launcher/openvpn_config_check.h"

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A tab separates arguments but may stand inside a quoted one; no other control character passes.
bool hasControl(const QString &text)
{
    for (const QChar c : text)
        if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f)
            return true;
    return false;
}

// The client's quoting of one argument, which the split must undo exactly.
QString quoted(QString argument)
{
    argument.replace(u'\\', QStringLiteral("\\\\"));
    argument.replace(u'"', QStringLiteral("\\\""));
    return u'"' + argument + u'"';
}

void checkCommandLine(const QString &commandLine)
{
    const std::optional<QStringList> split = SplitClientCommandLine(commandLine);
    if (split) {
        QStringList requoted;
        for (const QString &argument : *split) {
            check(!hasControl(argument));
            requoted << quoted(argument);
        }
        const std::optional<QStringList> again = SplitClientCommandLine(requoted.join(u' '));
        check(again && *again == *split);
    }
    const CommandLineCheck result = CheckClientCommandLine(commandLine);
    check(result.result.has_value() == result.refusal.isEmpty());
    if (!result.result)
        return;
    check(split.has_value());
    const CheckedCommandLine &c = *result.result;
    check(!c.configPath.isEmpty() && !c.configPath.startsWith(u'-'));
    check(!c.configPath.split(u'/').contains(QStringLiteral("..")));
    check(!c.otherArguments.contains(QStringLiteral("--config")));
    check(c.managementSocket.toUtf8().size() <= MaxManagementSocketPathBytes);
    check(c.managementStdin == !c.managementSocket.isEmpty());
    for (const QString &argument : c.otherArguments)
        check(!hasControl(argument));
    // Only the options themselves begin with "--", each once.
    QStringList options;
    for (const QString &argument : c.otherArguments)
        if (argument.startsWith(QLatin1String("--")))
            options << argument;
    check(options.removeDuplicates() == 0);
}

void checkConfig(const QByteArray &content)
{
    QString error;
    const auto directives = ReadOpenVpnConfig(content, &error);
    check(directives.has_value() == error.isEmpty());
    const qsizetype lines = content.count('\n') + 1;
    if (directives) {
        int previous = 0;
        for (const OpenVpnDirective &d : *directives) {
            check(!d.words.isEmpty());
            check(d.line >= 1 && d.line >= previous && d.line <= lines);
            previous = d.line;
        }
    }
    const ConfigCheck configCheck = CheckOpenVpnConfig(content);
    if (!directives)
        check(!configCheck.refusal.isEmpty());
    if (!configCheck.refusal.isEmpty())
        check(configCheck.files.isEmpty());
    for (const ConfigFileReference &file : configCheck.files)
        check(file.line >= 1 && file.line <= lines && !file.path.isEmpty());
    for (const QChar c : PrintableBytes(content))
        check(c.unicode() >= 0x20 && c.unicode() < 0x7f);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const std::optional<LauncherProtocol::StartMessage> message = LauncherProtocol::decodeStartMessage(bytes);
    if (message) {
        check(LauncherProtocol::encodeStartMessage(message->workingDirectory, message->commandLine,
                                                   message->stdinText) == bytes);
        const std::optional<qint64> pid = LauncherProtocol::stopMessagePid(*message);
        if (pid) {
            check(*pid > 1);
            // The same message again, unless its number was written with leading zeros.
            check(LauncherProtocol::encodeStopMessage(*pid) == bytes || message->commandLine.at(5) == u'0');
        }
        checkCommandLine(message->commandLine);
    }
    checkCommandLine(QString::fromUtf8(bytes));
    checkConfig(bytes);
    return 0;
}

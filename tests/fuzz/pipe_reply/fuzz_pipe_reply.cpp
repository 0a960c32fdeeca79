// libFuzzer target over the launcher's start reply as the client reads it: the bytes are parsed
// as a reply by both readers (the connector's and the protocol's), and replies built from the
// input are encoded and read back. A reader that disagrees with the lines it was given, a process
// ID that is not positive, or a round trip that changes a number or the failing step traps.
#include "client/vpn/pipe_reply.h"
#include "launcher/launcher_protocol.h"

#include <QStringList>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    // The reply as received.
    const OvpnPipeReply reply = ParseOvpnPipeReply(bytes);
    check(reply.text.size() == bytes.size() / 2);
    const QStringList lines = reply.text.split(u'\n');
    for (int i = 0; i < 3; ++i)
        check(reply.lines[i] == lines.value(i));
    check(reply.errorNumber.isEmpty() == (ReadPipeNumber(reply.lines[0]) == 0));
    if (!reply.errorNumber.isEmpty())
        check(reply.pid.isEmpty() && reply.errorMessage == reply.lines[1]);
    if (!reply.pid.isEmpty())
        check(reply.pid.toLongLong() > 0);

    const LauncherProtocol::Reply parsed = LauncherProtocol::parseReply(bytes);
    check(!parsed.lines.isEmpty());
    check(parsed.lines.join(u'\n').size() <= LauncherProtocol::MaxReplyBytes / 2);
    if (bytes.size() <= LauncherProtocol::MaxReplyBytes) {
        check(parsed.lines == lines);
        check((parsed.errorNumber == 0) == reply.errorNumber.isEmpty());
    }

    // Replies the launcher builds from the input's fields are read back unchanged.
    if (size < 12)
        return 0;
    const qint64 pid = qint64(qFromLittleEndian<quint64>(data) & 0x7fffffffffffffffULL);
    const quint32 errorNumber = qFromLittleEndian<quint32>(data + 8);
    const QString rest = QString::fromUtf8(bytes.mid(12));
    const qsizetype cut = rest.indexOf(u'|');
    const QString step = cut < 0 ? rest : rest.left(cut);
    const QString message = cut < 0 ? QString() : rest.mid(cut + 1);

    const OvpnPipeReply success = ParseOvpnPipeReply(LauncherProtocol::encodeSuccessReply(pid, message));
    check(success.errorNumber.isEmpty());
    check(success.pid == (pid > 0 ? QString::number(pid) : QString()));
    check(LauncherProtocol::parseReply(LauncherProtocol::encodeSuccessReply(pid, message)).pid == pid ||
          LauncherProtocol::encodeSuccessReply(pid, message).size() > LauncherProtocol::MaxReplyBytes);

    const QByteArray encodedError = LauncherProtocol::encodeErrorReply(errorNumber, step, message);
    check(encodedError.size() <= LauncherProtocol::MaxReplyBytes);
    const OvpnPipeReply failure = ParseOvpnPipeReply(encodedError);
    const quint32 shown = errorNumber ? errorNumber : 1u;
    // The number is written in hexadecimal with eight digits at least, so it is never truncated.
    check(failure.errorNumber == QString::number(shown));
    check(failure.pid.isEmpty());
    QString cleanStep = step;
    cleanStep.replace(u'\n', u' ');
    const qsizetype stepEnd = 11 + cleanStep.size(); // "0x" + 8 digits + LF, then the step
    if (2 * stepEnd <= encodedError.size())
        check(failure.errorMessage == cleanStep);
    else
        check(cleanStep.startsWith(failure.errorMessage));
    const LauncherProtocol::Reply parsedFailure = LauncherProtocol::parseReply(encodedError);
    check(parsedFailure.errorNumber == shown && parsedFailure.errorMessage == failure.errorMessage);
    return 0;
}

// libFuzzer target over what the OpenVPN management interface sends the client: the bytes are cut
// into lines by the line framer (in blocks chosen by the input) and every line is classified in
// a state chosen by the input. A line longer than the framer's limit, a state or error outside
// their ranges, or an effect that contradicts itself traps.
#include "client/vpn/line_framer.h"
#include "client/vpn/management_lines.h"

#include <cstddef>
#include <cstdint>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void classify(const QString &line, quint8 control)
{
    MgmLineContext context;
    context.state = Tovpn_status((control >> 4) % (int(top_HTTPPROXY_RECONNECTING) + 1));
    context.userConnectInProgress = control & 1;
    context.orvaneConnected = control & 2;
    context.httpAuthRequestNeeded = control & 4;
    const MgmLineEffect e = ClassifyMgmLine(line, context);
    check(e.state >= top_NIL && e.state <= top_HTTPPROXY_RECONNECTING);
    check(e.error >= teop_NONE && e.error <= teop_TLS_FAILURE);
    check(e.setsError == (e.error != teop_NONE));
    check(!(e.isStateMessage && e.isCommandResponse));
    check(!e.interrupt || e.setsError);
    // Proxy credentials once asked for stay asked for until the connector clears them.
    check(!context.httpAuthRequestNeeded || e.httpAuthRequestNeeded);
    // A line without any of the interface's markers leaves everything as it was.
    if (!line.contains(u'>') && !line.contains(QLatin1String("ERROR")) &&
        !line.contains(QLatin1String("SUCCESS"))) {
        check(e.state == context.state && !e.setsError && !e.interrupt && !e.isStateMessage &&
              !e.isCommandResponse);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const quint8 control = data[0];
    const qsizetype block = data[1] * 13 + 1;
    const QByteArray stream(reinterpret_cast<const char *>(data) + 2, qsizetype(size) - 2);

    LineFramer framer;
    if (control & 8)
        framer.setPrompts({QByteArrayLiteral("ENTER PASSWORD:")});
    qsizetype lineCount = 0;
    for (qsizetype at = 0; at < stream.size(); at += block) {
        const QList<QString> lines = framer.feed(stream.mid(at, block));
        for (const QString &line : lines) {
            // A line is at most the limit in bytes; the tab expansion can widen it eightfold.
            check(line.size() <= 8 * LineFramer::LineLimit);
            check(!line.endsWith(u'\r') && !line.endsWith(u'\n'));
            check(!line.contains(u'\b') && !line.contains(u'\t'));
            classify(line, control);
            ++lineCount;
        }
        check(framer.pending().size() <= LineFramer::LineLimit);
    }
    // Every line takes at least its two-byte end (or a prompt, or the limit) from the stream.
    check(2 * lineCount <= stream.size());
    // The classifier also takes text the framer never produces: the whole stream at once.
    classify(QString::fromUtf8(stream), control);
    return 0;
}

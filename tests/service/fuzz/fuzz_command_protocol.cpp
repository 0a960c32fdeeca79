// libFuzzer target over the command protocol as the service runs it: bytes are framed into
// lines (in chunks chosen by the input), every line goes through the interpreter, and the route
// check runs on the raw input too. Invariants that a reply or a route argument list must hold
// trap when broken.
#include "../fake_command_context.h"
#include "service/http_guard.h"
#include "service/line_reader.h"
#include "service/link_dns_command.h"
#include "service/route_validation.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace {
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void checkRouteLine(const QString &line)
{
    const tRouteValidation v = ValidateRouteLine(line);
    if (!v.ok) {
        check(!v.logLines.isEmpty());
        const QString &last = v.logLines.last();
        check(last.startsWith(QStringLiteral("[StartRouteCMD], invalid cmd (")) && last.endsWith(u')'));
        // The line is quoted as received unless it holds something that is escaped in the log.
        const bool plain = std::all_of(line.begin(), line.end(), [](QChar c) {
            return c.unicode() >= 0x20 && !(c.unicode() >= 0x7f && c.unicode() <= 0x9f) && c != u'\\' &&
                   c.unicode() != 0x2028 && c.unicode() != 0x2029;
        });
        if (plain)
            check(last == QStringLiteral("[StartRouteCMD], invalid cmd (") + line + u')');
        for (const QString &logged : v.logLines)
            check(!logged.contains(u'\n') && !logged.contains(u'\r'));
        check(IpRouteArguments(v).isEmpty());
        return;
    }
    check(v.logLines.isEmpty());
    check(v.elements.size() == 6);
    check(v.prefixLength >= 0 && v.prefixLength <= 32);
    const QStringList args = IpRouteArguments(v);
    check(args.size() == 5);
    check(args.at(0) == QLatin1String("route"));
    check(args.at(1) == QLatin1String("add") || args.at(1) == QLatin1String("del"));
    check(args.at(3) == QLatin1String("via"));
    // No argument can carry a blank, an option or anything but the checked address text.
    for (const QString &a : args)
        check(!a.isEmpty() && !a.contains(u' '));
    check(CheckIPValid(v.elements.at(2)) && CheckIPValid(v.elements.at(4)) && CheckIPValid(v.elements.at(5)));
    check(args.at(2) == v.elements.at(2) + u'/' + QString::number(v.prefixLength));
}

// A linkdns_set argument text either is refused with a reason, or gives a request whose every
// part is what the checks promise: nothing else reaches resolved.
void checkLinkDnsArgs(const QString &args)
{
    QString why;
    const auto r = ParseLinkDnsSet(args, &why);
    if (!r) {
        check(!why.isEmpty() && !why.contains(u'\n') && !why.contains(u'\r'));
        return;
    }
    check(IsLinkDnsDeviceName(r->device));
    check(!r->servers.isEmpty() && r->servers.size() <= MaxLinkDnsServers);
    check(r->serverTexts.size() == r->servers.size());
    for (const tLinkDnsServer &s : r->servers) {
        check((s.family == AF_INET && s.address.size() == 4) ||
              (s.family == AF_INET6 && s.address.size() == 16));
        check(s.address.count('\0') != s.address.size());
    }
    check(r->domains.size() <= MaxLinkDnsDomains);
    for (const QString &d : r->domains) {
        check(!d.isEmpty() && d.size() <= 253 && !d.startsWith(u'.') && !d.endsWith(u'.'));
        for (const QChar c : d)
            check((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                  c == u'-' || c == u'.');
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const quint8 control = data[0];

    FakeCommandContext ctx;
    ctx.l2.monitor = control & 1;
    ctx.l2.live = control & 2;
    ctx.l2.stopLeavesRunning = control & 4;
    ctx.l2.startResult = (control & 8) ? 101 : -252;
    ctx.connections = {{QStringLiteral("127.0.0.1"), 50001, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))}};

    const qsizetype chunk = (control >> 4) * 37 + 1;
    const QByteArray stream = input.mid(1);
    LineReader reader;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        QList<QByteArray> lines;
        const LineReader::Status status = reader.feed(stream.mid(at, chunk), lines);
        bool closed = false;
        for (const QByteArray &line : lines) {
            check(line.size() <= 8 * LineReader::LineLimit);
            check(!line.endsWith('\r') && !line.endsWith('\n'));
            check(!line.contains('\b'));
            LooksLikeHttp(line);
            const tDispatchResult r = MsgServerProcessData(line, ctx, TrustedPeer);
            check(ctx.logLines.size() >= 1);
            // Whatever a line holds, it cannot start a line of its own in the log.
            for (const QString &logged : std::as_const(ctx.logLines))
                check(!logged.contains(u'\n') && !logged.contains(u'\r'));
            if (r.closeConnection) {
                check(r.reply.isEmpty());
                closed = true;
                break;
            }
            check(r.reply.endsWith("\r\n"));
            if (line.startsWith("linkdns_set "))
                checkLinkDnsArgs(QString::fromLocal8Bit(line.mid(12)));
            if (!line.startsWith("route"))
                continue;
            checkRouteLine(QString::fromLocal8Bit(line));
        }
        if (closed || status == LineReader::Status::LimitExceeded)
            break;
        check(reader.pendingBytes() <= LineReader::LineLimit + 1);
    }

    checkRouteLine(QString::fromLatin1(stream));
    checkLinkDnsArgs(QString::fromLatin1(stream));
    checkRouteLine(QString::fromUtf8(stream));
    const QString text = QString::fromLatin1(stream.left(64));
    const auto value = DelphiStrToInt(text);
    // Plain decimal digits within the 32-bit range must read as their value.
    const QString digits = text.left(9);
    bool allDigits = !digits.isEmpty();
    qint64 reference = 0;
    for (const QChar c : digits) {
        allDigits = allDigits && c >= u'0' && c <= u'9';
        reference = reference * 10 + (c.unicode() - u'0');
    }
    if (allDigits)
        check(DelphiStrToInt(digits) == std::optional<int>(int(reference)));
    if (value)
        check(*value != -1 || text.contains(u'-') || text.contains(u'$') || text.contains(u'x') ||
              text.contains(u'X'));
    MaskPrefixLength(text);
    return 0;
}

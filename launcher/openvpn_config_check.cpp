// Reading a configuration as openvpn 2.6 does, and the allow-list of its directives.
#include "launcher/openvpn_config_check.h"

#include <QHash>
#include <QSet>

#include <functional>

namespace {

// openvpn reads a line of the file with fgets into 257 bytes (256 for a line of an inline block)
// and treats a line that fills the buffer as an error or as two lines; a line that could be
// either is refused, so every line is read exactly once as written.
constexpr qsizetype MaxLineBytes = 254;
// openvpn keeps at most 16 words of a line and words of at most 255 bytes.
constexpr int MaxWords = 16;
constexpr qsizetype MaxWordBytes = 256;

// isspace() of the C locale (openvpn sets no other), and the end of the line.
bool isSpace(char c)
{
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

QString lineError(int line, const QString &text)
{
    return QStringLiteral("line %1: %2").arg(line).arg(text);
}

// One line split into words as openvpn's parse_line splits it: blanks separate; "#" or ";" where
// a word would begin ends the line; "…" and '…' group; outside '…' a backslash takes the next
// character literally, and only a backslash, a double quote or a blank may follow it.
std::optional<QList<QByteArray>> splitLine(const QByteArray &line, int number, bool *plainFirst,
                                           QString *error)
{
    enum State { Initial, Quoted, Unquoted, SingleQuoted };
    QList<QByteArray> words;
    QByteArray word;
    State state = Initial;
    bool backslash = false;
    *plainFirst = true;
    for (qsizetype i = 0; i <= line.size(); ++i) {
        const char in = i < line.size() ? line.at(i) : '\0';
        char out = 0;
        if (!backslash && in == '\\' && state != SingleQuoted) {
            backslash = true;
            if (words.isEmpty())
                *plainFirst = false;
        } else {
            bool done = false;
            if (state == Initial) {
                if (!isSpace(in)) {
                    if (in == ';' || in == '#')
                        break; // a comment, even after a backslash
                    if (!backslash && in == '"') {
                        state = Quoted;
                    } else if (!backslash && in == '\'') {
                        state = SingleQuoted;
                    } else {
                        out = in;
                        state = Unquoted;
                    }
                    if (state != Unquoted && words.isEmpty())
                        *plainFirst = false;
                }
            } else if (state == Unquoted) {
                if (!backslash && isSpace(in))
                    done = true;
                else
                    out = in;
            } else if (state == Quoted) {
                if (!backslash && in == '"')
                    done = true;
                else
                    out = in;
            } else if (in == '\'') {
                done = true;
            } else {
                out = in;
            }
            if (done) {
                words << word;
                word.clear();
                state = Initial;
            }
            if (backslash && out && !(out == '\\' || out == '"' || isSpace(out))) {
                *error = lineError(number, QStringLiteral("a backslash before \"%1\" is not allowed")
                                               .arg(PrintableBytes(QByteArray(1, out))));
                return std::nullopt;
            }
            backslash = false;
        }
        if (out) {
            if (word.size() >= MaxWordBytes) {
                *error =
                    lineError(number, QStringLiteral("a word is longer than %1 bytes").arg(MaxWordBytes));
                return std::nullopt;
            }
            word += out;
        }
        if (words.size() >= MaxWords)
            break;
    }
    if (state == Quoted || state == SingleQuoted) {
        *error = lineError(number, QStringLiteral("a quote is not closed"));
        return std::nullopt;
    }
    if (state != Initial) {
        *error = lineError(number, QStringLiteral("the line ends inside a word"));
        return std::nullopt;
    }
    return words;
}

// The file's lines with the terminating LF kept, as fgets returns them.
class LineReader
{
public:
    explicit LineReader(const QByteArray &content)
        : m_content(content)
    {
    }
    bool next(QByteArray *line)
    {
        if (m_position >= m_content.size())
            return false;
        const qsizetype end = m_content.indexOf('\n', m_position);
        const qsizetype stop = end < 0 ? m_content.size() : end + 1;
        *line = m_content.mid(m_position, stop - m_position);
        m_position = stop;
        ++m_number;
        return true;
    }
    int number() const { return m_number; }

private:
    const QByteArray &m_content;
    qsizetype m_position = 0;
    int m_number = 0;
};

bool isNumber(const QByteArray &word)
{
    if (word.isEmpty() || word.size() > 10)
        return false;
    for (const char c : word)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isHost(const QByteArray &word)
{
    if (word.isEmpty() || word.size() > 253 || word.startsWith('-'))
        return false;
    for (const char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':'))
            return false;
    return true;
}

// Printable ASCII only: names of ciphers, curves, profiles, certificate subjects.
bool isText(const QByteArray &word)
{
    for (const char c : word)
        if (c < 0x20 || c > 0x7e)
            return false;
    return !word.isEmpty();
}

using ArgumentCheck = std::function<bool(const QList<QByteArray> &)>;

// How a directive may be written: its number of arguments, whether it may be an inline block,
// whether its first argument (when not inline) is a file, and what its arguments may be.
struct DirectiveRule {
    int minArguments = 0;
    int maxArguments = 0;
    bool mayBeInline = false;
    bool namesFile = false;
    ArgumentCheck check;
};

ArgumentCheck oneOf(const QList<QByteArray> &values)
{
    return [values](const QList<QByteArray> &a) { return values.contains(a.value(0)); };
}

ArgumentCheck numbers()
{
    return [](const QList<QByteArray> &a) {
        for (const QByteArray &word : a)
            if (!isNumber(word))
                return false;
        return true;
    };
}

ArgumentCheck texts()
{
    return [](const QList<QByteArray> &a) {
        for (const QByteArray &word : a)
            if (!isText(word))
                return false;
        return true;
    };
}

const QList<QByteArray> Protocols{"udp",  "udp4",       "udp6",        "tcp",        "tcp4",
                                  "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};

// What a client configuration needs and nothing that runs a program, loads code (plugins,
// engines, providers, PKCS#11 modules), reads another configuration, writes a file, changes
// directory, identity or the launcher's watch (daemon), opens another management interface, or
// takes a network device or route of someone else.
const QHash<QByteArray, DirectiveRule> &allowList()
{
    static const QHash<QByteArray, DirectiveRule> rules = [] {
        QHash<QByteArray, DirectiveRule> r;
        const auto flag = [&r](const QByteArray &name) { r.insert(name, {0, 0, false, false, {}}); };
        for (const char *name : {"client",
                                 "tls-client",
                                 "pull",
                                 "nobind",
                                 "persist-key",
                                 "persist-tun",
                                 "auth-nocache",
                                 "route-nopull",
                                 "route-noexec",
                                 "ifconfig-noexec",
                                 "mute-replay-warnings",
                                 "remote-random",
                                 "float",
                                 "disable-dco",
                                 "ping-timer-rem",
                                 "push-peer-info",
                                 "management-hold",
                                 "management-query-passwords",
                                 "management-query-proxy",
                                 "management-query-remote",
                                 "management-forget-disconnect",
                                 "management-signal"})
            flag(name);
        // Only a new device of the kernel's naming: "tap0" could take over another program's
        // persistent device, which CAP_NET_ADMIN would allow.
        r.insert("dev", {1, 1, false, false, oneOf({"tun", "tap"})});
        r.insert("dev-type", {1, 1, false, false, oneOf({"tun", "tap"})});
        r.insert("proto", {1, 1, false, false, oneOf(Protocols)});
        r.insert("remote", {1, 3, false, false, [](const QList<QByteArray> &a) {
                                return isHost(a[0]) && (a.size() < 2 || isNumber(a[1])) &&
                                       (a.size() < 3 || Protocols.contains(a[2]));
                            }});
        for (const char *name :
             {"port", "rport", "connect-retry-max", "connect-timeout", "server-poll-timeout", "ping",
              "ping-restart", "ping-exit", "hand-window", "tran-window", "tls-timeout", "reneg-bytes",
              "reneg-pkts", "verb", "mute", "tun-mtu"})
            r.insert(name, {1, 1, false, false, numbers()});
        for (const char *name : {"connect-retry", "inactive", "reneg-sec"})
            r.insert(name, {1, 2, false, false, numbers()});
        r.insert("keepalive", {2, 2, false, false, numbers()});
        r.insert("explicit-exit-notify", {0, 1, false, false, numbers()});
        r.insert("resolv-retry", {1, 1, false, false, [](const QList<QByteArray> &a) {
                                      return a[0] == "infinite" || isNumber(a[0]);
                                  }});
        r.insert("mssfix", {0, 2, false, false, [](const QList<QByteArray> &a) {
                                return a.isEmpty() ||
                                       (isNumber(a[0]) && (a.size() < 2 || a[1] == "mtu" || a[1] == "fixed"));
                            }});
        r.insert("fragment", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                  return isNumber(a[0]) && (a.size() < 2 || a[1] == "mtu");
                              }});
        r.insert("topology", {1, 1, false, false, oneOf({"net30", "p2p", "subnet"})});
        r.insert("remote-cert-tls", {1, 1, false, false, oneOf({"server", "client"})});
        r.insert("ns-cert-type", {1, 1, false, false, oneOf({"server", "client"})});
        r.insert("verify-x509-name", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                          return isText(a[0]) && (a.size() < 2 || a[1] == "name" ||
                                                                  a[1] == "name-prefix" || a[1] == "subject");
                                      }});
        r.insert("remote-cert-eku", {1, 1, false, false, texts()});
        r.insert("remote-cert-ku", {1, 16, false, false, texts()});
        r.insert("tls-version-min", {1, 2, false, false, [](const QList<QByteArray> &a) {
                                         return isText(a[0]) && (a.size() < 2 || a[1] == "or-highest");
                                     }});
        for (const char *name :
             {"tls-version-max", "tls-cipher", "tls-ciphersuites", "tls-groups", "tls-cert-profile",
              "ecdh-curve", "cipher", "auth", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers"})
            r.insert(name, {1, 1, false, false, texts()});
        r.insert("key-direction", {1, 1, false, false, oneOf({"0", "1"})});
        r.insert("peer-fingerprint", {1, 1, true, false, texts()});
        // Keys and certificates: inline, or a file of the caller's configuration directory.
        for (const char *name : {"ca", "cert", "key", "extra-certs", "pkcs12", "tls-crypt", "crl-verify"})
            r.insert(name, {1, 1, true, true, {}});
        r.insert("tls-auth", {1, 2, true, true, [](const QList<QByteArray> &a) {
                                  return a.size() < 2 || a[1] == "0" || a[1] == "1";
                              }});
        r.insert("tls-crypt-v2", {1, 2, true, true, [](const QList<QByteArray> &a) {
                                      return a.size() < 2 || a[1] == "force-cookie" ||
                                             a[1] == "allow-noncookie";
                                  }});
        // The credentials come over the management interface (or inline), never from a file.
        r.insert("auth-user-pass", {0, 0, true, false, {}});
        r.insert("auth-retry", {1, 1, false, false, oneOf({"none", "nointeract", "interact"})});
        r.insert("static-challenge", {2, 3, false, false, texts()});
        r.insert("comp-lzo", {0, 1, false, false, [](const QList<QByteArray> &a) {
                                  return a.isEmpty() || a[0] == "yes" || a[0] == "no" || a[0] == "adaptive";
                              }});
        r.insert("compress",
                 {0, 1, false, false, [](const QList<QByteArray> &a) {
                      return a.isEmpty() ||
                             QList<QByteArray>{"lzo", "lz4", "lz4-v2", "stub", "stub-v2"}.contains(a[0]);
                  }});
        r.insert("allow-compression", {1, 1, false, false, oneOf({"no", "asym", "yes"})});
        // Programs run only from level 2 on.
        r.insert("script-security", {1, 1, false, false, oneOf({"0", "1"})});
        r.insert("pull-filter", {2, 2, false, false, [](const QList<QByteArray> &a) {
                                     return (a[0] == "accept" || a[0] == "ignore" || a[0] == "reject") &&
                                            isText(a[1]);
                                 }});
        return r;
    }();
    return rules;
}

bool isPlainName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

} // namespace

QString PrintableBytes(const QByteArray &bytes)
{
    QString text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f)
            text += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
        else
            text += QLatin1Char(c);
    }
    return text;
}

std::optional<QList<OpenVpnDirective>> ReadOpenVpnConfig(const QByteArray &content, QString *error)
{
    QList<OpenVpnDirective> directives;
    LineReader reader(content);
    QByteArray line;
    const auto lineIsReadable = [&](const QByteArray &text) {
        if (text.contains('\0')) {
            *error = lineError(reader.number(), QStringLiteral("the line holds a NUL byte"));
            return false;
        }
        if (text.size() - (text.endsWith('\n') ? 1 : 0) > MaxLineBytes) {
            *error = lineError(reader.number(),
                               QStringLiteral("the line is longer than %1 bytes").arg(MaxLineBytes));
            return false;
        }
        return true;
    };
    while (reader.next(&line)) {
        if (!lineIsReadable(line))
            return std::nullopt;
        // A UTF-8 byte-order mark is skipped at the start of the file only.
        const qsizetype offset = reader.number() == 1 && line.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        OpenVpnDirective directive;
        directive.line = reader.number();
        auto words = splitLine(line.mid(offset), directive.line, &directive.plainName, error);
        if (!words)
            return std::nullopt;
        if (words->isEmpty())
            continue;
        QByteArray &first = (*words)[0];
        if (first.size() >= 3 && first.startsWith("--"))
            first.remove(0, 2);
        // A single word "<tag>" opens an inline block; the first line that, after leading blanks,
        // begins with "</tag>" ends it, whatever follows on that line.
        if (words->size() == 1 && first.startsWith('<') && first.endsWith('>') && first.size() >= 2) {
            const QByteArray tag = first.mid(1, first.size() - 2);
            const QByteArray close = "</" + tag + ">";
            QByteArray text;
            bool closed = false;
            while (reader.next(&line)) {
                if (!lineIsReadable(line))
                    return std::nullopt;
                qsizetype start = 0;
                while (start < line.size() && isSpace(line.at(start)) && line.at(start) != '\0')
                    ++start;
                if (line.mid(start).startsWith(close)) {
                    closed = true;
                    break;
                }
                text += line;
            }
            if (!closed) {
                *error = lineError(directive.line,
                                   QStringLiteral("the block <%1> has no end").arg(PrintableBytes(tag)));
                return std::nullopt;
            }
            directive.words = {tag, text};
            directive.inlineBlock = true;
        } else {
            directive.words = *words;
        }
        directives << directive;
    }
    return directives;
}

ConfigCheck CheckOpenVpnConfig(const QByteArray &content)
{
    ConfigCheck check;
    QString error;
    const auto directives = ReadOpenVpnConfig(content, &error);
    if (!directives) {
        check.refusal = error;
        return check;
    }
    for (const OpenVpnDirective &directive : *directives) {
        const QByteArray &name = directive.words.first();
        const QString shown = PrintableBytes(name);
        const auto refuse = [&](const QString &why) {
            check.refusal = lineError(directive.line, why);
            check.files.clear();
            return check;
        };
        // A directive name is written plainly: quotes or escapes there only serve to hide it.
        if (!directive.plainName)
            return refuse(
                QStringLiteral("directive %1 must be written without quotes or backslashes").arg(shown));
        const auto rule = allowList().constFind(name);
        if (!isPlainName(name) || rule == allowList().constEnd())
            return refuse(QStringLiteral("directive %1 is not allowed").arg(shown));
        if (directive.inlineBlock) {
            if (!rule->mayBeInline)
                return refuse(QStringLiteral("directive %1 is not allowed as an inline block").arg(shown));
            continue;
        }
        const QList<QByteArray> arguments = directive.words.mid(1);
        if (arguments.size() < rule->minArguments || arguments.size() > rule->maxArguments ||
            (rule->check && !rule->check(arguments)))
            return refuse(QStringLiteral("directive %1 is not allowed with these arguments: %2")
                              .arg(shown, PrintableBytes(arguments.join(' '))));
        if (rule->namesFile)
            check.files << ConfigFileReference{directive.line, name, arguments.first()};
    }
    return check;
}

// Reading a configuration as openvpn 2.6 does, and its check against the allow-list.
#include "launcher/openvpn_config_check.h"

#include "launcher/openvpn_allow_list.h"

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
// character literally, and only a backslash, a double quote or a blank may follow it. plainWords
// tells for each word whether it was written without quotes or backslashes.
std::optional<QList<QByteArray>> splitLine(const QByteArray &line, int number, QList<bool> *plainWords,
                                           QString *error)
{
    enum State { Initial, Quoted, Unquoted, SingleQuoted };
    QList<QByteArray> words;
    QByteArray word;
    State state = Initial;
    bool backslash = false;
    bool plain = true; // the word being read (or the next one) has no quote or backslash yet
    plainWords->clear();
    for (qsizetype i = 0; i <= line.size(); ++i) {
        const char in = i < line.size() ? line.at(i) : '\0';
        char out = 0;
        if (!backslash && in == '\\' && state != SingleQuoted) {
            backslash = true;
            plain = false;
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
                    if (state != Unquoted)
                        plain = false;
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
                *plainWords << plain;
                plain = true;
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
    // before: the number of the line before the first one (an inline block's own line).
    explicit LineReader(const QByteArray &content, int before = 0)
        : m_content(content)
        , m_number(before)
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

namespace {

// The directives of a text: a file (firstLine 1, a byte-order mark skipped) or the text of an
// inline block that openvpn reads as configuration (a <connection> block: its lines counted on
// from the block's own line, no byte-order mark skipped).
std::optional<QList<OpenVpnDirective>> readConfig(const QByteArray &content, int lineBefore,
                                                  QString *error)
{
    QList<OpenVpnDirective> directives;
    LineReader reader(content, lineBefore);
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
        const bool fileStart = lineBefore == 0 && reader.number() == 1;
        const qsizetype offset = fileStart && line.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        OpenVpnDirective directive;
        directive.line = reader.number();
        auto words = splitLine(line.mid(offset), directive.line, &directive.plainWords, error);
        if (!words)
            return std::nullopt;
        if (words->isEmpty())
            continue;
        directive.plainName = directive.plainWords.value(0, false);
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

// Checks directives against the allow-list; false with check->refusal set at the first one that
// is not allowed.
bool checkDirectives(const QList<OpenVpnDirective> &directives, ConfigCheck *check)
{
    for (const OpenVpnDirective &directive : directives) {
        QList<QByteArray> words = directive.words;
        QList<bool> plain = directive.plainWords;
        const auto refuse = [&](const QString &why) {
            check->refusal = lineError(directive.line, why);
            check->files.clear();
            return false;
        };
        // A directive name is written plainly: quotes or escapes there only serve to hide it.
        const auto mustBePlain = [&](const QByteArray &name) {
            return refuse(QStringLiteral("directive %1 must be written without quotes or backslashes")
                              .arg(PrintableBytes(name)));
        };
        if (!plain.value(0, directive.plainName))
            return mustBePlain(words.first());
        // "setenv opt <directive> …" is that directive to openvpn (one it does not know only
        // warns): it is checked as if written alone.
        if (!directive.inlineBlock && words.size() >= 3 && words.at(0) == "setenv" && words.at(1) == "opt") {
            words = words.mid(2);
            plain = plain.mid(2);
            if (!plain.value(0, false))
                return mustBePlain(words.first());
        }
        const QByteArray &name = words.first();
        const QString shown = PrintableBytes(name);
        const DirectiveRule *rule = IsPlainDirectiveName(name) ? AllowedDirective(name) : nullptr;
        if (!rule)
            return refuse(QStringLiteral("directive %1 is not allowed").arg(shown));
        if (directive.inlineBlock) {
            if (!rule->mayBeInline)
                return refuse(QStringLiteral("directive %1 is not allowed as an inline block").arg(shown));
            if (name != "connection")
                continue;
            // openvpn reads a connection block as configuration of its own. A block inside it could
            // only be a <connection> block, whose end tag would have ended this one.
            QString error;
            const auto inner = readConfig(words.at(1), directive.line, &error);
            if (!inner) {
                check->refusal = error;
                check->files.clear();
                return false;
            }
            if (!checkDirectives(*inner, check))
                return false;
            continue;
        }
        const QList<QByteArray> arguments = words.mid(1);
        if (rule->inlineOnly || arguments.size() < rule->minArguments ||
            arguments.size() > rule->maxArguments || (rule->check && !rule->check(arguments)))
            return refuse(QStringLiteral("directive %1 is not allowed with these arguments: %2")
                              .arg(shown, PrintableBytes(arguments.join(' '))));
        if (rule->namesFile)
            check->files << ConfigFileReference{directive.line, name, arguments.first()};
    }
    return true;
}

} // namespace

std::optional<QList<OpenVpnDirective>> ReadOpenVpnConfig(const QByteArray &content, QString *error)
{
    return readConfig(content, 0, error);
}

ConfigCheck CheckOpenVpnConfig(const QByteArray &content)
{
    ConfigCheck check;
    QString error;
    const auto directives = ReadOpenVpnConfig(content, &error);
    if (!directives)
        check.refusal = error;
    else
        checkDirectives(*directives, &check);
    return check;
}

// Splitting and checking the client's OpenVPN command line against the allow-list.
#include "launcher/command_line_check.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <functional>

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

bool matches(const QString &text, const QRegularExpression &pattern)
{
    return pattern.match(text).hasMatch();
}

bool isPort(const QString &text)
{
    // At most five digits, so toInt cannot overflow. "65536" matches the pattern and is refused by
    // the range.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    return matches(text, digits) && text.toInt() >= 1 && text.toInt() <= 65535;
}

// At most 253 characters, one from the first class and up to 252 from the second, which adds "-".
// Only the characters are tested, not whether the host exists.
bool isHost(const QString &text)
{
    // Names and IPv4/IPv6 addresses; never a leading "-", which openvpn would read as an option.
    static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9_.:][A-Za-z0-9_.:-]{0,252}$"));
    return matches(text, host);
}

bool isCipherList(const QString &text)
{
    static const QRegularExpression list(QStringLiteral("^[A-Za-z0-9:@=+!_.-]{1,512}$"));
    // The pattern allows "-" anywhere because cipher names contain it, so a leading one needs its
    // own test.
    return matches(text, list) && !text.startsWith(u'-');
}

// Does not look for "..": rules that forbid it call hasDotDot as well, and --log-append does not.
bool isPlainPath(const QString &text)
{
    if (text.isEmpty() || text.size() > 4096 || text.startsWith(u'-'))
        return false;
    // Backslashes are the Windows separators; the Linux form writes "/" only.
    return !text.contains(u'\\');
}

bool hasDotDot(const QString &path)
{
    return path.split(u'/').contains(QStringLiteral(".."));
}

// Stricter than the splitter, which lets a tab through inside quotes; here it is refused. The
// length is counted in UTF-8 bytes, not in characters.
bool isManagementSocketPath(const QString &text)
{
    // sun_path holds 108 bytes with the terminating NUL.
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return text.startsWith(u'/') && !hasDotDot(text) && isPlainPath(text) &&
           text.toUtf8().size() <= MaxManagementSocketPathBytes;
}

// check is called only with exactly argumentCount values, so the functions in the table index
// their list without testing its size.
struct OptionRule {
    int argumentCount;
    std::function<QString(const QStringList &)> check; // empty: fine, else the refusal
};

// The allow-list, built on the first call and keyed by the name without "--". An option that is
// not here is refused, and one added here is passed on in otherArguments without further code.
const QHash<QString, OptionRule> &rules()
{
    static const QHash<QString, OptionRule> table{
        {QStringLiteral("config"),
         {1,
          [](const QStringList &a) {
              if (!isPlainPath(a[0]))
                  return QStringLiteral("--config needs a file name with \"/\" separators");
              if (hasDotDot(a[0]))
                  return QStringLiteral("--config must not contain \"..\"");
              return QString();
          }}},
        {QStringLiteral("remote"),
         {1,
          [](const QStringList &a) {
              return isHost(a[0]) ? QString() : QStringLiteral("--remote needs a host");
          }}},
        {QStringLiteral("port"),
         {1,
          [](const QStringList &a) {
              return isPort(a[0]) ? QString() : QStringLiteral("--port needs 1 to 65535");
          }}},
        // The server's port alone: the client's form, so that a profile that binds (lport, local,
        // bind) keeps its own local port.
        {QStringLiteral("rport"),
         {1,
          [](const QStringList &a) {
              return isPort(a[0]) ? QString() : QStringLiteral("--rport needs 1 to 65535");
          }}},
        {QStringLiteral("proto"),
         {1,
          [](const QStringList &a) {
              // Compared exactly, so other forms such as "tcp" or "udp4" are refused.
              return a[0] == QLatin1String("udp") || a[0] == QLatin1String("tcp-client")
                         ? QString()
                         : QStringLiteral("--proto must be udp or tcp-client");
          }}},
        {QStringLiteral("http-proxy"),
         {3,
          [](const QStringList &a) {
              // openvpn also takes the name of a credentials file in the third place; requiring
              // the word "auto" keeps a path out of it.
              return isHost(a[0]) && isPort(a[1]) && a[2] == QLatin1String("auto")
                         ? QString()
                         : QStringLiteral("--http-proxy must be HOST PORT auto");
          }}},
        {QStringLiteral("log-append"),
         {1,
          [](const QStringList &a) {
              // A ".." may pass here; CheckLogPath folds it away and judges the real directory.
              return isPlainPath(a[0])
                         ? QString()
                         : QStringLiteral("--log-append needs a file name with \"/\" separators");
          }}},
        {QStringLiteral("tls-cipher"),
         {1,
          [](const QStringList &a) {
              return isCipherList(a[0]) ? QString() : QStringLiteral("--tls-cipher needs a cipher list");
          }}},
        // Up and down reported on the management interface with the tunnel's environment (its
        // device and dhcp-options), which the client reads instead of running a script.
        {QStringLiteral("management-up-down"), {0, [](const QStringList &) { return QString(); }}},
        {QStringLiteral("management"),
         {3,
          [](const QStringList &a) {
              // A Unix socket only: a TCP port on 127.0.0.1 can be taken first by another local
              // user, who would then receive the password. The password comes from the
              // launcher's terminal.
              return isManagementSocketPath(a[0]) && a[1] == QLatin1String("unix") &&
                             a[2] == QLatin1String("stdin")
                         ? QString()
                         : QStringLiteral("--management must be PATH unix stdin (PATH absolute, without "
                                          "\"..\", at most %1 bytes)")
                               .arg(MaxManagementSocketPathBytes);
          }}},
    };
    return table;
}

} // namespace

// Walks the text once with two flags: quoted inside quotation marks, inArgument once an argument
// has begun. Quotes group but do not separate, so a"b c"d is the one argument "ab cd". An empty or
// blank line gives an empty list, which differs from the nothing returned for a malformed one.
std::optional<QStringList> SplitClientCommandLine(const QString &commandLine)
{
    QStringList arguments;
    QString current;
    bool inArgument = false;
    bool quoted = false;
    for (qsizetype i = 0; i < commandLine.size(); ++i) {
        const QChar c = commandLine.at(i);
        // Applies inside quotes too, so no argument can hold a line break. A tab is exempt: it
        // separates arguments outside quotes and is kept within them.
        if (c.unicode() < 0x20 && c != u'\t')
            return std::nullopt;
        if (c.unicode() == 0x7f)
            return std::nullopt;
        if (quoted) {
            if (c == u'"') {
                quoted = false;
            } else if (c == u'\\' && i + 1 < commandLine.size() &&
                       (commandLine.at(i + 1) == u'\\' || commandLine.at(i + 1) == u'"')) {
                current += commandLine.at(++i);
            } else {
                current += c;
            }
        } else if (isBlank(c)) {
            if (inArgument)
                arguments << current;
            current.clear();
            inArgument = false;
        } else if (c == u'"') {
            // inArgument is set at the quote and not at the first character, so that "" yields an
            // empty argument instead of vanishing.
            quoted = true;
            inArgument = true;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inArgument)
        arguments << current;
    return arguments;
}

// Takes the tokens from left to right, each option with the number of values its rule states, and
// stops at the first refusal. result is set only at the end, so a refused command line has no
// partly filled result.
CommandLineCheck CheckClientCommandLine(const QString &commandLine)
{
    CommandLineCheck check;
    const auto arguments = SplitClientCommandLine(commandLine);
    if (!arguments) {
        check.refusal = QStringLiteral("the command line has an open quote or a control character");
        return check;
    }
    CheckedCommandLine result;
    QSet<QString> seen;
    qsizetype i = 0;
    while (i < arguments->size()) {
        const QString &token = arguments->at(i);
        // The bare "--" is refused by its length, and a value beyond an option's count ends up
        // here as well, since it stands where an option is expected.
        if (!token.startsWith(QLatin1String("--")) || token.size() < 3) {
            check.refusal = QStringLiteral("\"%1\" is not an option").arg(token);
            return check;
        }
        const QString name = token.mid(2);
        const auto rule = rules().constFind(name);
        if (rule == rules().constEnd()) {
            check.refusal = QStringLiteral("option %1 is not allowed").arg(token);
            return check;
        }
        // Without this a second --config would replace the first in configPath, and the other
        // options would reach otherArguments twice.
        if (seen.contains(name)) {
            check.refusal = QStringLiteral("option %1 is given twice").arg(token);
            return check;
        }
        seen.insert(name);
        const QStringList values = arguments->mid(i + 1, rule->argumentCount);
        // mid returns fewer values near the end of the list: "--http-proxy proxy 8080" at the end
        // gives two of three and is refused.
        bool complete = values.size() == rule->argumentCount;
        // openvpn ends an option's values at the next "--" word: such a value would be a new
        // option that this check never saw.
        for (const QString &value : values)
            complete = complete && !value.startsWith(QLatin1String("--"));
        if (!complete) {
            check.refusal = QStringLiteral("option %1 needs %2 value(s)").arg(token).arg(rule->argumentCount);
            return check;
        }
        const QString refusal = rule->check(values);
        if (!refusal.isEmpty()) {
            check.refusal = refusal;
            return check;
        }
        // The configuration path is returned only in configPath. The log file and the socket are
        // also kept in otherArguments as the client wrote them, so a resolved path has to be put
        // in there separately.
        if (name == QLatin1String("config")) {
            result.configPath = values[0];
        } else {
            if (name == QLatin1String("log-append"))
                result.logAppendPath = values[0];
            if (name == QLatin1String("management")) {
                result.managementStdin = true;
                result.managementSocket = values[0];
            }
            result.otherArguments << token << values;
        }
        // Steps over the option and its values: 4 for --http-proxy, 1 for --management-up-down.
        i += 1 + rule->argumentCount;
    }
    // An empty --config value was already refused by its rule, so an empty path here means the
    // option was not given. An empty command line ends here too.
    if (result.configPath.isEmpty()) {
        check.refusal = QStringLiteral("--config is missing");
        return check;
    }
    check.result = result;
    return check;
}

// The information window's texts.
#include "client/settings/info_texts.h"

#include "client/core/parameters.h"
#include "common/os_info.h"

#include <QFile>

QStringList BuiltInContactLines()
{
    return {QStringLiteral("Brakstad"), QStringLiteral("Remote maintenance support"),
            QStringLiteral("E-Mail: ") + DefaultManufacturerSupport,
            QStringLiteral("Web: ") + DefaultManufacturerWEB,
            QStringLiteral("Please add the support information archive to your request.")};
}

// Falls back to the built-in lines only when the file cannot be opened. An empty file opens,
// splits into one empty line that is then removed, and so gives an empty list.
QStringList ContactLines(const QString &programDirectory)
{
    QFile file(programDirectory + QStringLiteral("/man_addr.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return BuiltInContactLines();
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (QString &line : lines) {
        // Files with Windows line ends work too: "A\r\nB\r\n" splits into "A\r", "B\r" and "", and
        // ends up as "A" and "B".
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    // A final line end does not start another line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QString InstallationModeText(const QString &installedMode)
{
    // The comparison is case-sensitive, so "All" or an empty mode reads "Only me".
    return installedMode == QStringLiteral("all") ? QStringLiteral("All users") : QStringLiteral("Only me");
}

InfoTexts MakeInfoTexts(const tGlobal &global, const QString &programName, const QString &versionText,
                        const QString &programDirectory, const QString &chromiumVersion,
                        const QString &engineVersion)
{
    InfoTexts t;
    t.contact = ContactLines(programDirectory);
    t.color = global.ApplicationColor;
    t.version = programName + QStringLiteral(", ") + versionText;
    t.os = TOSInfo::LinuxDistribution();
    // Starts with a blank because it is meant to follow the distribution's name directly.
    t.osDetail = QStringLiteral(" (Linux ") + TOSInfo::LinuxKernel() + QLatin1Char(' ') +
                 TOSInfo::LinuxMachine() + QLatin1Char(')');
    // The separator is a single backslash, escaped in the source.
    t.chrome = chromiumVersion + QLatin1Char('\\') + engineVersion;
    t.installationMode = InstallationModeText(global.InstalledMode);
    return t;
}

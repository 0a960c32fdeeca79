// The texts of the information window: version, operating system, browser engine, installation
// mode and the maker's contact lines.
#pragma once

#include "client/core/settings_types.h"

#include <QStringList>

struct InfoTexts {
    QString version;          // ProgramName + ", " + VersionText
    QString os;               // the distribution
    QString osDetail;         // " (Linux <kernel> <machine>)"
    QString chrome;           // Chromium version + "\" + the engine library's version
    QString installationMode; // "All users" or "Only me"
    QStringList contact;
    int color = 255; // the top bar, a colour value with red in the low byte
};

// The maker's built-in contact lines.
QStringList BuiltInContactLines();
// The lines of man_addr.txt in programDirectory when that file exists, else the built-in ones.
QStringList ContactLines(const QString &programDirectory);
// "All users" only for the mode "all", exactly so.
QString InstallationModeText(const QString &installedMode);

InfoTexts MakeInfoTexts(const tGlobal &global, const QString &programName, const QString &versionText,
                        const QString &programDirectory, const QString &chromiumVersion,
                        const QString &engineVersion);

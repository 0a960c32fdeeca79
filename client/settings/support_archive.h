// The support archive: one ZIP (Deflate) of the client log, OpenVPN's log and the service's log,
// and the menu command that asks where to put it.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

struct SupportSource {
    QString entryName; // the name in the archive, without folders
    QString path;
};

// The service's log directory: $VELMORA_SERVICE_LOG_DIR, else the installed service's
// /var/log/velmora when its log is there, else the program directory.
QString ServiceLogDirectory();

// The files collected, in their order: programName + ".log" from the technician's own state folder
// (PrivateUserDirectory(UserFolder::State)), openvpn.log from its "ovpn/log" folder,
// vpnservicelog.txt from the service's log directory.
QList<SupportSource> SupportSources(const QString &stateDirectory, const QString &programName,
                                    const QString &serviceLogDirectory);

struct SupportArchiveResult {
    bool written = false; // the archive exists at the path (possibly without entries)
    QStringList entries;  // the entries added, in order
    QString error;        // what failed, empty when nothing did
};

// Writes a new archive at zipPath, replacing a file there, with every source that exists. Each
// source is opened once and read from that handle, so a log its owner writes or rotates meanwhile
// gives a consistent copy; nothing is ever written beside the archive except libzip's own
// temporary file, which it renames onto zipPath.
SupportArchiveResult WriteSupportArchive(const QString &zipPath, const QList<SupportSource> &sources);

// What the "Create Supportinformation" command asks of the windows.
struct SupportInformationDialogs {
    std::function<QString(const QString &proposedName)> chooseFile; // empty: cancelled
    std::function<bool(const QString &question)> askYesNo;
    std::function<void(const QString &folder)> openFolder;
    std::function<void(const QString &error)> reportError;
};

QString SupportArchiveName(const QString &programName);
// The whole command: file choice (proposed in the home folder), the overwrite question, the archive, and the question whether
// to open its folder. Returns the archive's result (written false when the user stopped it).
SupportArchiveResult CreateSupportinformation(const QList<SupportSource> &sources, const QString &programName,
                                              const SupportInformationDialogs &dialogs);

// Program, data and special folders on Linux.
#pragma once

#include <QString>

// The directory of the running executable, no trailing separator. It holds application.inc,
// application.ini, images/ and localsites/.
QString ProgramDirectory();

enum class SpecialFolder {
    CommonAppData, // all users: /var/lib (VELMORA_COMMON_APPDATA overrides)
    AppData,       // this user: $XDG_DATA_HOME, else ~/.local/share
};
QString GetSpecialFolder(SpecialFolder folder);

// The per-user runtime directory for lock files and sockets: $XDG_RUNTIME_DIR, else /tmp/velmora-<uid>.
QString RuntimeDirectory();

// Turns a Windows-style path ("\Brakstad\Velmora") into a Linux relative path ("Brakstad/Velmora").
QString WindowsPathToRelative(const QString &windowsPath);

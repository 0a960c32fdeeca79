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
// The /tmp directory is made with mode 0700; when that name is taken by something that is not this
// user's private directory, a fresh private /tmp/velmora-<uid>-XXXXXX is used instead (empty on failure).
QString RuntimeDirectory();
// The private directory "velmora-<uid>" below a shared parent, as RuntimeDirectory makes it in /tmp.
QString PrivateRuntimeDirectory(const QString &parent);

// Turns a Windows-style path ("\Brakstad\Velmora") into a Linux relative path ("Brakstad/Velmora").
// Doubled separators collapse; "." and ".." components are dropped so the result stays below its base.
QString WindowsPathToRelative(const QString &windowsPath);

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

// A technician's own folders, never shared with another account: "velmora" below $XDG_STATE_HOME
// (else ~/.local/state) for his client log and OpenVPN's log, below $XDG_CACHE_HOME (else
// ~/.cache) for downloads and the viewing copies of certificates. The folder is made with its
// parents and mode 0700; an existing one counts only when it is a real directory of this user
// (no symbolic link), and is closed to others if it was not. Empty when that cannot be had.
enum class UserFolder { State, Cache };
QString PrivateUserDirectory(UserFolder folder);
// A sub-folder of PrivateUserDirectory (e.g. "ovpn/log", "updates"), made with mode 0700 on the
// same terms. Empty when it cannot be had.
QString PrivateUserDirectory(UserFolder folder, const QString &subFolder);

// Makes the folder `path` (with its missing parents) below the data directory. Below a folder that
// is shared with a group (set-group-id and writable by the group, as the data directory of an
// installation for all users is) each new folder gets mode 3770: the group's, and sticky, so that
// no member can rename or replace another's entries; elsewhere 0700. True when `path` is then a
// real directory (no symbolic link).
bool MakeDataFolder(const QString &path);

// Turns a Windows-style path ("\Brakstad\Velmora") into a Linux relative path ("Brakstad/Velmora").
// Doubled separators collapse; "." and ".." components are dropped so the result stays below its base.
QString WindowsPathToRelative(const QString &windowsPath);

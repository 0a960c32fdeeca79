// The settings file on disk: opened without following links, checked before use, read under a
// shared lock and rewritten under an exclusive one. In an installation for all users the file
// lies in a set-group-id, sticky folder of the group (mode 0660 there); otherwise it is private
// to its user (0600).
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Whether the folder holding `path` is shared with a group: set-group-id and writable by its
// group, as the data folder of an installation for all users is.
bool IsSharedSettingsFolder(const QString &path);

struct SettingsFileRead {
    enum State { Missing, Read, Refused } state = Missing;
    QByteArray bytes;
    QString why; // Refused: what was wrong with the file
};
// A regular file of this user, of root or (in a shared folder) of the folder's group, with one
// name and not writable by others, is read whole; anything else (a link, a FIFO, a file of a
// stranger) is refused unread. The owner of a file whose mode does not fit the folder fixes it.
SettingsFileRead ReadSettingsFile(const QString &path);

// Re-reads the file under an exclusive lock, hands its bytes (empty for a new file) to `change`
// and writes what that returns. A file of this user is replaced whole through a temporary file
// and a rename; another member's file (a sticky folder refuses to rename over it) is rewritten in
// place, new bytes first and the length last, under the lock every reader and writer takes.
// False (with why) when the file is refused or cannot be written.
bool UpdateSettingsFile(const QString &path, const std::function<QByteArray(const QByteArray &)> &change,
                        QString *why = nullptr);

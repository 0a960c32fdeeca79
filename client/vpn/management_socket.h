// Where OpenVPN's management interface listens: a Unix-domain socket in the client's private
// runtime directory, so that no other local user can connect to it or listen there first.
#pragma once

#include <QString>

// The client's private runtime directory: the user's runtime directory + "/velmora"; empty
// when the user has none.
QString ClientRuntimeDirectory();

// The management socket in `directory`.
QString ManagementSocketPath(const QString &directory);

// Makes `directory` with mode 0700 when it is missing (its parent must exist) and checks that it
// is a real directory (no symbolic link) of this user that no one else may enter, and that the
// socket path in it fits a socket address and the OpenVPN command line. Empty when usable, else
// the reason in words for the user.
QString PrepareManagementDirectory(const QString &directory);

// Removes a socket of this user left at `path` by an OpenVPN that did not end cleanly, so that
// the client's connect cannot reach an old OpenVPN before the new one has bound its socket.
// Anything else at that path is left alone.
void RemoveStaleManagementSocket(const QString &path);

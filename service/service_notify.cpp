// Implementation of service_notify.h: the sd_notify datagram, without linking libsystemd.
#include "service/service_notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Sends the state as a single datagram. A missing or unusable NOTIFY_SOCKET and a failed send all
// give false.
bool NotifyServiceManager(const char *state)
{
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (!path || (path[0] != '/' && path[0] != '@'))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    // Equality is refused too, which leaves at least one zero byte behind the path.
    if (length >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0'; // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // An abstract name includes every byte counted here, so padding must stay out:
    // "/run/systemd/notify" gives 2 + 19 = 21.
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&address), size);
    ::close(fd);
    return sent >= 0;
}

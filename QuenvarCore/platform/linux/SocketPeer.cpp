#include "QuenvarCore/platform/SocketPeer.h"

#include "QuenvarCore/platform/Pidfd.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

// Linux 6.5 has it; Debian 12's glibc 2.36 headers do not.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace quenvar {

std::optional<PeerCredentials> readPeerCredentials(int socket) noexcept {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
}

UniqueFd openPeerPidfd(int socket) noexcept {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd) {
        return UniqueFd(pidfd);
    }
    if (errno != ENOPROTOOPT) {
        return {};
    }
    // A kernel older than 6.5: the pid is pinned only from now on, so a peer that exited after connecting and whose
    // id was reused in between is not told apart. The process checks that follow still see one process throughout.
    const std::optional<PeerCredentials> credentials = readPeerCredentials(socket);
    if (!credentials || credentials->pid <= 0) {
        return {};
    }
    return UniqueFd(openPidfd(credentials->pid));
}

bool isPidfdAlive(int pidfd) noexcept {
    pollfd watched{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A pidfd becomes readable when its process exits.
    return ready == 0;
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <optional>
#include <sys/types.h>

namespace quenvar {

// The credentials the kernel recorded for the peer of a connected Unix socket when it connected.
struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    // 0 when the peer lives in a process-id namespace this process cannot see.
    pid_t pid = 0;
};

// SO_PEERCRED; none when the kernel does not tell.
std::optional<PeerCredentials> readPeerCredentials(int socket) noexcept;

// A pidfd for the process that connected the socket (SO_PEERPIDFD), so that a later check of that process cannot
// land on another one that reused its id. Invalid when none can be had.
UniqueFd openPeerPidfd(int socket) noexcept;

// True while the process of `pidfd` has not exited.
bool isPidfdAlive(int pidfd) noexcept;

// True while the process of `pidfd` has not exited and is the one this process sees as `pid`.
bool isPidfdAliveAs(int pidfd, pid_t pid) noexcept;

// The inode of the socket at the other end of the connected Unix socket `socket`, as sock_diag reports it; 0 when the
// other end is closed, none when it cannot be told.
std::optional<ino_t> unixPeerInode(int socket) noexcept;

} // namespace quenvar

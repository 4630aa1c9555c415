#pragma once

#include <string_view>

namespace quenvar {

// Writes every byte to the descriptor: a write interrupted by a signal is repeated and a short one continued from
// where it stopped. Returns 0, or the errno of the write that failed (EIO for one that wrote nothing); how much was
// written before a failure is unknown to the caller.
int writeAll(int fd, std::string_view bytes) noexcept;

// The same over a socket with send(MSG_NOSIGNAL): a peer that has gone gives EPIPE, never SIGPIPE.
int sendAll(int socket, std::string_view bytes) noexcept;

} // namespace quenvar

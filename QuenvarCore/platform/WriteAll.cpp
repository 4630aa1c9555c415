/*
 * Repeats a write call on the unwritten rest until nothing is left or a call fails; the two public
 * functions differ only in the call they pass in. Empty input succeeds without any call.
 */
#include "QuenvarCore/platform/WriteAll.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace quenvar {
namespace {

template <typename Write>
int writeEvery(std::string_view bytes, Write write) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = write(bytes);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            // Without this, a call that keeps accepting nothing would loop forever.
            return EIO;
        }
        // After 3 of 10 bytes are written, the next call gets the last 7.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

} // namespace

int writeAll(int fd, std::string_view bytes) noexcept {
    return writeEvery(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

int sendAll(int socket, std::string_view bytes) noexcept {
    return writeEvery(
        bytes, [socket](std::string_view rest) { return ::send(socket, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

} // namespace quenvar

/*
 * Opens a stream connection to the daemon's socket and carries raw bytes over it, noting when it
 * opened and when the last read returned. The constructor connects inside the client namespaces;
 * sending and reading then work on the held descriptor. The text from readToEnd goes to
 * decodeReply, which reports malformed replies as test failures instead of throwing.
 */
#include "tests/support/DaemonConnection.h"

#include "QuenvarCore/platform/WriteAll.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace quenvar::test {

int connectToHelperSocket() {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most size minus one bytes are copied, so the path keeps its
    // terminating zero.
    std::strncpy(address.sun_path, HelperDaemonWorld::socketPath, sizeof address.sun_path - 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Closing the descriptor may change errno, and callers read errno to learn why the connect
        // failed.
        const int saved = errno;
        socket.reset();
        errno = saved;
        return -1;
    }
    return socket.release();
}

DaemonConnection::DaemonConnection(const HelperDaemonWorld& daemon) {
    int error = 0;
    daemon.inClient([&] {
        socket_ = UniqueFd(connectToHelperSocket());
        if (!socket_) {
            // Copied inside the callback, before later calls can overwrite errno.
            error = errno;
        }
    });
    if (error != 0) {
        throw std::runtime_error(std::string("daemon connection: connect: ") + std::strerror(error));
    }
    opened_ = Clock::now();
    finished_ = opened_;
}

void DaemonConnection::send(const std::string& bytes) {
    if (const int error = sendAll(socket_.get(), bytes); error != 0) {
        throw std::runtime_error(std::string("daemon connection: send: ") + std::strerror(error));
    }
}

// Ends only the sending direction: the daemon sees the end of input while its reply can still be
// read.
void DaemonConnection::shutWrite() {
    ::shutdown(socket_.get(), SHUT_WR);
}

bool DaemonConnection::readable(std::chrono::milliseconds timeout) const {
    pollfd entry{socket_.get(), POLLIN, 0};
    // A close by the daemon also makes poll return 1, so true does not promise that there are
    // bytes to read.
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

std::string DaemonConnection::readToEnd(std::chrono::milliseconds timeout) {
    std::string received;
    const Clock::time_point deadline = Clock::now() + timeout;
    std::array<char, 65536> buffer{};
    for (;;) {
        // The cast rounds down: with 0.4 ms left it gives 0 and the loop ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !readable(left)) {
            break;
        }
        const ssize_t count = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Set before the end-of-stream test, so a close counts as well. After a timeout it keeps
        // the time of the last piece, or the opening time if nothing came.
        finished_ = Clock::now();
        if (count <= 0) {
            break;
        }
        received.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return received;
}

HelperResponse decodeReply(const std::string& raw) {
    const std::size_t end = raw.find('\n');
    if (end == std::string::npos) {
        ADD_FAILURE() << "no reply line: \"" << raw << "\"";
        // ADD_FAILURE does not leave the function, so the caller still needs a record to look at.
        return HelperResponse::failure("(no reply)");
    }
    EXPECT_EQ(end + 1, raw.size()) << "one reply line, then the daemon closes";
    const HelperResponse reply = HelperResponse::decode(std::string_view(raw).substr(0, end + 1));
    EXPECT_EQ(reply.version, "1.0.0-app14");
    EXPECT_EQ(reply.controlBase64, std::nullopt);
    return reply;
}

} // namespace quenvar::test

/*
 * Runs a small TCP server for tests, with one thread that accepts and one thread per connection.
 * The constructor listens before it starts the accepting thread, so a client can connect as soon
 * as the object exists. Each accepted socket is registered under the mutex before its thread
 * starts, and that thread unregisters and closes it at the end. Stopping uses this register to
 * unblock handlers stuck in a read, and an eventfd to wake the accepting thread.
 */
#include "tests/support/LoopbackServer.h"

#include "QuenvarCore/platform/WriteAll.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace quenvar::test {
namespace {

[[noreturn]] void failSystem(const char* step) {
    throw std::system_error(errno, std::generic_category(), std::string("LoopbackServer: ") + step);
}

} // namespace

LoopbackServer::LoopbackServer(Handler handler)
    : LoopbackServer(std::move(handler), "127.0.0.1", 0) {}

LoopbackServer::LoopbackServer(Handler handler, const std::string& address, std::uint16_t port)
    : handler_(std::move(handler)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw std::invalid_argument("LoopbackServer: not a numeric address: " + address);
    }
    // storage.ss_family overlays sin_family and sin6_family, so one call serves both address
    // kinds.
    listener_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        failSystem("socket");
    }
    // Lets a fixed port be bound again while connections of an earlier server on it linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        // close may overwrite errno, and failSystem reports whatever errno holds.
        const int error = errno;
        ::close(listener_);
        errno = error;
        failSystem("bind");
    }
    // getsockname has replaced the requested address with the bound one, so port 0 has become the
    // port the kernel chose.
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    wakeUp_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeUp_ < 0) {
        ::close(listener_);
        failSystem("eventfd");
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
}

// A second call returns at once, which lets the destructor follow an explicit stop. A handler must
// not call this, since its own thread is among those joined.
void LoopbackServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        stopSource_.request_stop();
        for (int socket : openSockets_) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wakeUp_, &one, sizeof one);
    // Once the acceptor has ended, no further connection thread can be added, so the list taken
    // below is complete.
    acceptor_.join();
    std::list<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // Joined without the mutex, because serve() needs it to finish.
    for (std::thread& connection : connections) {
        connection.join();
    }
    ::close(listener_);
    ::close(wakeUp_);
}

void LoopbackServer::acceptLoop() {
    for (;;) {
        pollfd descriptors[2] = {{listener_, POLLIN, 0}, {wakeUp_, POLLIN, 0}};
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (descriptors[1].revents != 0) {
            return;
        }
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // A connection accepted while stop() ran missed its round of shutdowns, so it is dropped
        // here rather than left to a handler that might block forever.
        if (stopping_) {
            ::close(socket);
            return;
        }
        openSockets_.insert(socket);
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

void LoopbackServer::serve(int socket) {
    try {
        handler_(socket, stopSource_.get_token());
    } catch (...) {
        // A connection that fails ends; the test sees it from the client side.
    }
    // Erasing and closing under one lock keeps stop() from shutting down a descriptor number that
    // the kernel has already given to something else.
    std::lock_guard lock(mutex_);
    openSockets_.erase(socket);
    ::close(socket);
}

bool readExactly(int socket, void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::recv(socket, bytes + done, size - done, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the stream: with size 4 and a peer that closes after 3 bytes, the result
        // is false and those 3 bytes stay in the buffer.
        if (count <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool writeAll(int socket, const void* data, std::size_t size) {
    return sendAll(socket, std::string_view(static_cast<const char*>(data), size)) == 0;
}

} // namespace quenvar::test

#include "runtime/LocalProbes.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDNSProof.h"
#include "QuenvarCore/runtime/NativeDesktopDNSProbe.h"
#include "runtime/CoreDocuments.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace quenvar {
namespace {

using Steady = std::chrono::steady_clock;

// The TCP length prefix can announce up to 65535 bytes; this bounds the buffer allocated on the
// peer's word.
constexpr std::size_t longestAnswer = 4096;
constexpr int portOffers = 8;
// The kernel's range for automatic ports is configurable, so an offer can fall below this.
constexpr std::uint16_t lowestBootstrapPort = 1025;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Clamped at 0 because poll takes a negative time-out as no limit: a deadline passed 5 ms ago must
// give 0, not -5.
int millisecondsLeft(Steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for the events until the deadline; false on a time-out, an error or a hang-up without them.
bool waitFor(int socket, short events, Steady::time_point deadline) {
    // A signal restarts the wait with the time that is left, so interruptions do not push the
    // deadline back.
    for (;;) {
        pollfd entry{socket, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && (entry.revents & events) != 0;
    }
}

// A non-blocking TCP socket connected to 127.0.0.1:port by the deadline.
UniqueFd connectedStream(std::uint16_t port, Steady::time_point deadline) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return socket;
    }
    const sockaddr_in address = loopback(port);
    // A connect in progress becomes writable when the attempt ends, whether it succeeded or was
    // refused, so SO_ERROR has to tell which. errno is tested first, before waitFor can overwrite
    // it.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || !waitFor(socket.get(), POLLOUT, deadline) ||
            ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            socket.reset();
        }
    }
    return socket;
}

bool sendAll(int socket, std::string_view bytes, Steady::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would by
        // default end the process. A partial send drops what went out: 25 of 35 bytes sent leaves
        // 10 for the next round.
        const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(socket, POLLOUT, deadline)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

// Loops because a stream may deliver the bytes in pieces. The size is above 0 at each recv, so a
// count of 0 means the peer closed, and the read fails.
bool receiveExactly(int socket, char* data, std::size_t size, Steady::time_point deadline) {
    while (size > 0) {
        const ssize_t count = ::recv(socket, data, size, 0);
        if (count > 0) {
            data += count;
            size -= static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(socket, POLLIN, deadline)) {
                return false;
            }
        } else {
            return false; // closed or broken
        }
    }
    return true;
}

} // namespace

bool loopbackAccepts(std::uint16_t port, std::chrono::milliseconds wait) noexcept {
    return static_cast<bool>(connectedStream(port, Steady::now() + wait));
}

bool loopbackDNSAnswersOverUDP(std::uint16_t port, std::chrono::milliseconds wait, RandomSource& random) noexcept {
    if (port != NativeDesktopDNSProbe::port) {
        return false; // the probe asks the session's resolver port only
    }
    const auto deadline = Steady::now() + wait;
    return NativeDesktopDNSProbe::probe([deadline] { return Steady::now() < deadline; }, random);
}

bool loopbackDNSAnswersOverTCP(std::uint16_t port, std::chrono::milliseconds wait, RandomSource& random) noexcept {
    try {
        const auto deadline = Steady::now() + wait;
        const std::optional<std::string> query =
            NativeDNSProof::query(NativeDesktopDNSProbe::host, NativeDNSProof::randomQueryId(random));
        if (!query) {
            return false;
        }
        const UniqueFd socket = connectedStream(port, deadline);
        std::string message;
        // DNS over TCP sends the length high byte first: a 300-byte query gets 0x01, 0x2C.
        message += static_cast<char>(query->size() >> 8);
        message += static_cast<char>(query->size() & 0xFF);
        message += *query;
        if (!socket || !sendAll(socket.get(), message, deadline)) {
            return false;
        }
        char head[2];
        if (!receiveExactly(socket.get(), head, sizeof head, deadline)) {
            return false;
        }
        // The bytes go through unsigned char because a signed char of 0x80 or more would extend
        // its sign into the length. 0x01 and 0x2C give 256 + 44 = 300.
        const std::size_t length =
            static_cast<std::size_t>(static_cast<unsigned char>(head[0])) << 8 | static_cast<unsigned char>(head[1]);
        if (length == 0 || length > longestAnswer) {
            return false;
        }
        std::string answer(length, '\0');
        return receiveExactly(socket.get(), answer.data(), length, deadline) &&
               NativeDNSProof::checkAnswer(answer, *query);
    } catch (...) {
        return false; // the random source failed
    }
}

std::uint16_t chooseBootstrapPort() {
    std::vector<UniqueFd> refused;
    for (int offer = 0; offer < portOffers; ++offer) {
        UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // A socket error ends the search at once and is reported by the same throw as running
            // out of offers.
            break;
        }
        const std::uint16_t port = ntohs(address.sin_port);
        if (port >= lowestBootstrapPort &&
            std::find(sessionLocalPorts.begin(), sessionLocalPorts.end(), port) == sessionLocalPorts.end()) {
            return port; // the socket closes here, leaving the port to the core
        }
        refused.push_back(std::move(socket));
    }
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable);
}

} // namespace quenvar

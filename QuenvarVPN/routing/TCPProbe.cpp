/*
 * Measures how long it takes to resolve a host and open a TCP connection to it through the default
 * route's interface. The probe first settles which interface that is and refuses tunnels and
 * loopback, then runs three attempts with the same interface index. Each attempt starts two
 * look-ups that answer through shared state, and tries the addresses one by one within a single
 * time budget. The connect step is passed in as a function; connectPinned is the system one.
 */
#include "QuenvarVPN/routing/TCPProbe.h"

#include "QuenvarCore/platform/NetworkInspection.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/platform/linux/NetworkManagerPPPInterfaces.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

// The answers of one attempt's two look-ups. Shared with the resolver's threads, which may answer after the
// attempt has given up on them.
struct Lookups {
    // Guards the fields below, which the look-up callbacks write and the attempt reads.
    std::mutex mutex;
    std::condition_variable answered;
    // One per address family; a failed look-up counts down as well, so the waiter need not sit out
    // the deadline.
    int pending = 2;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

// Owns one file descriptor, so every return path of connectPinned closes its socket. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept
        : fd_(fd) {}
    ~Descriptor() {
        // A failed socket call leaves a negative value here, and then there is nothing to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

} // namespace

TCPProbe::Facilities TCPProbe::Facilities::system() {
    return {std::make_shared<LinuxRouteInspector>(),
            std::make_shared<NetworkManagerPPPInterfaces>(),
            std::make_shared<LinuxNetworkLinks>(),
            std::make_shared<GetAddrInfoResolver>(),
            &TCPProbe::connectPinned,
            &Clock::system()};
}

std::optional<std::int64_t> TCPProbe::probe(const Facilities& facilities, const std::string& host, std::uint16_t port) {
    // The resolver would read a name only up to a NUL and look up what precedes it.
    if (port == 0 || host.empty() || host.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const auto uplink = facilities.routes->routeInterface("default");
    if (!uplink || uplink->starts_with("lo") ||
        isTunnelInterface(*uplink, facilities.pppInterfaces->physicalPPPInterfaceNames(),
                          facilities.routes->linkKind(*uplink))) {
        return std::nullopt;
    }
    const auto links = facilities.links->links();
    if (!links) {
        return std::nullopt;
    }
    const auto link = std::find_if(links->begin(), links->end(), [&](const NetworkLink& candidate) {
        // The name alone is not enough: a link that is down cannot carry the connection.
        return candidate.up && candidate.name == *uplink;
    });
    if (link == links->end()) {
        return std::nullopt;
    }
    // Taken once, so the three attempts are pinned to the same link.
    const unsigned index = link->index;
    return bestOfThree([&] { return attempt(facilities, host, port, index); });
}

std::optional<std::int64_t> TCPProbe::bestOfThree(const std::function<std::optional<std::int64_t>()>& attempt) {
    std::optional<std::int64_t> best;
    for (int run = 0; run < 3; ++run) {
        const auto result = attempt();
        // Results of 42, none and 37 give 37; a zero or negative result is passed over.
        if (result && *result > 0 && (!best || *result < *best)) {
            best = result;
        }
    }
    return best;
}

std::optional<std::int64_t> TCPProbe::attempt(const Facilities& facilities, const std::string& host, std::uint16_t port,
                                              unsigned interfaceIndex) {
    const Clock& clock = *facilities.clock;
    // Taken before the look-ups, so the reported time includes name resolution.
    const Clock::MonotonicTime start = clock.monotonicNow();
    // Waits run on the real steady clock; the injected one only measures.
    const auto deadline = std::chrono::steady_clock::now() + attemptLimit;

    const auto lookups = std::make_shared<Lookups>();
    for (const int family : {AF_INET, AF_INET6}) {
        // The callback holds its own reference to the shared state, which keeps it alive for an
        // answer arriving after this function has returned. Capturing a plain reference would
        // leave such an answer writing to freed memory.
        facilities.resolver->lookUpAddresses(host, family, [lookups, family](SystemAddressLookup found) {
            const std::lock_guard guard(lookups->mutex);
            if (found.code == 0) {
                (family == AF_INET ? lookups->ipv4 : lookups->ipv6) = std::move(found.addresses);
            }
            --lookups->pending;
            lookups->answered.notify_all();
        });
    }
    std::vector<std::string> addresses;
    {
        std::unique_lock lock(lookups->mutex);
        // Waits for both families. If the deadline passes first, the addresses copied below go
        // unused, since the loop finds no time left.
        lookups->answered.wait_until(lock, deadline, [&] { return lookups->pending == 0; });
        // Copied under the lock, because a late callback may still write to these lists.
        addresses = lookups->ipv4;
        addresses.insert(addresses.end(), lookups->ipv6.begin(), lookups->ipv6.end());
    }
    for (const std::string& address : addresses) {
        // All addresses share the budget: a look-up of 1200 ms leaves 2800 ms for the first, and
        // if that one fails after 300 ms the next gets 2500 ms. Less than a whole millisecond
        // truncates to 0 and ends the loop.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining <= 0ms) {
            break;
        }
        if (facilities.connect(address, port, interfaceIndex, remaining)) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.monotonicNow() - start);
            // Division truncates, so 41.9 ms becomes 41. A set-up of 0.4 ms would become 0, which
            // bestOfThree ignores, hence the floor of 1.
            return std::max<std::int64_t>(1, elapsed.count() / 1'000'000);
        }
    }
    return std::nullopt;
}

bool TCPProbe::connectPinned(const std::string& address, std::uint16_t port, unsigned interfaceIndex,
                             std::chrono::milliseconds timeout) noexcept {
    // c_str() ends at the first NUL, so a longer text could otherwise be read as a valid address.
    if (address.find('\0') != std::string::npos || timeout <= 0ms) {
        return false;
    }
    // Large enough and suitably aligned for either family, and zeroed so that fields not set below
    // are 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton accepts numeric addresses only, so no name look-up can happen here.
    if (inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr) == 1) {
        ipv4->sin_family = AF_INET;
        ipv4->sin_port = htons(port);
        length = sizeof *ipv4;
    } else if (inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        length = sizeof *ipv6;
    } else {
        return false;
    }
    // Non-blocking lets the timeout below govern the connect instead of the kernel's own;
    // close-on-exec keeps the descriptor out of programs the process starts.
    const Descriptor socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Pinning has to precede the connect, which sends the first packet. If it fails, no connection
    // is tried over another interface.
    if (socket.get() < 0 || !bindSocketToInterface(socket.get(), interfaceIndex)) {
        return false;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
        return true;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; other errors are
    // final.
    if (errno != EINPROGRESS) {
        return false;
    }
    // A fixed end point, so interrupted or partial waits do not extend the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        pollfd entry{socket.get(), POLLOUT, 0};
        // Waits in slices of at most a second, which also keeps the value within int: 2800 ms left
        // is polled as about 1000, 1000 and 800.
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return false;
        }
        if (ready > 0) {
            // A socket becomes ready when the connect fails too, for example when it is refused,
            // so only SO_ERROR tells success.
            int error = 0;
            socklen_t size = sizeof error;
            return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
}

} // namespace quenvar

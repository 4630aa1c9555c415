#pragma once

#include "QuenvarCore/platform/UniqueFd.h"
#include "tests/support/PrivateNamespaces.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace quenvar::test {

// Runs `body` on a thread of its own in fresh mount and network namespaces ("/" made recursively private first,
// loopback up) with a sysfs of that network namespace mounted on /sys, so that /sys/class/net shows its links.
// Everything ends with the thread; an exception of `body` is rethrown here.
void runIsolated(const std::function<void(EnteredNetwork& network)>& body);

// Binds `contents` over /etc/hosts in the calling thread's (private) mount namespace.
void bindHostsFile(const std::string& contents);

// Two peers behind two links of the calling thread's private network namespace, named like physical interfaces:
//   qvphy0 10.70.0.2/24 fd70::2/64 to peer 0 (10.70.0.1, fd70::1)
//   qvphy1 10.71.0.2/24 fd71::2/64 to peer 1 (10.71.0.1, fd71::1)
// Both peers hold the service addresses 198.51.100.10 to .12 and 2001:db8::10 to ::12. 198.51.100.0/24 and
// 2001:db8::/32 are routed through both links, the main table preferring qvphy0 (metric 100 against 200). The peers
// forward nothing, so packets for an address they do not hold (198.51.100.20, 2001:db8::20) vanish there.
class TwoPeers {
public:
    static constexpr std::array<std::string_view, 2> links{"qvphy0", "qvphy1"};

    explicit TwoPeers(EnteredNetwork& client);
    TwoPeers(const TwoPeers&) = delete;
    TwoPeers& operator=(const TwoPeers&) = delete;

    std::uint32_t index(int peer) const;
    // Runs `work` on a thread of its own in the peer's network namespace; sockets made there stay in it.
    void inPeer(int peer, const std::function<void()>& work) const;

private:
    std::array<std::unique_ptr<PrivateNamespaces>, 2> peers_;
};

// A TCP listener of a peer on one address and port that accepts and holds every connection.
class Listener {
public:
    Listener(const TwoPeers& peers, int peer, const std::string& address, std::uint16_t port = 443);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int accepted() const;
    // When the first connection was accepted.
    std::optional<std::chrono::steady_clock::time_point> firstAccepted() const;

private:
    UniqueFd socket_;
    UniqueFd stop_;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<UniqueFd> held_;
    std::optional<std::chrono::steady_clock::time_point> first_;
};

// A UDP socket of a peer on one address and port.
class DatagramSink {
public:
    DatagramSink(const TwoPeers& peers, int peer, const std::string& address, std::uint16_t port);
    // Whether a datagram arrives within the time.
    bool received(std::chrono::milliseconds within);

private:
    UniqueFd socket_;
};

// An AF_INET or AF_INET6 socket address of a numeric text and a port.
struct SocketAddress {
    SocketAddress(const std::string& address, std::uint16_t port);
    int family() const;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    socklen_t length = 0;
    sockaddr_storage storage{};
};

// The socket's device binding (SO_BINDTOIFINDEX); -1 when it cannot be read.
int boundIndex(int socket);

} // namespace quenvar::test

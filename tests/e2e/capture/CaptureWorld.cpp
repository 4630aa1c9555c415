/*
 * Builds small private networks for end-to-end tests and provides sockets that observe the traffic
 * in them. runIsolated supplies the namespaces and the thread. On that thread a test builds a
 * TwoPeers, then opens a Listener or DatagramSink, whose socket is created inside a peer's
 * namespace but polled from outside it. Each Listener runs an acceptor thread that shares its
 * connection list and first-accept time with the readers under a mutex.
 */
#include "tests/e2e/capture/CaptureWorld.h"

#include "tests/support/NamespaceWorld.h"
#include "tests/support/TempDirectory.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quenvar::test {
namespace {

[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error("capture world: " + step + ": " + std::strerror(errno));
}

// A socket made in a peer; bound to the address and port there.
UniqueFd peerSocket(const TwoPeers& peers, int peer, int type, const std::string& address, std::uint16_t port) {
    // Parsed before entering the peer, so a malformed address throws before any socket exists.
    const SocketAddress target(address, port);
    UniqueFd made;
    peers.inPeer(peer, [&] {
        made.reset(::socket(target.family(), type | SOCK_CLOEXEC, 0));
        if (!made) {
            fail("peer socket");
        }
        const int yes = 1;
        ::setsockopt(made.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(made.get(), target.get(), target.length) != 0) {
            fail("bind a peer socket to " + address);
        }
    });
    return made;
}

} // namespace

void runIsolated(const std::function<void(EnteredNetwork& network)>& body) {
    NamespaceOptions options;
    // The mounts of /sys and /etc/hosts must stay inside this namespace instead of changing the
    // machine's own.
    options.mounts = true;
    const PrivateNamespaces namespaces(options);
    namespaces.run([&] {
        EnteredNetwork network(namespaces);
        // sysfs shows the network namespace of whoever mounted it.
        if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            fail("mount sysfs");
        }
        body(network);
    });
}

void bindHostsFile(const std::string& contents) {
    // Removed at once: the bind mount keeps the file for as long as the mount namespace lives.
    TempDirectory directory;
    const std::filesystem::path hosts = directory.writeFile("hosts", contents, 0644);
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        fail("bind a hosts file over /etc/hosts");
    }
}

TwoPeers::TwoPeers(EnteredNetwork& client) {
    for (int peer = 0; peer < 2; ++peer) {
        peers_[peer] = std::make_unique<PrivateNamespaces>();
        const std::string link(links[peer]);
        const std::string peerLink = "qvpeer" + std::to_string(peer);
        const std::string subnet = std::to_string(70 + peer);
        client.ip({"link", "add", link, "type", "veth", "peer", "name", peerLink, "netns",
                   peers_[peer]->networkNamespacePath().string()});
        client.ip({"address", "add", "10." + subnet + ".0.2/24", "dev", link});
        // With nodad the address is usable at once; otherwise it would stay tentative while
        // duplicate detection runs.
        client.ip({"-6", "address", "add", "fd" + subnet + "::2/64", "dev", link, "nodad"});
        client.ip({"link", "set", link, "up"});
        inPeer(peer, [&] {
            runIp({"address", "add", "10." + subnet + ".0.1/24", "dev", peerLink});
            runIp({"-6", "address", "add", "fd" + subnet + "::1/64", "dev", peerLink, "nodad"});
            for (const char* last : {"10", "11", "12"}) {
                // On loopback as a single address, each service address is local to the peer, so
                // it answers without the address being on the veth subnet.
                runIp({"address", "add", std::string("198.51.100.") + last + "/32", "dev", "lo"});
                runIp({"-6", "address", "add", std::string("2001:db8::") + last + "/128", "dev", "lo"});
            }
            runIp({"link", "set", peerLink, "up"});
        });
        const std::string metric = peer == 0 ? "100" : "200";
        // Added last because the gateway must be reachable through an address on a link that is
        // already up.
        client.ip({"route", "add", "198.51.100.0/24", "via", "10." + subnet + ".0.1", "dev", link, "metric", metric});
        client.ip({"-6", "route", "add", "2001:db8::/32", "via", "fd" + subnet + "::1", "dev", link, "metric", metric});
    }
}

std::uint32_t TwoPeers::index(int peer) const {
    // The lookup uses the calling thread's network namespace, so call it on the client's thread; 0
    // means no such link there.
    return ::if_nametoindex(std::string(links[peer]).c_str());
}

void TwoPeers::inPeer(int peer, const std::function<void()>& work) const {
    peers_[peer]->run(work);
}

SocketAddress::SocketAddress(const std::string& address, std::uint16_t port) {
    // A colon occurs in IPv6 text but not in dotted IPv4, so it picks the family. Only numeric
    // addresses parse; a host name throws.
    if (address.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
            throw std::invalid_argument(address);
        }
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) {
            throw std::invalid_argument(address);
        }
        length = sizeof v4;
    }
}

int SocketAddress::family() const {
    return storage.ss_family;
}

Listener::Listener(const TwoPeers& peers, int peer, const std::string& address, std::uint16_t port)
    : socket_(peerSocket(peers, peer, SOCK_STREAM, address, port))
    , stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (::listen(socket_.get(), 16) != 0) {
        fail("listen on " + address);
    }
    // Started in the constructor body, when the mutex, list and time it uses are already
    // constructed.
    acceptor_ = std::thread([this] {
        while (true) {
            pollfd watched[] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            // After EINTR both revents are still 0, so the loop simply polls again.
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            // Stop is checked before accepting, so a stream of new connections cannot delay the
            // destructor.
            if ((watched[1].revents & POLLIN) != 0) {
                return;
            }
            if ((watched[0].revents & POLLIN) == 0) {
                continue;
            }
            UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (!first_) {
                first_ = std::chrono::steady_clock::now();
            }
            // Kept open so the client does not see a close, and never removed, so the list size is
            // the total accepted.
            held_.push_back(std::move(connection));
        }
    });
}

Listener::~Listener() {
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    acceptor_.join();
}

int Listener::accepted() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(held_.size());
}

std::optional<std::chrono::steady_clock::time_point> Listener::firstAccepted() const {
    std::lock_guard lock(mutex_);
    return first_;
}

DatagramSink::DatagramSink(const TwoPeers& peers, int peer, const std::string& address, std::uint16_t port)
    : socket_(peerSocket(peers, peer, SOCK_DGRAM, address, port)) {}

bool DatagramSink::received(std::chrono::milliseconds within) {
    pollfd watched{socket_.get(), POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as nothing received.
    if (::poll(&watched, 1, static_cast<int>(within.count())) != 1) {
        return false;
    }
    char byte = 0;
    // Takes one datagram off the queue; the part beyond one byte is discarded. An empty datagram
    // returns 0 and still counts, hence >= 0.
    return ::recv(socket_.get(), &byte, 1, 0) >= 0;
}

int boundIndex(int socket) {
    int index = -1;
    socklen_t length = sizeof index;
    if (::getsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &length) != 0) {
        return -1;
    }
    // An unbound socket reads as 0, which is distinct from the -1 of a failed read.
    return index;
}

} // namespace quenvar::test

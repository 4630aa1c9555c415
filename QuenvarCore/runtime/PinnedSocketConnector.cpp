/*
 * Opens TCP connections pinned to one network interface and reports their progress as events on a
 * queue. connect() registers a map entry and starts a lookup; the lookup answer, a handle's cancel
 * and the destructor merely set fields under the shared mutex and write to an eventfd. The poll
 * thread wakes, and its advance() does the socket work, moves connections through their phases and
 * collects events, which are posted after the mutex is released. Handles and lookup callbacks hold
 * weak pointers, so they may outlive the connector.
 */
#include "QuenvarCore/runtime/PinnedSocketConnector.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/LinuxInterfaceClassifier.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <utility>
#include <vector>

namespace quenvar {
namespace {

using Family = NativeCapturedAddressFamily;
using ConnectionState = NativeCapturedConnectionState;

constexpr std::uint16_t httpsPort = 443;

int addressFamily(Family family) noexcept {
    return family == Family::v4 ? AF_INET : AF_INET6;
}

// The system's classifier with the route inspector it asks.
class SystemClassifier final : public InterfaceClassifier {
public:
    InterfaceType type(std::string_view name) noexcept override { return classifier_.type(name); }

private:
    // Declared before classifier_, whose initialiser uses it: members are constructed in
    // declaration order.
    LinuxRouteInspector routes_;
    LinuxInterfaceClassifier classifier_{routes_};
};

struct AddressesFree {
    void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

// An address of the family and port 443 from its numeric text; none for any other text.
std::optional<sockaddr_storage> endpoint(Family family, const std::string& text, socklen_t& length) {
    // Zeroed, so the fields not set below, such as an IPv6 scope id, are 0. inet_pton takes no
    // zone suffix, so "fe80::1%eth0" gives none.
    sockaddr_storage storage{};
    if (family == Family::v4) {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_port = htons(httpsPort);
        if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
            return std::nullopt;
        }
        length = sizeof(sockaddr_in);
    } else {
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(httpsPort);
        if (::inet_pton(AF_INET6, text.c_str(), &address.sin6_addr) != 1) {
            return std::nullopt;
        }
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

// Compares family and address bytes but not ports, since a socket's local name carries a port and
// an interface's entry does not. An interface entry may have no address at all, hence the null
// check.
bool sameAddress(const sockaddr* a, const sockaddr_storage& b) noexcept {
    if (a == nullptr || a->sa_family != b.ss_family) {
        return false;
    }
    if (b.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    }
    return b.ss_family == AF_INET6 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// Whether the socket's local address is one the named interface holds.
bool isLocalAddressOf(int socket, const std::string& name) noexcept {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, AddressesFree> list(raw);
    // An interface has one entry per address, so a name match with another address must not end
    // the search.
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name != nullptr && name == entry->ifa_name && sameAddress(entry->ifa_addr, local)) {
            return true;
        }
    }
    return false;
}

// Runs once the connect has completed, because only then does the socket have a peer and a chosen
// source address. A failed check clears `satisfied` but does not stop the ready event; the
// receiver has to look at the path.
NativeCapturedPath pathOf(int socket, const NativeCapturedInterface& captured, InterfaceClassifier& classifier) {
    NativeCapturedPath path;
    int bound = 0;
    socklen_t boundLength = sizeof bound;
    // An unpinned socket reads back 0, which the `bound > 0` test rejects before the cast to
    // unsigned.
    const bool pinned = ::getsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &boundLength) == 0 &&
                        boundLength == sizeof bound && bound > 0 && static_cast<std::uint32_t>(bound) == captured.index;
    path.satisfied = pinned && isActivePhysicalInterface(captured.name, captured.index) &&
                     classifier.type(captured.name) == captured.type && isLocalAddressOf(socket, captured.name);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Without a peer name the remote fields keep their defaults, while `satisfied` stands as
    // computed above.
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return path;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET && length >= sizeof(sockaddr_in) &&
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text) != nullptr) {
        path.remoteFamily = Family::v4;
        path.remoteAddress = text;
    } else if (peer.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6) &&
               ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text) !=
                   nullptr) {
        path.remoteFamily = Family::v6;
        path.remoteAddress = text;
    }
    return path;
}

} // namespace

// Shared by the connector, its poll thread and, through weak pointers, the handles and lookup
// callbacks. The mutex guards connections, nextId and stopping; the other members are const.
struct PinnedSocketConnector::State {
    // A connection normally goes lookingUp, connecting, ready, but skips connecting when connect()
    // succeeds at once. A failure in any of the three leads to ended, except that a failed connect
    // first moves on to the next address.
    enum class Phase {
        lookingUp,
        connecting,
        ready,
        ended, // failed; waits for its cancel
    };

    struct Connection {
        Family family = Family::v4;
        Events events;
        Phase phase = Phase::lookingUp;
        bool cancelRequested = false;
        // Written by the lookup callback and consumed by the poll thread, which is how the answer
        // changes threads.
        std::optional<SystemAddressLookup> found;
        std::vector<std::string> addresses;
        // Index of the first address not yet tried. With two addresses it is 1 while the first is
        // connecting and 2 during the second; if that fails too, the loop in tryNext does not run
        // and the connection has failed.
        std::size_t next = 0;
        UniqueFd socket;
    };

    using Posted = std::vector<std::pair<Events, NativeCapturedConnectionEvent>>;

    State(NativeCapturedInterface captured, std::shared_ptr<SerialQueue> queue,
          std::shared_ptr<InterfaceClassifier> classifier)
        : captured(std::move(captured))
        , queue(std::move(queue))
        , classifier(std::move(classifier))
        , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // Wakes the poll thread. Pokes add up in the eventfd's counter, so three before the next read
    // still cause one wake-up, and one made before the thread polls is not lost.
    void poke() noexcept {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    // The next address of the family, until one connects or is connecting; failed when none is left.
    void tryNext(Connection& connection, Posted& posted) {
        // Drops the previous attempt's socket, so a connection has at most one at a time.
        connection.socket.reset();
        while (connection.next < connection.addresses.size()) {
            socklen_t length = 0;
            const std::optional<sockaddr_storage> target =
                endpoint(connection.family, connection.addresses[connection.next++], length);
            if (!target) {
                continue;
            }
            UniqueFd socket(::socket(addressFamily(connection.family), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            // The pin has to come before connect(), which picks the route and source address and
            // sends the first packet. An address whose socket cannot be pinned is skipped, never
            // tried unpinned.
            if (!socket || !bindSocketToInterface(socket.get(), captured.index)) {
                continue;
            }
            int result = 0;
            do {
                result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*target), length);
            } while (result != 0 && errno == EINTR);
            if (result == 0) {
                connection.socket = std::move(socket);
                becomeReady(connection, posted);
                return;
            }
            // The usual answer for a non-blocking connect; the outcome arrives later through poll.
            // Other errors go on to the next address.
            if (errno == EINPROGRESS) {
                connection.socket = std::move(socket);
                connection.phase = Phase::connecting;
                return;
            }
        }
        connection.phase = Phase::ended;
        posted.emplace_back(connection.events, NativeCapturedConnectionEvent{ConnectionState::failed, {}});
    }

    // Called with the mutex held, so the path checks delay connect() and cancel() on other threads
    // while they run.
    void becomeReady(Connection& connection, Posted& posted) {
        connection.phase = Phase::ready;
        posted.emplace_back(connection.events,
                            NativeCapturedConnectionEvent{ConnectionState::ready,
                                                          pathOf(connection.socket.get(), captured, *classifier)});
    }

    // Ends the connection without trying further addresses, unlike tryNext. It serves lookups
    // without a usable answer and connections lost after ready. The entry stays in the map so that
    // a later cancel still gets its cancelled event.
    void fail(Connection& connection, Posted& posted) {
        connection.socket.reset();
        connection.phase = Phase::ended;
        posted.emplace_back(connection.events, NativeCapturedConnectionEvent{ConnectionState::failed, {}});
    }

    // Must run without the mutex, as run() arranges. Each event has its own try block, so one that
    // cannot be posted does not hold back the rest.
    void post(Posted& posted) noexcept {
        for (auto& [events, event] : posted) {
            try {
                queue->post([events = std::move(events), event = std::move(event)] { events(event); });
            } catch (...) {
                // The queue is closed: nobody is left to tell.
            }
        }
        posted.clear();
    }

    // Requests, lookup answers and what the poll found; then what to poll next. False once stopping.
    bool advance(std::vector<pollfd>& polled, std::vector<std::uint64_t>& polledIds, Posted& posted) {
        std::lock_guard lock(mutex);
        // polledIds[i] belongs to polled[i]; run() has already removed the wake entry from the end
        // of polled. On the first call both are empty.
        for (std::size_t index = 0; index < polledIds.size(); ++index) {
            const auto found = connections.find(polledIds[index]);
            const short events = polled[index].revents;
            // A requested cancel wins over whatever the poll found, so no ready or failed event is
            // added once it is seen here.
            if (found == connections.end() || events == 0 || found->second.cancelRequested) {
                continue;
            }
            Connection& connection = found->second;
            if (connection.phase == Phase::connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                // Writability alone does not mean success: a refused connect also wakes the poll,
                // and SO_ERROR then gives ECONNREFUSED, which leads to the next address.
                if (::getsockopt(connection.socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    error = errno;
                }
                if (error == 0 && (events & POLLOUT) != 0) {
                    becomeReady(connection, posted);
                } else if (error != 0 || (events & (POLLERR | POLLHUP)) != 0) {
                    tryNext(connection, posted);
                }
            } else if (connection.phase == Phase::ready && (events & (POLLERR | POLLHUP | POLLRDHUP)) != 0) {
                fail(connection, posted);
            }
        }
        polled.clear();
        polledIds.clear();
        for (auto entry = connections.begin(); entry != connections.end();) {
            Connection& connection = entry->second;
            // The one place where entries are erased. Each leaves with a single cancelled event,
            // even one that has already failed, and its socket goes with it.
            if (connection.cancelRequested || stopping) {
                posted.emplace_back(connection.events, NativeCapturedConnectionEvent{ConnectionState::cancelled, {}});
                entry = connections.erase(entry);
                continue;
            }
            if (connection.phase == Phase::lookingUp && connection.found) {
                if (connection.found->code != 0 || connection.found->addresses.empty()) {
                    fail(connection, posted);
                } else {
                    connection.addresses = std::move(connection.found->addresses);
                    tryNext(connection, posted);
                }
            }
            // Tests the phase again rather than using else, because tryNext just above may have
            // moved the connection to connecting or ready, and it must be polled from this round
            // on.
            if (connection.phase == Phase::connecting) {
                polled.push_back({connection.socket.get(), POLLOUT, 0});
                polledIds.push_back(entry->first);
            } else if (connection.phase == Phase::ready) {
                // POLLERR and POLLHUP are reported without being asked for, but POLLRDHUP, the
                // peer closing its sending side, must be requested. POLLIN is left out, so
                // incoming data does not wake the thread.
                polled.push_back({connection.socket.get(), POLLRDHUP, 0});
                polledIds.push_back(entry->first);
            }
            ++entry;
        }
        // Added last so that the indexes before it match polledIds: two sockets give three polled
        // entries and two ids.
        polled.push_back({wake.get(), POLLIN, 0});
        return !stopping;
    }

    void run() {
        std::vector<pollfd> polled;
        std::vector<std::uint64_t> ids;
        Posted posted;
        while (true) {
            const bool going = advance(polled, ids, posted);
            // advance() has released the mutex by now. This also delivers the cancelled events of
            // the final round before the thread returns.
            post(posted);
            if (!going) {
                return;
            }
            // Waits without a time limit, so an attempt lasts until the system reports an outcome
            // or it is cancelled.
            while (::poll(polled.data(), polled.size(), -1) < 0 && errno == EINTR) {
            }
            // Reading resets the counter to 0; otherwise every later poll would return at once. It
            // happens before advance() looks at the state, so a request made after the read wakes
            // the next poll.
            if ((polled.back().revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake.get(), &count, sizeof count);
            }
            polled.pop_back();
        }
    }

    const NativeCapturedInterface captured;
    const std::shared_ptr<SerialQueue> queue;
    const std::shared_ptr<InterfaceClassifier> classifier;
    const UniqueFd wake;
    std::mutex mutex;
    std::map<std::uint64_t, Connection> connections;
    // Ids are not reused, so a late lookup answer or an old handle cannot reach a newer
    // connection.
    std::uint64_t nextId = 0;
    bool stopping = false;
};

namespace {

// The caller's handle: destroying it cancels the connection, so it must be kept for as long as the
// connection is wanted.
class PinnedConnection final : public NativeCapturedConnection {
public:
    PinnedConnection(std::weak_ptr<PinnedSocketConnector::State> state, std::uint64_t id)
        : state_(std::move(state))
        , id_(id) {}
    ~PinnedConnection() override { cancel(); }

    void cancel() noexcept override {
        const auto state = state_.lock();
        if (!state) {
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            const auto found = state->connections.find(id_);
            if (found == state->connections.end() || found->second.cancelRequested) {
                return;
            }
            // Only marks the entry; the poll thread drops the socket and posts the event. A second
            // cancel, or one after the entry is gone, does nothing.
            found->second.cancelRequested = true;
        }
        state->poke();
    }

private:
    std::weak_ptr<PinnedSocketConnector::State> state_;
    std::uint64_t id_;
};

} // namespace

PinnedSocketConnector::PinnedSocketConnector(NativeCapturedInterface captured, std::shared_ptr<SerialQueue> queue,
                                             std::shared_ptr<SystemResolver> resolver,
                                             std::shared_ptr<InterfaceClassifier> classifier)
    : state_(std::make_shared<State>(std::move(captured), std::move(queue), std::move(classifier)))
    , resolver_(std::move(resolver)) {
    if (!state_->wake) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // Started last, once the eventfd is known to be valid. The thread holds its own reference to
    // the state.
    poller_ = std::thread([state = state_] { state->run(); });
}

// The flag is set before the poke, so the woken thread sees it, cancels what is left and returns.
// It must not run on the poll thread, which cannot join itself.
PinnedSocketConnector::~PinnedSocketConnector() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->poke();
    poller_.join();
}

std::unique_ptr<NativeCapturedConnection> PinnedSocketConnector::connect(const std::string& host, Family family,
                                                                         Events events) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->nextId++;
        State::Connection& connection = state_->connections[id];
        connection.family = family;
        connection.events = std::move(events);
    }
    // Made before the lookup starts, so that if starting it throws, the handle's destructor
    // cancels the entry just added.
    auto handle = std::make_unique<PinnedConnection>(state_, id);
    // Called without the mutex, which the callback takes itself. An answer for an entry that is
    // gone or no longer looking up is dropped.
    resolver_->lookUpAddresses(
        host, addressFamily(family), [weak = std::weak_ptr<State>(state_), id](SystemAddressLookup found) {
            const auto state = weak.lock();
            if (!state) {
                return;
            }
            {
                std::lock_guard lock(state->mutex);
                const auto entry = state->connections.find(id);
                if (entry == state->connections.end() || entry->second.phase != State::Phase::lookingUp) {
                    return;
                }
                entry->second.found = std::move(found);
            }
            state->poke();
        });
    return handle;
}

std::shared_ptr<NativeCapturedConnector> makePinnedSocketConnector(const NativeCapturedInterface& captured,
                                                                   const std::shared_ptr<SerialQueue>& queue) {
    return std::make_shared<PinnedSocketConnector>(captured, queue, std::make_shared<GetAddrInfoResolver>(),
                                                   std::make_shared<SystemClassifier>());
}

} // namespace quenvar

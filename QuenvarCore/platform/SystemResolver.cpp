/*
 * Runs each blocking name lookup on a detached thread and brings its answer back either to a
 * waiting caller or to a callback. Both public look-ups pass through start, which reserves one of
 * the limited slots, launches the thread and leaves the callable with the caller when it cannot.
 * The slot count lives in a shared block that every thread keeps alive, so the resolver may be
 * destroyed while lookups still run. A waiting caller shares a second block with its thread, so it
 * may leave first.
 */
#include "QuenvarCore/platform/SystemResolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace quenvar {
namespace {

SystemAddressLookup resolveNow(const std::string& host, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    // One socket type keeps getaddrinfo from repeating each address for stream, datagram and raw
    // sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    SystemAddressLookup result;
    result.code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (result.code != 0) {
        return result;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            address = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            address = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        }
        // An entry of another family leaves address null and is skipped, so a lookup can succeed
        // with code 0 and still give no addresses.
        if (address == nullptr || ::inet_ntop(entry->ai_family, address, text, sizeof text) == nullptr) {
            continue;
        }
        // The same address can come back more than once (one entry per protocol or per hosts-file line).
        if (std::find(result.addresses.begin(), result.addresses.end(), text) == result.addresses.end()) {
            result.addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(list);
    return result;
}

SystemAddressLookup failedWith(int code) {
    SystemAddressLookup result;
    result.code = code;
    return result;
}

// Tells the families apart by the colon, which every IPv6 text has and no IPv4 text does: "::1"
// adds one to ipv6.
SystemLookup counted(const SystemAddressLookup& found) {
    SystemLookup result{.code = found.code};
    for (const std::string& address : found.addresses) {
        ++(address.find(':') == std::string::npos ? result.ipv4 : result.ipv6);
    }
    return result;
}

// Where a waiting lookup and its thread meet. The mutex guards done and result, and the condition
// variable is the _any kind because only that one can wait with a stop token.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable_any finished;
    bool done = false;
    SystemAddressLookup result;
};

} // namespace

// Outlives the resolver while any of its lookup threads runs.
struct GetAddrInfoResolver::Shared {
    explicit Shared(Resolve resolve)
        : resolve(std::move(resolve)) {}

    const Resolve resolve;
    mutable std::mutex mutex;
    std::size_t running = 0;
};

GetAddrInfoResolver::GetAddrInfoResolver()
    : GetAddrInfoResolver(resolveNow) {}

GetAddrInfoResolver::GetAddrInfoResolver(Resolve resolve)
    : shared_(std::make_shared<Shared>(std::move(resolve))) {}

int GetAddrInfoResolver::start(const std::string& host, int family,
                               std::function<void(SystemAddressLookup)>& found) noexcept {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running >= maximumRunningLookups) {
            return EAI_AGAIN;
        }
        // Reserved under the same lock as the check and before the thread exists, so callers
        // racing for the last slot cannot both get it.
        ++shared_->running;
    }
    std::shared_ptr<std::function<void(SystemAddressLookup)>> answer;
    try {
        // Held by pointer so that the catch block below can still reach the callable after the
        // thread's closure has taken its copy of the pointer.
        answer = std::make_shared<std::function<void(SystemAddressLookup)>>(std::move(found));
        // The thread holds only what it shares with the resolver and the caller, never the caller's own state.
        std::thread([shared = shared_, host, family, answer] {
            SystemAddressLookup result;
            try {
                result = shared->resolve(host, family);
            } catch (...) {
                // An exception leaving the thread's function would end the process, so whatever
                // resolve throws becomes an ordinary failed answer.
                result = failedWith(EAI_MEMORY);
            }
            (*answer)(std::move(result));
            // Locked only after the answer has been delivered, so the callback may itself call the
            // resolver without deadlock. Its own slot still counts during that time.
            std::lock_guard lock(shared->mutex);
            --shared->running;
        }).detach();
        return 0;
    } catch (...) {
        // The caller answers instead.
        if (answer) {
            found = std::move(*answer);
        }
        // No thread will give the slot back, so it is returned here; otherwise each failed start
        // would lower the cap for good.
        std::lock_guard lock(shared_->mutex);
        --shared_->running;
        return EAI_SYSTEM;
    }
}

SystemLookup GetAddrInfoResolver::lookup(const std::string& host, std::chrono::milliseconds timeout,
                                         std::stop_token stop) noexcept {
    const SystemLookup abandoned{.code = EAI_AGAIN};
    try {
        if (stop.stop_requested()) {
            return abandoned;
        }
        auto pending = std::make_shared<PendingLookup>();
        // Owns a share of pending, so a thread that finishes after the wait was abandoned writes
        // into live memory and the result goes away with the last share.
        std::function<void(SystemAddressLookup)> found = [pending](SystemAddressLookup result) {
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            pending->done = true;
            pending->finished.notify_all();
        };
        if (const int refused = start(host, AF_UNSPEC, found); refused != 0) {
            return SystemLookup{.code = refused};
        }
        std::unique_lock lock(pending->mutex);
        // The predicate decides, not the reason for waking: an answer already there when the time
        // runs out or the stop arrives is still used. It also covers an answer given before the
        // wait began.
        if (!pending->finished.wait_for(lock, stop, timeout, [&] { return pending->done; })) {
            return abandoned;
        }
        return counted(pending->result);
    } catch (...) {
        // No memory for the wait: the answer is not known.
        return SystemLookup{.code = EAI_SYSTEM};
    }
}

// A family outside the two is answered before start, so it takes no slot.
void GetAddrInfoResolver::lookUpAddresses(const std::string& host, int family, AddressesFound found) noexcept {
    if (family != AF_INET && family != AF_INET6) {
        found(failedWith(EAI_FAMILY));
        return;
    }
    // `found` moves to the thread only when one starts; otherwise it is answered here.
    if (const int refused = start(host, family, found); refused != 0) {
        found(failedWith(refused));
    }
}

std::size_t GetAddrInfoResolver::runningLookups() const noexcept {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

} // namespace quenvar

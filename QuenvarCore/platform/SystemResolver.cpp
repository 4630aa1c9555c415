#include "QuenvarCore/platform/SystemResolver.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace quenvar {
namespace {

SystemLookup resolveNow(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    SystemLookup result;
    result.code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (result.code != 0) {
        return result;
    }
    // The same address can come back more than once (one entry per protocol or per hosts-file line).
    std::set<std::string> seen;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (seen.insert("4" +
                            std::string(reinterpret_cast<const char*>(&address->sin_addr), sizeof address->sin_addr))
                    .second) {
                ++result.ipv4;
            }
        } else if (entry->ai_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            if (seen.insert("6" +
                            std::string(reinterpret_cast<const char*>(&address->sin6_addr), sizeof address->sin6_addr))
                    .second) {
                ++result.ipv6;
            }
        }
    }
    ::freeaddrinfo(list);
    return result;
}

struct PendingLookup {
    std::mutex mutex;
    std::condition_variable_any finished;
    bool done = false;
    SystemLookup result;
};

} // namespace

SystemLookup GetAddrInfoResolver::lookup(const std::string& host, std::chrono::milliseconds timeout,
                                         std::stop_token stop) noexcept {
    const SystemLookup abandoned{.code = EAI_AGAIN};
    try {
        if (stop.stop_requested()) {
            return abandoned;
        }
        auto pending = std::make_shared<PendingLookup>();
        std::thread([pending, host] {
            SystemLookup result;
            try {
                result = resolveNow(host);
            } catch (...) {
                result = SystemLookup{.code = EAI_MEMORY};
            }
            std::lock_guard lock(pending->mutex);
            pending->result = result;
            pending->done = true;
            pending->finished.notify_all();
        }).detach();
        std::unique_lock lock(pending->mutex);
        if (!pending->finished.wait_for(lock, stop, timeout, [&] { return pending->done; })) {
            return abandoned;
        }
        return pending->result;
    } catch (...) {
        // No thread could be started (or no memory for the wait): the lookup did not happen.
        return SystemLookup{.code = EAI_SYSTEM};
    }
}

} // namespace quenvar

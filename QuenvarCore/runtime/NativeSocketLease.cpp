/*
 * Ties sockets to one physical network interface for as long as a lease is in force. A lease is
 * granted for an active interface and remembers its index and a generation; bind then pins a fresh
 * socket to that index if the caller names the same generation. Cancellation and binding share one
 * lock, and the interface is checked both before and after the socket is pinned. Failures are
 * reported as false or a null lease.
 */
#include "QuenvarCore/runtime/NativeSocketLease.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quenvar {
namespace {

// The kernel writes back the length it filled in; a value that is not exactly an int counts as a
// failure.
bool readOption(int socket, int level, int name, int& value) noexcept {
    socklen_t length = sizeof value;
    return ::getsockopt(socket, level, name, &value, &length) == 0 && length == sizeof value;
}

// Bound to nothing yet: the wildcard address and port 0 of its family.
bool isUnbound(int socket) noexcept {
    // 128 bytes: room for any family's address.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    // The family and the returned length are both checked before the storage is read as that
    // address type.
    if (local.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(local);
        return address.sin_port == 0 && address.sin_addr.s_addr == htonl(INADDR_ANY);
    }
    if (local.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(local);
        return address.sin6_port == 0 && IN6_IS_ADDR_UNSPECIFIED(&address.sin6_addr);
    }
    return false;
}

// A successful call means there is a peer. Only ENOTCONN proves there is none, so other errors
// also give false.
bool isUnconnected(int socket) noexcept {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0 && errno == ENOTCONN;
}

struct AddressesFree {
    void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};

} // namespace

// The name must resolve to the given index right now, so an interface recreated under its old name
// with a new index is refused.
bool isActivePhysicalInterface(std::string_view name, std::uint32_t index) noexcept {
    if (!isPhysicalInterfaceName(name) || index == 0 || interfaceIndex(name) != index) {
        return false;
    }
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) {
        return false;
    }
    const std::unique_ptr<ifaddrs, AddressesFree> list(raw);
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs can list an interface once per address; the flags belong to the interface, so
        // the first entry with the name decides.
        if (entry->ifa_name != nullptr && name == entry->ifa_name) {
            return (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_LOOPBACK) == 0;
        }
    }
    return false;
}

std::uint32_t interfaceIndex(std::string_view name) noexcept {
    return LinuxRouteInspector().interfaceIndex(name);
}

// F_GETFD changes nothing and merely shows that the descriptor is open. The socket has to be
// unused, and success is reported only after the option has been read back.
bool bindSocketToInterface(int socket, std::uint32_t index) noexcept {
    // A Linux interface index is a positive int.
    if (index == 0 || index > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
        ::fcntl(socket, F_GETFD) == -1) {
        return false;
    }
    const int wanted = static_cast<int>(index);
    int type = 0;
    // Raw and other socket types are refused.
    if (!readOption(socket, SOL_SOCKET, SO_TYPE, type) || (type != SOCK_STREAM && type != SOCK_DGRAM)) {
        return false;
    }
    if (!isUnbound(socket) || !isUnconnected(socket)) {
        return false;
    }
    int bound = 0;
    // Zero means bound to no interface. With 3 wanted, 0 goes on to be set, 3 is accepted as it
    // is, and 5 is refused instead of being moved.
    if (!readOption(socket, SOL_SOCKET, SO_BINDTOIFINDEX, bound) || (bound != 0 && bound != wanted)) {
        return false;
    }
    if (bound == 0 && ::setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &wanted, sizeof wanted) != 0) {
        return false;
    }
    // Read back so that success rests on what the kernel now holds, including when nothing had to
    // be set.
    return readOption(socket, SOL_SOCKET, SO_BINDTOIFINDEX, bound) && bound == wanted;
}

NativeSocketLease::NativeSocketLease(std::string interfaceName, std::uint32_t index, std::string generation)
    : generation_(std::move(generation))
    , index_(index)
    , interfaceName_(std::move(interfaceName)) {}

std::shared_ptr<NativeSocketLease> NativeSocketLease::lease(std::string_view interfaceName,
                                                            std::string_view generation) {
    if (!isPhysicalInterfaceName(interfaceName) || !isCanonicalUUID(generation, UUIDLetters::eitherCase)) {
        return nullptr;
    }
    // The index is resolved once and kept in the lease. The activity check resolves the name
    // again, so a renumbering between the two calls gives no lease.
    const std::uint32_t index = interfaceIndex(interfaceName);
    if (index == 0 || !isActivePhysicalInterface(interfaceName, index)) {
        return nullptr;
    }
    return std::shared_ptr<NativeSocketLease>(
        new NativeSocketLease(std::string(interfaceName), index, std::string(generation)));
}

bool NativeSocketLease::bind(int socket, std::string_view generation) {
    // Held through the whole binding: a cancel waits for a bind under way, and a bind that gets
    // the lock after it sees the flag.
    std::lock_guard lock(lock_);
    // A UUID is its value: the text's letter case does not make another one.
    if (cancelled_ || !isCanonicalUUID(generation, UUIDLetters::eitherCase) ||
        !equalsIgnoringAsciiCase(generation, generation_)) {
        return false;
    }
    if (socket < 0 || !current()) {
        return false;
    }
    // On false the caller must not assume the socket is untouched, as the check below can still
    // fail after the pinning.
    if (!bindSocketToInterface(socket, index_)) {
        return false;
    }
    // The interface may have gone or been renumbered meanwhile: the socket stays pinned to the old index.
    return current();
}

// Sockets bound earlier stay as they are; cancelling affects later bind calls, and repeating it
// changes nothing.
void NativeSocketLease::cancel() {
    std::lock_guard lock(lock_);
    cancelled_ = true;
}

bool NativeSocketLease::isCancelled() const {
    std::lock_guard lock(lock_);
    return cancelled_;
}

} // namespace quenvar

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quenvar {

// Whether `name` passes isPhysicalInterfaceName, is the interface with index `index` now, and is up and not a
// loopback (the flags of its first getifaddrs entry, which on Linux is the link's own AF_PACKET entry).
bool isActivePhysicalInterface(std::string_view name, std::uint32_t index) noexcept;

// The system's index of the interface (if_nametoindex); 0 when there is none.
std::uint32_t interfaceIndex(std::string_view name) noexcept;

// Pins an open, unbound, unconnected TCP or UDP socket of AF_INET or AF_INET6 to the interface `index`, so that
// its traffic can only leave through it (SO_BINDTOIFINDEX, read back to confirm). A socket already pinned to that
// index is accepted without setting the option again: Linux refuses a second device binding to a process without
// CAP_NET_RAW. Every refusal answers false and leaves the socket as it was, except one after the option was set.
bool bindSocketToInterface(int socket, std::uint32_t index) noexcept;

// Pinning of sockets to one captured interface for one generation (a UUID chosen by the creator). Every bind checks
// again, under the lease's lock, that the interface is still the same and usable, that the caller's generation is
// the lease's and that the lease has not been cancelled; a superseded holder cannot pin new sockets. Releasing a
// lease changes nothing on sockets already pinned.
class NativeSocketLease {
public:
    // None unless the name passes the name rule, has an index, and is an active physical interface now, and the
    // generation is a canonical UUID text (either letter case).
    static std::shared_ptr<NativeSocketLease> lease(std::string_view interfaceName, std::string_view generation);

    // False (the socket untouched, or pinned to the old index when the interface changed during the bind, which the
    // caller then closes) unless the lease is open, the generation is the lease's, the descriptor is 0 or above, the
    // interface is still active with the same index, and the socket could be pinned.
    bool bind(int socket, std::string_view generation);

    // For good: every later bind answers false. Waits for a bind in progress.
    void cancel();
    bool isCancelled() const;

    const std::string& generation() const noexcept { return generation_; }
    std::uint32_t index() const noexcept { return index_; }

private:
    NativeSocketLease(std::string interfaceName, std::uint32_t index, std::string generation);

    bool current() const noexcept { return isActivePhysicalInterface(interfaceName_, index_); }

    mutable std::mutex lock_;
    const std::string generation_;
    const std::uint32_t index_;
    const std::string interfaceName_;
    bool cancelled_ = false;
};

} // namespace quenvar

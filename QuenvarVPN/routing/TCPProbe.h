#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/platform/NetworkLinks.h"
#include "QuenvarCore/platform/PhysicalPPPInterfaces.h"
#include "QuenvarCore/platform/RouteInspector.h"
#include "QuenvarCore/platform/SystemResolver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quenvar {

// The TCP latency of a location's entry host over the physical uplink only: no measurement while the default route
// leaves through a tunnel or the loopback, every connection pinned to the default route's interface, and the best of
// three connection set-ups in whole milliseconds.
struct TCPProbe {
    static constexpr std::chrono::milliseconds attemptLimit{4000}; // look-up and connect of one attempt

    // Connects a TCP socket pinned to the interface to one numeric address and closes it; true when the connect
    // completed within `timeout`.
    using Connect = std::function<bool(const std::string& address, std::uint16_t port, unsigned interfaceIndex,
                                       std::chrono::milliseconds timeout)>;

    // What a probe asks of the system; each replaceable so that tests reach only their own listeners.
    struct Facilities {
        std::shared_ptr<RouteInspector> routes;
        std::shared_ptr<PhysicalPPPInterfaces> pppInterfaces;
        std::shared_ptr<NetworkLinks> links;
        std::shared_ptr<SystemResolver> resolver; // its per-family look-up
        Connect connect;
        const Clock* clock = &Clock::system(); // its monotonic time measures the set-up

        // rtnetlink, the system's PPP links, getaddrinfo and connectPinned.
        static Facilities system();
    };

    // Blocks up to about 14 s (the link dump up to 2 s, three attempts of up to 4 s). None for port 0, for a host
    // that is empty or holds NUL, without a
    // default route, for a default route on a loopback or tunnel interface, when the interface is not among the up
    // links, and when no attempt connected.
    static std::optional<std::int64_t> probe(const Facilities& facilities, const std::string& host, std::uint16_t port);

    // Runs the attempt three times, a success not stopping the series; the least of the results above 0, or none.
    static std::optional<std::int64_t> bestOfThree(const std::function<std::optional<std::int64_t>()>& attempt);

    // One set-up: both families looked up, then their addresses connected in turn (IPv4 first), all within 4 s
    // from the start. The milliseconds from the start until the connect completed, at least 1; none otherwise.
    static std::optional<std::int64_t> attempt(const Facilities& facilities, const std::string& host,
                                               std::uint16_t port, unsigned interfaceIndex);

    // The real connect: a non-blocking socket of the address's family pinned with bindSocketToInterface.
    static bool connectPinned(const std::string& address, std::uint16_t port, unsigned interfaceIndex,
                              std::chrono::milliseconds timeout) noexcept;
};

} // namespace quenvar

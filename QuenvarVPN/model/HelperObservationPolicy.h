#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quenvar {

// Paces the helper status probes of the connected tick: at most one outstanding, the next no sooner than 3 s after
// the last accepted one completed. Only the tick changes it.
struct HelperObservationPolicy {
    static constexpr double minimumInterval = 3.0; // seconds of uptime

    // The one outstanding probe.
    struct Ticket {
        std::uint64_t sequence = 0;
        std::int64_t revision = 0; // connectionRevision when the probe started

        friend bool operator==(const Ticket&, const Ticket&) = default;
    };

    std::optional<Ticket> inFlight;
    std::uint64_t sequence = 0; // of the last probe started; wraps
    // Uptime when the last accepted probe completed; minus infinity, so the first tick may probe at once.
    double completedAt = -std::numeric_limits<double>::infinity();
};

} // namespace quenvar

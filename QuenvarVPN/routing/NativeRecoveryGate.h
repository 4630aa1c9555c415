#pragma once

#include <cstdint>
#include <optional>

namespace quenvar {

// What decides, from the health probes of the connected service route, whether to switch to a fallback route. The
// model owns it; times are seconds of uptime.
struct NativeRecoveryGate {
    std::int64_t failures = 0;  // consecutive failed probes
    std::int64_t successes = 0; // consecutive successful probes
    std::optional<double> firstSuccess;
    std::optional<double> previous;
    double nextSwitch = 0; // no switch is decided before this time

    friend bool operator==(const NativeRecoveryGate&, const NativeRecoveryGate&) = default;
};

} // namespace quenvar

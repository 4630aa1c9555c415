#pragma once

#include "QuenvarCore/base/Random.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace quenvar {

// What decides, from capacity samples of the connected route, when to move an automatic connection to a freer
// server. The model owns it; times are seconds of uptime.
struct NativeRebalanceGate {
    double nextSample = std::numeric_limits<double>::infinity();
    double earliestMove = std::numeric_limits<double>::infinity();
    std::optional<double> pressureSince;
    std::optional<double> lastSample;
    std::optional<std::int64_t> attemptedEpoch;
    std::string seed; // per gate: the text of a fresh random UUID

    // A new gate with a fresh seed from `random`.
    static NativeRebalanceGate fresh(RandomSource& random);

    friend bool operator==(const NativeRebalanceGate&, const NativeRebalanceGate&) = default;
};

} // namespace quenvar

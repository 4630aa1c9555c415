#pragma once

#include "QuenvarVPN/subscription/NativeAccountState.h"

#include <optional>
#include <string_view>

namespace quenvar {

// Takes only newer account observations and confirms a blocking status (traffic limit, expiry, disabled) only when
// two agreeing observations at most 90 s apart report it, so that one stray answer never blocks the user.
struct AccountEntitlementGate {
    std::optional<NativeAccountState> previous;
    double lastObservation = -1;

    // False, and the gate unchanged, unless the state is newer than the last one taken and `now` (Unix seconds) lies
    // in [observedAt, validUntil). Otherwise the state becomes the previous one, and the result is true exactly when
    // it confirms a block: a blocking status, and a previous state of the same status, last reset, expiry and total
    // observed at most 90 s before it.
    bool observe(const NativeAccountState& state, double now);

    // The message shown for a blocking status; none for "active" and anything else.
    static std::optional<std::string_view> blockingMessage(const NativeAccountState& state);
};

} // namespace quenvar

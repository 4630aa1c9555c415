#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/subscription/AccountEntitlementGate.h"
#include "QuenvarVPN/subscription/NativeAccountState.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// The account-state reader: a document either reads into a state that keeps every rule it was read by, or fails
// with its named error. A read state goes through the gate twice: the same observation is never taken again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    constexpr double now = 1'700'000'000;
    try {
        const quenvar::NativeAccountState state = quenvar::NativeAccountState::parse(bytes, now);
        if (!(state.observedAt <= now && now < state.validUntil && state.validUntil <= state.observedAt + 60) ||
            state.usedBytes < 0 || state.totalBytes < 0 || state.expiresAt < 0 ||
            state.configurationRevision.size() != 64 || (state.lastResetAt && *state.lastResetAt > now)) {
            std::abort();
        }
        quenvar::AccountEntitlementGate gate;
        (void)gate.observe(state, now);
        if (gate.observe(state, now)) {
            std::abort();
        }
    } catch (const quenvar::NativeRoutingError&) {
    } catch (const quenvar::StrictJSONError&) {
    }
    return 0;
}

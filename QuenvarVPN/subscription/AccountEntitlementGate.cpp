/*
 * Decides when a blocking account status is certain enough to act on. A state must be newer and
 * currently valid to be taken, and it then becomes the one the next state is compared with.
 */
#include "QuenvarVPN/subscription/AccountEntitlementGate.h"

namespace quenvar {
namespace {

constexpr double confirmationWindowSeconds = 90;

} // namespace

bool AccountEntitlementGate::observe(const NativeAccountState& state, double now) {
    // Written so that a `now` that is not a number takes nothing.
    if (!(state.observedAt > lastObservation && now >= state.observedAt && now < state.validUntil)) {
        return false;
    }
    lastObservation = state.observedAt;
    // With equal details, "limited" observed at 1000 and again at 1090 confirms the block; at 1091
    // it does not.
    const bool confirmed = blockingMessage(state).has_value() && previous.has_value() &&
                           previous->status == state.status && previous->lastResetAt == state.lastResetAt &&
                           previous->expiresAt == state.expiresAt && previous->totalBytes == state.totalBytes &&
                           state.observedAt - previous->observedAt <= confirmationWindowSeconds;
    // Stored even when nothing is confirmed, so an "active" state between two blocking ones breaks
    // the pair.
    previous = state;
    return confirmed;
}

std::optional<std::string_view> AccountEntitlementGate::blockingMessage(const NativeAccountState& state) {
    if (state.status == "limited") {
        return "Лимит трафика исчерпан. Продлите подписку или дождитесь сброса лимита.";
    }
    if (state.status == "expired") {
        return "Срок подписки закончился. Продлите её в боте.";
    }
    if (state.status == "disabled") {
        return "Подписка отключена. Обратитесь в поддержку.";
    }
    return std::nullopt;
}

} // namespace quenvar

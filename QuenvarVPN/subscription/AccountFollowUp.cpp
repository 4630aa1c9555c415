/*
 * Turns account poll results into decisions and sets the wait before the next poll. A newer state
 * passes through the gate for blocking and through the revision check for refreshing, while
 * failures lengthen the wait. The caller carries out the decisions and reports back how refreshes
 * and polls ended.
 */
#include "QuenvarVPN/subscription/AccountFollowUp.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace quenvar {
namespace {

// Uniform over the closed range [low, high], from 53 random bits.
double uniform(RandomSource& random, double low, double high) {
    unsigned char bytes[8];
    random.fill(bytes, sizeof bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    constexpr std::uint64_t top = (std::uint64_t(1) << 53) - 1;
    // Dividing by the largest 53-bit value makes both ends reachable: 0 gives low and top gives
    // high.
    const double unit = static_cast<double>(value & top) / static_cast<double>(top);
    return low + unit * (high - low);
}

} // namespace

void AccountFollowUp::restart() {
    const int keptFailures = failures;
    *this = AccountFollowUp{};
    failures = keptFailures;
}

std::optional<AccountFollowUp::Decision> AccountFollowUp::take(const NativeAccountState& state, double serverNow,
                                                               double uptime, bool refreshing) {
    if (!(state.observedAt > observed)) {
        return std::nullopt;
    }
    // Advances even if the gate then refuses the state as outside its validity, so that state is
    // not taken again.
    observed = state.observedAt;
    failures = 0;
    Decision decision;
    const bool confirmed = gate.observe(state, serverNow);
    if (state.status == "active") {
        decision.blockCleared = true;
    } else if (const auto message = AccountEntitlementGate::blockingMessage(state); confirmed && message) {
        decision.confirmedBlock = std::string(*message);
    }
    if (!configurationRevision) {
        configurationRevision = state.configurationRevision;
    } else if (state.status == "active" && state.configurationRevision != *configurationRevision &&
               uptime >= refreshAfter && !refreshing) {
        // Only the spacing is set here, not the revision: a refresh asked for at uptime 100 can be
        // asked for again from 160 until refreshed() records the revision.
        refreshAfter = uptime + revisionRefreshSpacing;
        decision.refreshForRevision = true;
    }
    return decision;
}

void AccountFollowUp::refreshed(const std::string& revision) {
    configurationRevision = revision;
}

void AccountFollowUp::failed() {
    // Two blocking states with a failed poll between them therefore cannot confirm each other; the
    // gate's last observation time stays.
    gate.previous.reset();
    failures = std::min(failures + 1, maximumFailures);
}

double AccountFollowUp::nextDelay(bool applicationActive, RandomSource& random) const {
    const double share = applicationActive ? uniform(random, 25, 35) : uniform(random, 55, 75);
    // Failures 0 to 4 give 30, 60, 120, 240 and 300 (480 capped). With none, an active share of 27
    // is still raised to 30.
    const double backoff = std::min(30.0 * static_cast<double>(1 << std::clamp(failures, 0, maximumFailures)), 300.0);
    return std::max(share, backoff);
}

void applyAccountState(SubscriptionSummary& summary, const NativeAccountState& state) {
    // A summary never updated counts as observed at -1, so a state observed at 0 is accepted.
    if (!(state.observedAt > summary.accountExpiryObservedAt.value_or(-1))) {
        return;
    }
    summary.usedBytes = state.usedBytes;
    summary.totalBytes = state.totalBytes;
    summary.expiresAt =
        state.expiresAt > 0
            ? std::optional(Clock::WallTime(std::chrono::seconds(static_cast<std::int64_t>(state.expiresAt))))
            : std::nullopt;
    summary.accountExpiryObservedAt = state.observedAt;
}

} // namespace quenvar

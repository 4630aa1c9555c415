#pragma once

#include "QuenvarCore/base/Random.h"
#include "QuenvarVPN/subscription/AccountEntitlementGate.h"
#include "QuenvarVPN/subscription/NativeAccountState.h"
#include "QuenvarVPN/subscription/SubscriptionSummary.h"

#include <optional>
#include <string>

namespace quenvar {

// What the model keeps between account polls of one subscription and installation, and the decisions each answer
// leads to. The model keeps the followed context and the block message shown (other subscription operations set
// them too) and applies the decisions (summary, messages, disconnect, refresh); this keeps the rules.
struct AccountFollowUp {
    static constexpr int maximumFailures = 4;
    static constexpr double revisionRefreshSpacing = 60; // uptime seconds between two revision-triggered refreshes

    std::string context;  // the subscription URL, U+0000 and the installation identifier, compared as text
    double observed = -1; // observedAt of the last state taken
    std::optional<std::string> configurationRevision; // the revision last taken over
    double refreshAfter = 0;                          // uptime before which no revision-triggered refresh starts
    AccountEntitlementGate gate;
    int failures = 0; // consecutive failed polls, 0 to 4

    // Another subscription or installation is followed: everything but the back-off starts afresh.
    void restart();

    // What one newer state means.
    struct Decision {
        std::optional<std::string> confirmedBlock; // a block confirmed by this state: show it, end the connection
        bool blockCleared = false;                 // an "active" state: the block message goes
        std::optional<std::string> clearedMessage; // the block message that was shown before
        bool refreshForRevision = false;           // a new configuration revision: refresh the subscription
    };

    // None for a state not newer than the last one taken (nothing changes). Otherwise the state is taken: the
    // failures are reset, the gate observes it at `serverNow` (the server's clock), and a new revision of an
    // "active" state asks for a refresh at most once per 60 s of `uptime` and never while `refreshing`. The first
    // revision after a fresh start is only recorded.
    std::optional<Decision> take(const NativeAccountState& state, double serverNow, double uptime, bool refreshing);

    // The revision-triggered refresh ended without an error: its revision counts as taken over. One that failed
    // repeats at the next differing state once the spacing has passed.
    void refreshed(const std::string& revision);

    // A poll that failed without a client failure: the gate forgets its previous state and the back-off grows.
    void failed();

    // Seconds until the next poll: a random share of 25...35 s while the application is active, 55...75 s
    // otherwise, never less than the back-off min(30 × 2^failures, 300) s.
    double nextDelay(bool applicationActive, RandomSource& random) const;
};

// The summary with a newer account state's traffic and expiry (an expiry of 0 clears it); a state not newer than
// the one that last set them changes nothing. The update interval, the device binding and the support link stay.
void applyAccountState(SubscriptionSummary& summary, const NativeAccountState& state);

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// Traffic, expiry and service hints of the current subscription, as the subscription headers and the account state
// give them.
struct SubscriptionSummary {
    std::optional<std::int64_t> usedBytes; // upload plus download
    std::optional<std::int64_t> totalBytes;
    std::optional<Clock::WallTime> expiresAt;
    std::optional<double> accountExpiryObservedAt; // Unix seconds of the account state that set the three above
    int updateIntervalHours = 1;
    bool hwidActive = false; // the service binds the subscription to devices
    std::optional<std::string> supportURL;

    // "ui.usageOfTotal" with the used and the total amounts in the language's format, when both are known and the
    // total is above 0; else "ui.trafficUnavailable".
    std::string usageText(std::string_view language) const;

    friend bool operator==(const SubscriptionSummary&, const SubscriptionSummary&) = default;
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Clock.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The key=value pairs of a "subscription-userinfo" value, the one reader of it: split at ";" dropping empty pieces;
// each piece split once at "=", where an empty part does not use up the split ("=upload=5" is upload 5, "upload==5"
// nothing); parts trimmed of blanks (not line breaks); a value that is no signed 64-bit decimal skips its pair. Keys
// lower-cased, a later key winning.
std::map<std::string, std::int64_t, std::less<>> subscriptionUserInfoPairs(std::string_view value);

// Traffic, expiry and account status of a subscription, from its response headers or the account state.
// Times are Unix seconds.
struct SubscriptionMetadata {
    static constexpr std::size_t maximumUserInfoBytes = 2048;
    static constexpr std::int64_t latestUnixSeconds = 253402300799; // the last second of the year 9999

    std::int64_t used = 0;
    std::int64_t total = 0;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> resets;
    std::optional<double> accountObservedAt;
    std::optional<std::string> accountStatus;

    // From the "subscription-userinfo" and "subscription-refill-date" values. None unless the user info is at most
    // 2048 bytes and holds "upload", "download" and "total", none of them negative, with upload + download within
    // 64 bits. "expire" and the refill date count only within 1...253402300799.
    static std::optional<SubscriptionMetadata> fromHeaders(std::optional<std::string_view> userInfo,
                                                           std::optional<std::string_view> refillDate);

    // The account status's failure first; then expired once the expiry is at or before now; then trafficLimit when
    // a total of at least 1 is used up; else none.
    static std::optional<ClientFailureCode> accessFailure(const SubscriptionMetadata& metadata, Clock::WallTime now);

    friend bool operator==(const SubscriptionMetadata&, const SubscriptionMetadata&) = default;
};

} // namespace quenvar

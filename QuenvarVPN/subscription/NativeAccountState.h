#pragma once

#include "QuenvarCore/format/StrictValue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The service's account state ("quenvar-account-state"), read strictly: status, traffic, expiry and the revision of
// the subscription's configurations, as observed at one moment and valid for at most a minute.
struct NativeAccountState {
    static constexpr std::size_t maximumBytes = 4096;

    double observedAt = 0; // Unix seconds
    double validUntil = 0;
    std::string status; // "active", "limited", "expired" or "disabled"
    std::int64_t usedBytes = 0;
    std::int64_t totalBytes = 0;
    double expiresAt = 0; // 0: no end
    std::optional<double> lastResetAt;
    std::string configurationRevision; // 64 lower-case hexadecimal digits

    // `now` is the service's clock in Unix seconds as the caller estimates it. Throws NativeRoutingError format for
    // a malformed or differently shaped document, expired for one outside its window or naming another refresh
    // period; the first failing check decides.
    static NativeAccountState parse(std::string_view document, double now);

    // A member that is a JSON string of 1 to 19 ASCII digits whose value fits a signed 64-bit integer; throws format
    // otherwise, an absent member included.
    static std::int64_t byteCount(std::string_view key, const StrictObject& object);

    friend bool operator==(const NativeAccountState&, const NativeAccountState&) = default;
};

} // namespace quenvar

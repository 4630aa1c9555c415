/*
 * Turns the status and headers of a routing-API response into either an error code or a server
 * time, and carries that time forward on the local monotonic clock. Date becomes whole Unix
 * seconds, a reply widens them to the latest possible arrival time, and a lease adds the uptime
 * elapsed since its start. Times that cannot be relied on end in the expired error.
 */
#include "QuenvarVPN/routing/NativeServerReply.h"

#include "QuenvarCore/base/HTTPDate.h"

#include <chrono>
#include <cmath>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

// The length of a date such as "Thu, 01 Jan 1970 00:00:00 GMT".
constexpr std::size_t imfFixdateBytes = 29;

} // namespace

double nativeUptimeSeconds(const Clock& clock) noexcept {
    return std::chrono::duration<double>(clock.monotonicNow().time_since_epoch()).count();
}

double NativeServerReply::latestServerTime() const {
    // The finiteness tests are needed beside the range tests: every ordered comparison with NaN is
    // false, so NaN would pass those alone.
    if (!std::isfinite(serverSeconds) || serverSeconds < 0 ||
        serverSeconds > static_cast<double>(nativeLatestUnixSeconds) || !std::isfinite(responseSeconds) ||
        responseSeconds < 0) {
        throw NativeRoutingError(Code::expired);
    }
    // With a Date of 1000 and a transfer of 0.5 s the result is 1001.5.
    return serverSeconds + 1 + responseSeconds;
}

double NativeServerLease::serverTime(double uptime) const {
    const double elapsed = uptime - started;
    // Testing the difference covers both operands, since a NaN or infinite input makes it
    // non-finite.
    if (!std::isfinite(elapsed) || elapsed < 0) {
        throw NativeRoutingError(Code::expired);
    }
    return serverAtStart + elapsed;
}

std::optional<NativeRoutingError::Code> nativeResponseError(int status, std::optional<std::string_view> access,
                                                            std::optional<std::string_view> bypassState,
                                                            std::optional<std::string_view> error) noexcept {
    // Decided before the switch, because a 503 counts as maintenance only when both headers agree.
    // A 503 without the state header reaches the default case and is unavailable too.
    if (status == 503 && bypassState) {
        return *bypassState == "maintenance" && error == "bypass-maintenance" ? Code::bypassMaintenance
                                                                              : Code::unavailable;
    }
    switch (status) {
    case 200:
        return std::nullopt;
    case 401:
    case 403:
        // An absent header compares unequal to every text, so it falls through to unauthorized, as
        // does an unknown value.
        if (access == "expired") {
            return Code::accountExpired;
        }
        if (access == "limited") {
            return Code::accountLimited;
        }
        if (access == "disabled") {
            return Code::accountDisabled;
        }
        if (access == "device-revoked") {
            return Code::deviceRevoked;
        }
        if (access == "access-denied") {
            return Code::revoked;
        }
        return Code::unauthorized;
    case 426:
        return Code::updateRequired;
    case 429:
        return Code::rateLimited;
    default:
        return Code::unavailable;
    }
}

std::optional<bool> nativeBypassMaintenance(std::optional<std::string_view> value) {
    if (!value) {
        return std::nullopt;
    }
    if (*value == "maintenance") {
        return true;
    }
    if (*value == "available") {
        return false;
    }
    throw NativeRoutingError(Code::format);
}

double nativeServerSeconds(std::optional<std::string_view> date, std::optional<std::string_view> age) {
    if (!date || date->size() != imfFixdateBytes || (age && *age != "0")) {
        throw NativeRoutingError(Code::expired);
    }
    const std::optional<std::int64_t> seconds = parseIMFFixdate(*date);
    if (!seconds || *seconds > nativeLatestUnixSeconds) {
        throw NativeRoutingError(Code::expired);
    }
    // Exact: the largest accepted value lies far below 2^53.
    return static_cast<double>(*seconds);
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The last second of the year 9999: the largest Unix time any routing-API date or timestamp may carry.
inline constexpr std::int64_t nativeLatestUnixSeconds = 253402300799;

// The clock's monotonic time in seconds: the uptime every routing-API exchange and session is timed by.
double nativeUptimeSeconds(const Clock& clock) noexcept;

// The result of one routing-API exchange, as every transport returns it.
struct NativeServerReply {
    std::string data;                      // the body, already held to the request's limit
    double serverSeconds = 0;              // Unix seconds from the Date header (nativeServerSeconds)
    double started = 0;                    // uptime seconds when the exchange began
    std::optional<bool> bypassMaintenance; // X-Quenvar-Bypass-State; absent without the header
    double responseSeconds = 0;            // duration of the response transfer; 0 where the transport cannot measure it

    // The latest server time at which the reply can have arrived: serverSeconds + 1 (the Date header's whole-second
    // resolution) + responseSeconds. Throws expired unless serverSeconds is finite and in 0...the last second of
    // 9999 and responseSeconds finite and not negative.
    double latestServerTime() const;
};

// One routing-API session's mapping between local uptime and server time.
struct NativeServerLease {
    double started = 0;       // uptime seconds when the session request began
    double serverAtStart = 0; // the server time taken for `started` (the reply's serverSeconds + 1)
    double deadline = 0;      // uptime seconds when the session ends

    // serverAtStart + (uptime − started). Throws expired unless (uptime − started) is finite and not negative: a
    // clock that runs backwards or is not a number cannot judge any validity window.
    double serverTime(double uptime) const;
};

// The error that a response's status and the headers X-Quenvar-Access, X-Quenvar-Bypass-State and X-Quenvar-Error
// stand for; none for success (200 only). Comparisons are exact.
std::optional<NativeRoutingError::Code> nativeResponseError(int status, std::optional<std::string_view> access,
                                                            std::optional<std::string_view> bypassState,
                                                            std::optional<std::string_view> error) noexcept;

// X-Quenvar-Bypass-State of a successful response: "maintenance" true, "available" false, absent none. Throws
// format for any other value.
std::optional<bool> nativeBypassMaintenance(std::optional<std::string_view> value);

// The server clock of a fresh reply from its Date and Age headers: Date exactly one canonical IMF-fixdate (29
// bytes) between 1970 and 9999, Age absent or exactly "0" (a cached reply is stale). Throws expired otherwise.
double nativeServerSeconds(std::optional<std::string_view> date, std::optional<std::string_view> age);

} // namespace quenvar

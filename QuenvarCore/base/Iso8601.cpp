/*
 * Formats a wall time as UTC text through one shared routine, with the milliseconds printed or
 * dropped.
 */
#include "QuenvarCore/base/Iso8601.h"

#include <cstdio>
#include <ctime>

namespace quenvar {
namespace {

std::string format(Clock::WallTime time, bool withMilliseconds) {
    using namespace std::chrono;
    // floor, not a cast: a time before 1970 must not round towards the next second.
    const auto milliseconds = floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    long long seconds = milliseconds / 1000;
    long long fraction = milliseconds % 1000;
    // Division rounds towards zero, so a negative remainder borrows a second: -1 ms becomes second
    // -1 with fraction 999, printed as 1969-12-31T23:59:59.999Z.
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r fills the caller's own structure, so concurrent calls share nothing. A failed
    // conversion gives the same fixed text for both forms, without milliseconds.
    if (::gmtime_r(&whole, &parts) == nullptr) {
        return "0000-00-00T00:00:00Z";
    }
    char text[48];
    if (withMilliseconds) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    }
    return text;
}

} // namespace

std::string iso8601(Clock::WallTime time) {
    return format(time, false);
}

std::string iso8601Milliseconds(Clock::WallTime time) {
    return format(time, true);
}

} // namespace quenvar

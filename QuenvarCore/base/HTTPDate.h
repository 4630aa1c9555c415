#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// HTTP dates in the IMF-fixdate form (RFC 9110), "Sun, 06 Nov 1994 08:49:37 GMT": English day and month names, a
// two-digit day, a four-digit year, GMT only.

// Seconds since 1970 of the one canonical spelling of a date in the years 1970 to 9999; none for anything else: a
// weekday that does not fit the date, a day the month lacks, an hour past 23, a second past 59, other letter case,
// other spacing, any other zone or form.
std::optional<std::int64_t> parseIMFFixdate(std::string_view text);

// The IMF-fixdate text of seconds since 1970 in 0...253402300799; none outside.
std::optional<std::string> formatIMFFixdate(std::int64_t seconds);

} // namespace quenvar

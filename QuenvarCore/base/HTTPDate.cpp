/*
 * Converts between seconds since 1970 and the fixed 29-character HTTP date. Formatting splits the
 * seconds into a day number and a time of day and lets the chrono calendar find the date and
 * weekday. Parsing reads fields by position, checks their ranges, computes the seconds and then
 * formats them again, so the formatter has the last word on what is accepted. A change to the
 * formatter's output therefore changes what the parser takes.
 */
#include "QuenvarCore/base/HTTPDate.h"

#include <array>
#include <chrono>

namespace quenvar {
namespace {

constexpr std::int64_t latestSeconds = 253402300799; // 9999-12-31 23:59:59
constexpr std::int64_t secondsPerDay = 86400;

constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Accepts digits only, so a sign or a space gives none. There is no overflow check: callers pass
// two or four characters, at most 9999.
std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// Needs a value of 0 to 99; a larger one would make the first character something other than a
// digit.
void appendTwoDigits(std::string& text, unsigned value) {
    text.push_back(static_cast<char>('0' + value / 10));
    text.push_back(static_cast<char>('0' + value % 10));
}

} // namespace

std::optional<std::string> formatIMFFixdate(std::int64_t seconds) {
    // Refusing negative values keeps the division and remainder below from going negative, and the
    // upper bound keeps the year to four digits.
    if (seconds < 0 || seconds > latestSeconds) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // For example, 784111777 is day 9075, 1994-11-06, with 31777 seconds left, which is 08:49:37.
    const sys_days day{days{seconds / secondsPerDay}};
    const year_month_day date{day};
    const weekday weekdayOfDate{day};
    const auto timeOfDay = seconds % secondsPerDay;

    std::string text;
    text.reserve(29);
    // c_encoding counts from Sunday as 0, which is why the table starts with "Sun".
    text += weekdays[weekdayOfDate.c_encoding()];
    text += ", ";
    appendTwoDigits(text, static_cast<unsigned>(date.day()));
    text += ' ';
    text += months[static_cast<unsigned>(date.month()) - 1];
    text += ' ';
    const int yearNumber = static_cast<int>(date.year());
    // The year goes out in two halves: 1994 as 19 and 94.
    appendTwoDigits(text, static_cast<unsigned>(yearNumber / 100));
    appendTwoDigits(text, static_cast<unsigned>(yearNumber % 100));
    text += ' ';
    appendTwoDigits(text, static_cast<unsigned>(timeOfDay / 3600));
    text += ':';
    appendTwoDigits(text, static_cast<unsigned>(timeOfDay / 60 % 60));
    text += ':';
    appendTwoDigits(text, static_cast<unsigned>(timeOfDay % 60));
    text += " GMT";
    return text;
}

std::optional<std::int64_t> parseIMFFixdate(std::string_view text) {
    // "Www, DD Mmm YYYY hh:mm:ss GMT": every field at a fixed place.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto dayNumber = digits(text.substr(5, 2));
    const auto yearNumber = digits(text.substr(12, 4));
    const auto hour = digits(text.substr(17, 2));
    const auto minute = digits(text.substr(20, 2));
    const auto second = digits(text.substr(23, 2));
    std::size_t monthIndex = 0;
    // Case matters here. An unknown month leaves the index at 12, which is refused below.
    while (monthIndex < months.size() && months[monthIndex] != text.substr(8, 3)) {
        ++monthIndex;
    }
    if (!dayNumber || !yearNumber || !hour || !minute || !second || monthIndex == months.size() || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{*yearNumber}, month{static_cast<unsigned>(monthIndex + 1)},
                              day{static_cast<unsigned>(*dayNumber)}};
    // Must come before the conversion to sys_days, which would carry a day such as 30 February
    // over into March instead of failing.
    if (!date.ok()) {
        return std::nullopt;
    }
    const std::int64_t seconds = static_cast<std::int64_t>(sys_days{date}.time_since_epoch().count()) * secondsPerDay +
                                 *hour * 3600 + *minute * 60 + *second;
    // Formatting again decides the rest: the weekday must be the date's own, and the range that of the formatter.
    const std::optional<std::string> canonical = formatIMFFixdate(seconds);
    if (!canonical || *canonical != text) {
        return std::nullopt;
    }
    return seconds;
}

} // namespace quenvar

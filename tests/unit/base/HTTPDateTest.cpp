/*
 * Checks that seconds since 1970 and the fixed-length GMT date text of HTTP convert into each
 * other exactly, and that both directions answer nullopt for what they cannot represent.
 */
#include "QuenvarCore/base/HTTPDate.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

TEST(HTTPDateTest, FormatsAndParsesTheOneCanonicalSpelling) {
    struct Row {
        std::int64_t seconds;
        std::string_view text;
    };
    // The rows sit on calendar edges: the epoch, the leap day of 2000 (divisible by 400), the last
    // second of February 2100, which has no 29th, and the last second of a four-digit year.
    const Row rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4107542399, "Sun, 28 Feb 2100 23:59:59 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(formatIMFFixdate(row.seconds), std::string(row.text));
        EXPECT_EQ(parseIMFFixdate(row.text), row.seconds);
    }
    EXPECT_EQ(formatIMFFixdate(-1), std::nullopt);
    EXPECT_EQ(formatIMFFixdate(253402300800), std::nullopt);
}

TEST(HTTPDateTest, RefusesEveryOtherSpelling) {
    // Most rows spoil one detail of a good date, such as a weekday that disagrees with the date.
    // The explicit length of 29 keeps the NUL in the view, so that row has the right size and must
    // fail on its last byte.
    for (std::string_view text : std::initializer_list<std::string_view>{
             "Mon, 29 Feb 2100 00:00:00 GMT", // 2100 is no leap year
             "Tue, 31 Apr 2024 00:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 gmt", "Sun, 06 Nov 1994 08:49:37 GMT\n",
             "Sun,06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 8:49:37 GMT", "Sun, 06 Nov 1994 08:49:3x GMT",
             "Sun, 06 Nov 1994 08-49-37 GMT", "Sun, 06 Nov 1994 08:60:37 GMT", "Sun, 0x Nov 1994 08:49:37 GMT",
             std::string_view("Sun, 06 Nov 1994 08:49:37 GM\0", 29), "Sun, 06 Nox 1994 08:49:37 GMT",
             "Sat, 06 Nov 1994 08:49:37 GMT", "", "Sun, 06 Nov 1994"}) {
        SCOPED_TRACE(std::string(text));
        EXPECT_EQ(parseIMFFixdate(text), std::nullopt);
    }
}

} // namespace
} // namespace quenvar

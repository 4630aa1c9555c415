/*
 * Checks how the headers of a subscription response become a summary, and how that summary is
 * shown, written as JSON and saved to disk. The header tests start from an earlier summary,
 * because a header that is missing or unusable has to leave the earlier value standing. Cases sit
 * in tables whose row name goes to SCOPED_TRACE, so a failure inside the shared loop still tells
 * which input caused it. The storage tests compare whole summaries after reading them back, which
 * catches a field lost on either the writing or the reading side.
 */
#include "QuenvarVPN/subscription/SubscriptionSummary.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarCore/subscription/SubscriptionMetadata.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

// The cast multiplies up to the clock's own tick, so the argument has to lie within the clock's
// range. With nanosecond ticks in 64 bits that ends near 9'223'372'036 seconds, which is why the
// year 9999 row below builds its expected value from duration::max() instead of calling this.
Clock::WallTime unixTime(std::int64_t seconds) {
    return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(std::chrono::seconds(seconds)));
}

TEST(SubscriptionUserInfoPairs, SplitsOnceAtTheFirstNonEmptyPart) {
    using Pairs = std::map<std::string, std::int64_t, std::less<>>;
    // Equals signs before the key are skipped, and the next one splits the piece: "=upload=5"
    // gives "upload" and "5", while "upload==5" leaves "=5", which is no number. In the bounds row
    // c is one above INT64_MAX, so it is dropped alone and its neighbours a and b survive.
    const struct {
        const char* name;
        std::string value;
        // Keys are expected in lower case, which is also why TOTAL=2 overwrites total=1. A piece
        // without a valid number has no entry at all; a zero here would look like a real figure.
        Pairs pairs;
    } rows[] = {
        {"a leading equals sign does not use up the split", "=upload=5", {{"upload", 5}}},
        {"a doubled equals sign leaves no number", "upload==5", {}},
        {"empty pieces and blanks around the parts", ";; Upload = 7 ;;DOWNLOAD=\t8", {{"upload", 7}, {"download", 8}}},
        {"a later key wins", "total=1;TOTAL=2", {{"total", 2}}},
        {"a line break is no blank", "total=\n3", {}},
        {"a decimal point is no integer", "total=3.5", {}},
        {"signed 64-bit bounds",
         "a=-9223372036854775808;b=9223372036854775807;c=9223372036854775808",
         {{"a", INT64_MIN}, {"b", INT64_MAX}}},
        {"a piece without a value", "upload;total=", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing whole maps also fails on an extra entry, not just on a missing or wrong one.
        EXPECT_EQ(subscriptionUserInfoPairs(row.value), row.pairs);
    }
}

TEST(SubscriptionSummaryHeaders, EachHeaderChangesOnlyWhatItCanSay) {
    // The fields are filled with values unlike the defaults, so a header that wrongly resets a
    // field shows up as a difference.
    SubscriptionSummary base;
    base.usedBytes = 50;
    base.totalBytes = 500;
    base.expiresAt = unixTime(1'800'000'000);
    base.updateIntervalHours = 12;
    base.hwidActive = true;
    base.supportURL = "https://support.example/old";

    // Same values as base plus the time at which the account reported its expiry. With that set,
    // expire=0 in the header no longer clears expiresAt, though the traffic figures of the same
    // header still count.
    SubscriptionSummary observed = base;
    observed.accountExpiryObservedAt = 1'700'000'000;

    const struct {
        const char* name;
        SubscriptionSummary base;
        HTTPSHeaders headers;
        // Edits a copy of the row's base, so a row names just the fields that change; an empty
        // body means the headers must change nothing.
        std::function<void(SubscriptionSummary&)> expected;
    } rows[] = {
        {"upload, download, total and expire 0 clear the expiry",
         base,
         {{"Subscription-Userinfo", "upload=1; download=2; total=10; expire=0"}},
         [](auto& s) {
             // Used bytes are upload plus download, here 1 + 2. An expire of 0 means no expiry and
             // empties the field, rather than giving a date in 1970.
             s.usedBytes = 3;
             s.totalBytes = 10;
             s.expiresAt.reset();
         }},
        {"download missing leaves the used bytes",
         base,
         {{"subscription-userinfo", "upload=5;total=100"}},
         [](auto& s) {
             // Without download there is no sum, so the earlier 50 stays instead of becoming 5,
             // while total is taken on its own. The next two rows keep 50 for the same reason: a
             // negative upload counts as missing, and INT64_MAX + 1 does not fit.
             s.totalBytes = 100;
         }},
        {"a negative figure counts for nothing",
         base,
         {{"subscription-userinfo", "upload=-1;download=2;total=-5"}},
         [](auto&) {
         }},
        {"a sum past 64 bits leaves the used bytes",
         base,
         {{"subscription-userinfo", "upload=9223372036854775807;download=1"}},
         [](auto&) {
         }},
        {"an expire sets the expiry",
         base,
         {{"subscription-userinfo", "expire=1900000000"}},
         [](auto& s) {
             s.expiresAt = unixTime(1'900'000'000);
         }},
        {"expire -1 and 253402300800 are out of range",
         base,
         {{"subscription-userinfo", "expire=-1"}, {"subscription-userinfo", "expire=253402300800"}},
         [](auto&) {
         }},
        // Past the clock's range (2262) the expiry is held as the clock's last whole second.
        {"the last second below the limit counts",
         base,
         {{"subscription-userinfo", "expire=253402300799"}},
         [](auto& s) {
             // The clock's maximum has a fraction of a second, so it is floored to whole seconds;
             // the summaries are compared for exact equality.
             s.expiresAt = Clock::WallTime(std::chrono::floor<std::chrono::seconds>(Clock::WallTime::duration::max()));
         }},
        {"an account observation makes the header's expire older news",
         observed,
         {{"subscription-userinfo", "upload=1;download=1;expire=0"}},
         [](auto& s) {
             s.usedBytes = 2;
         }},
        {"an interval above the cap gives the cap",
         base,
         {{"profile-update-interval", "500"}},
         [](auto& s) {
             // The cap is 168 hours, one week. A value that is zero, negative or not a number is
             // not clamped but ignored, so the rows below keep 12.
             s.updateIntervalHours = 168;
         }},
        {"an interval of 0, a negative or a word keeps the previous one",
         base,
         {{"profile-update-interval", "0"}},
         [](auto&) {
         }},
        {"a negative interval keeps the previous one",
         base,
         {{"profile-update-interval", "-3"}},
         [](auto&) {
         }},
        {"an interval word keeps the previous one",
         base,
         {{"profile-update-interval", "daily"}},
         [](auto&) {
         }},
        {"device binding off for anything but true",
         base,
         {{"x-hwid-active", "yes"}},
         [](auto& s) {
             // A header that is present with any other word switches the flag off. Rows without
             // the header keep the base's true, so absent and "not true" are different cases.
             s.hwidActive = false;
         }},
        {"device binding in any case",
         SubscriptionSummary{},
         {{"x-hwid-active", "TRUE"}},
         [](auto& s) {
             // Starts from a default summary, where the flag is false, because with base the
             // result would be true even if the header were ignored.
             s.hwidActive = true;
         }},
        {"an https support link replaces the old",
         base,
         {{"support-url", "https://t.me/quenvar_support"}},
         [](auto& s) {
             // Replaces the old link only if the new one is accepted. The refused links below
             // leave the old one in place and do not clear it.
             s.supportURL = "https://t.me/quenvar_support";
         }},
        {"an http support link is refused",
         base,
         {{"support-url", "http://support.example/"}},
         [](auto&) {
         }},
        {"a support link with a user is refused",
         base,
         {{"support-url", "https://user@support.example/"}},
         [](auto&) {
         }},
        {"a support link whose scheme is in capitals is refused",
         base,
         {{"support-url", "HTTPS://support.example/"}},
         [](auto&) {
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // applyingHeaders returns a new summary and leaves the row's base alone, so the expected
        // value needs a copy of its own to edit.
        SubscriptionSummary expected = row.base;
        row.expected(expected);
        EXPECT_EQ(row.base.applyingHeaders(row.headers), expected);
    }
}

// A title wins over subscription-name, an empty title falls through to the name, and the product's
// name appears when neither header is there. Text that fails to decode is returned as it was sent,
// prefix included.
TEST(SubscriptionSummaryHeaders, TitleDecodesBase64OnlyWhenItIsStrictAndUTF8) {
    // Cyrillic letters take two bytes each in UTF-8, so this title passes only if the decoded
    // bytes are kept whole. The bytes FF and FE in a later row can never occur in UTF-8.
    const std::string russian = "Квенвар Премиум";
    const struct {
        const char* name;
        HTTPSHeaders headers;
        std::string title;
    } rows[] = {
        {"the prefix in capitals", {{"Profile-Title", "BASE64:" + encodeBase64(russian)}}, russian},
        {"not Base64 after the prefix", {{"profile-title", "base64:not base64!"}}, "base64:not base64!"},
        {"Base64 of bytes that are no UTF-8",
         {{"profile-title", "base64:" + encodeBase64("\xff\xfe")}},
         "base64:" + encodeBase64("\xff\xfe")},
        {"a plain title", {{"profile-title", "Quenvar Family"}, {"subscription-name", "ignored"}}, "Quenvar Family"},
        {"an empty title gives the name, even an empty one", {{"profile-title", ""}, {"subscription-name", ""}}, ""},
        {"nothing gives the product's name", {}, "Quenvar VPN"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(subscriptionTitle(row.headers), row.title);
    }
}

TEST(SubscriptionSummaryText, ExpiryInTheLocalesMediumDateStyle) {
    SubscriptionSummary summary;
    // No expiry gives no text at all, which a caller can tell apart from an empty string.
    EXPECT_EQ(summary.expiryText("ru_RU"), std::nullopt);
    // Midday UTC, so that the date is the same in every time zone the tests run in.
    summary.expiresAt = unixTime(1'798'372'800); // 2026-12-27 12:00 UTC
    EXPECT_EQ(summary.expiryText("en_US"), "Dec 27, 2026");
    const auto russian = summary.expiryText("ru_RU");
    // Has to be an ASSERT, since the next lines dereference the optional. Only year and day are
    // looked for, so a different month spelling in the locale data does not fail the test.
    ASSERT_TRUE(russian);
    EXPECT_NE(russian->find("2026"), std::string::npos);
    EXPECT_NE(russian->find("27"), std::string::npos);
}

TEST(SubscriptionSummaryJSON, RoundTripsWithTheExpiryCountedFrom2001) {
    SubscriptionSummary summary;
    summary.usedBytes = 3;
    summary.totalBytes = 10;
    summary.expiresAt = unixTime(1'000'000'000);
    // The half second checks that fractions survive. One half is exact in binary, so the equality
    // below does not depend on rounding.
    summary.accountExpiryObservedAt = 1'700'000'000.5;
    summary.updateIntervalHours = 24;
    summary.hwidActive = true;
    summary.supportURL = "https://t.me/quenvar_support";

    const nlohmann::json json = summary.toJSON();
    // 978'307'200 is the number of seconds from 1970 to the start of 2001 in UTC, so the stored
    // figure is 21'692'800.
    EXPECT_EQ(json["expiresAt"], 1'000'000'000.0 - 978'307'200.0);
    EXPECT_EQ(SubscriptionSummary::fromJSON(json.dump()), summary);
    // Fields without a value are left out, not written as null, and the two that remain are the
    // ones the reader requires.
    EXPECT_EQ(SubscriptionSummary().toJSON().dump(), R"({"hwidActive":false,"updateIntervalHours":1})");

    // An expiry the service sets in the year 9999 is held as the clock's last second and reads back as written.
    const SubscriptionSummary far =
        SubscriptionSummary().applyingHeaders({{"subscription-userinfo", "expire=253402300799"}});
    ASSERT_TRUE(far.expiresAt);
    EXPECT_EQ(SubscriptionSummary::fromJSON(far.toJSON().dump()).expiresAt.has_value(), true);
    // Allows a second either way at the very end of the clock's range, where the round trip above
    // demands equal values.
    EXPECT_LE(std::chrono::abs(*SubscriptionSummary::fromJSON(far.toJSON().dump()).expiresAt - *far.expiresAt), 1s);
}

// The first five documents have one defect each, so every check has to throw by itself. Optional
// fields may be absent, but once present their type counts: 1.5 used bytes are refused, not
// rounded.
TEST(SubscriptionSummaryJSON, RefusesMissingRequiredFieldsAndWrongTypes) {
    const struct {
        const char* name;
        std::string document;
    } rows[] = {
        {"no hwidActive", R"({"updateIntervalHours":1})"},
        {"no updateIntervalHours", R"({"hwidActive":false})"},
        {"an interval of another type", R"({"updateIntervalHours":"1","hwidActive":false})"},
        {"a fractional used figure", R"({"updateIntervalHours":1,"hwidActive":false,"usedBytes":1.5})"},
        {"an expiry of another type", R"({"updateIntervalHours":1,"hwidActive":false,"expiresAt":"soon"})"},
        {"not an object", "[]"},
        {"not JSON", "{"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(SubscriptionSummary::fromJSON(row.document), StrictJSONError);
    }
}

TEST(SubscriptionSummaryJSON, LegacySaveIsPrivateAndReadsBack) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto directory = std::filesystem::temp_directory_path() / ("summary-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    SubscriptionSummary summary;
    summary.totalBytes = 7;
    summary.save(directory);
    const auto file = directory / SubscriptionSummary::legacyFileName;
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask strips the file type bits from st_mode; 0600 lets the owner read and write and
    // gives group and others nothing.
    EXPECT_EQ(status.st_mode & 0777, 0600);
    std::ifstream in(file);
    // The empty braces stand for a default iterator, which marks the end of the stream.
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(SubscriptionSummary::fromJSON(content), summary);
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace quenvar

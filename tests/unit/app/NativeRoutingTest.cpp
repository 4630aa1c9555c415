/*
 * Checks the routing client's pure functions against tables of inputs and expected results: error
 * texts, HTTP status mapping, server time, version headers, character classes and strict JSON. A
 * table test walks its rows under SCOPED_TRACE, so a failure names the row that caused it. Calls
 * that should fail go through routingErrorOf, which turns the thrown NativeRoutingError into a
 * comparable optional code. No state is shared between tests, so they can run in any order. Many
 * rows sit directly on either side of a limit, so a moved bound or a loosened comparison shows up
 * as one failing row.
 */
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeServerReply.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;
using Headers = std::map<std::string, std::string>;

// NaN makes every ordered comparison false, so a range check written only as "reject if below 0 or
// above the maximum" would let it through. The time tests pass it in to rule that out.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// The case a call throws, or none when it returns.
template <typename Call>
std::optional<Code> routingErrorOf(Call call) {
    // Only NativeRoutingError is caught. Any other exception leaves the helper and makes
    // GoogleTest fail the test, so an unexpected type can't pass as "no error".
    try {
        // The call's return value is dropped. A test that also needs the result must store it
        // through a captured reference, as the server time test does.
        call();
    } catch (const NativeRoutingError& error) {
        return error.code();
    }
    return std::nullopt;
}

TEST(NativeRoutingErrorTest, EveryCaseHasItsTextAndFailureCode) {
    // Shared by the unauthorized and revoked rows: the user reads the same text for both, and only
    // the client failure tells them apart, none for the first and accessDenied for the second.
    constexpr std::string_view access = "Подписка или устройство не прошли проверку доступа. Проверьте подписку; если "
                                        "она активна, отправьте диагностику в поддержку.";
    struct Row {
        Code code;
        std::string_view raw;
        std::string_view text;
        std::optional<ClientFailureCode> failure;
    };
    const Row rows[] = {
        {Code::format, "format", "Данные собственной маршрутизации не прошли проверку.", std::nullopt},
        {Code::expired, "expired", "Данные маршрутов устарели. Повторите подключение.", std::nullopt},
        {Code::unavailable, "unavailable",
         "Не удалось проверить маршрут. Повторите подключение через несколько секунд.", std::nullopt},
        {Code::unauthorized, "unauthorized", access, std::nullopt},
        {Code::revoked, "revoked", access, ClientFailureCode::accessDenied},
        {Code::rateLimited, "rateLimited", "Слишком много проверок маршрута. Подождите минуту и повторите подключение.",
         std::nullopt},
        {Code::cancelled, "cancelled", "Проверка маршрута отменена.", std::nullopt},
        {Code::noRoute, "noRoute", "Рабочий маршрут к выбранной стране не найден.", std::nullopt},
        {Code::automaticUnavailable, "automaticUnavailable",
         "Авто-выбор сейчас недоступен. Выберите страну вручную или повторите попытку позже.", std::nullopt},
        {Code::deviceRevoked, "deviceRevoked", "Это устройство удалено из подписки.", ClientFailureCode::deviceRevoked},
        {Code::accountExpired, "accountExpired", "Срок подписки истёк.", ClientFailureCode::expired},
        {Code::accountLimited, "accountLimited", "Лимит трафика исчерпан.", ClientFailureCode::trafficLimit},
        {Code::accountDisabled, "accountDisabled", "Подписка отключена.", ClientFailureCode::subscriptionDisabled},
        {Code::updateRequired, "updateRequired",
         "Эта версия Quenvar больше не поддерживается. Обновите приложение. Подписка и ваши настройки сохранены.",
         ClientFailureCode::updateRequired},
        {Code::bypassMaintenance, "bypassMaintenance",
         "Обход белых списков на техработах. Выключите обход для обычного VPN. В сети с белыми списками подключение "
         "пока недоступно. Подписка и настройки сохранены.",
         ClientFailureCode::bypassMaintenance},
    };
    // Ties the table's length to the number of codes, so a new code stops the build until a row is
    // added here. It compares counts only; the rows must still name distinct codes.
    static_assert(std::size(rows) == nativeRoutingErrorCodeCount);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.raw));
        const NativeRoutingError error(row.code);
        EXPECT_EQ(rawValue(row.code), row.raw);
        EXPECT_EQ(error.errorDescription(), row.text);
        // Wrapping what() in a string_view compares characters; two bare char pointers would be
        // compared by address.
        EXPECT_EQ(std::string_view(error.what()), row.text);
        EXPECT_EQ(error.clientFailure(), row.failure);
    }
}

TEST(NativeResponseErrorTest, StatusAndHeadersMapExactly) {
    using Text = std::optional<std::string_view>;
    // An empty optional stands for a header the response did not carry, which is a different input
    // from a header with an unrecognised value. The expected code is empty when the response
    // counts as a success.
    struct Row {
        const char* name;
        int status;
        Text access;
        Text bypass;
        Text error;
        std::optional<Code> expected;
    };
    const Text none;
    // Of the statuses listed, only 200 succeeds; even 204 is unavailable. The access word counts
    // only with 401 or 403: "expired" gives accountExpired at 403, but unavailable at 402 and
    // nothing at 200. Maintenance needs three things together: status 503, the exact bypass word
    // "maintenance" and the error value "bypass-maintenance". With one missing, the result falls
    // back to unavailable.
    const Row rows[] = {
        {"200", 200, none, none, none, std::nullopt},
        {"200 with a bypass state is no error", 200, none, "maintenance", "bypass-maintenance", std::nullopt},
        {"503 maintenance without the error header", 503, none, "maintenance", none, Code::unavailable},
        {"503 maintenance with the error header", 503, none, "maintenance", "bypass-maintenance",
         Code::bypassMaintenance},
        {"503 available", 503, none, "available", "bypass-maintenance", Code::unavailable},
        {"503 Maintenance in capitals", 503, none, "Maintenance", "bypass-maintenance", Code::unavailable},
        {"503 without a bypass state", 503, none, none, "bypass-maintenance", Code::unavailable},
        {"401 without access", 401, none, none, none, Code::unauthorized},
        {"403 Expired in capitals", 403, "Expired", none, none, Code::unauthorized},
        {"403 expired", 403, "expired", none, none, Code::accountExpired},
        {"401 limited", 401, "limited", none, none, Code::accountLimited},
        {"403 disabled", 403, "disabled", none, none, Code::accountDisabled},
        {"401 device-revoked", 401, "device-revoked", none, none, Code::deviceRevoked},
        {"403 access-denied", 403, "access-denied", none, none, Code::revoked},
        {"403 other word", 403, "denied", none, none, Code::unauthorized},
        {"200 ignores access", 200, "expired", none, none, std::nullopt},
        {"402", 402, "expired", none, none, Code::unavailable},
        {"204", 204, none, none, none, Code::unavailable},
        {"302", 302, none, none, none, Code::unavailable},
        {"404", 404, none, none, none, Code::unavailable},
        {"426", 426, none, none, none, Code::updateRequired},
        {"429", 429, none, none, none, Code::rateLimited},
        {"500", 500, none, none, none, Code::unavailable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(nativeResponseError(row.status, row.access, row.bypass, row.error), row.expected);
    }
}

// The result has three states: no header gives no value, the two known words give true or false,
// and anything else throws. Matching is exact, with no trimming or case folding, so "available "
// with its trailing space is a format error and not false.
TEST(NativeResponseErrorTest, BypassStateOfASuccessfulResponse) {
    EXPECT_EQ(nativeBypassMaintenance(std::nullopt), std::nullopt);
    EXPECT_EQ(nativeBypassMaintenance("maintenance"), true);
    EXPECT_EQ(nativeBypassMaintenance("available"), false);
    for (const char* value : {"Maintenance", "", "available ", "unknown"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(routingErrorOf([&] { nativeBypassMaintenance(value); }), Code::format);
    }
}

TEST(NativeServerTimeTest, OnlyAFreshCanonicalIMFFixdateGivesServerTime) {
    using Text = std::optional<std::string_view>;
    struct Row {
        const char* name;
        Text date;
        Text age;
        std::optional<double> seconds; // none: expired
    };
    // Several rejected dates keep the 29 characters of a valid one, so a length check alone would
    // not stop them: the asctime row is padded with five spaces, and "+994" fills the four year
    // places. 29 February 2023 is given as a Wednesday because 1 March 2023 was one; a parser that
    // rolled the day over would find the weekday correct. Age may be absent or exactly "0"; "00"
    // is refused although its number is the same.
    const Row rows[] = {
        {"the RFC example", "Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, 784111777},
        {"Age 0", "Sun, 06 Nov 1994 08:49:37 GMT", "0", 784111777},
        {"the epoch", "Thu, 01 Jan 1970 00:00:00 GMT", std::nullopt, 0},
        {"the last second of 9999", "Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt, 253402300799},
        {"a leap day", "Thu, 29 Feb 2024 12:00:00 GMT", std::nullopt, 1709208000},
        {"Age 1", "Sun, 06 Nov 1994 08:49:37 GMT", "1", std::nullopt},
        {"Age 00", "Sun, 06 Nov 1994 08:49:37 GMT", "00", std::nullopt},
        {"Age empty", "Sun, 06 Nov 1994 08:49:37 GMT", "", std::nullopt},
        {"no Date", std::nullopt, std::nullopt, std::nullopt},
        {"one-digit day", "Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt, std::nullopt},
        {"another time zone", "Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt, std::nullopt},
        {"an offset", "Sun, 06 Nov 1994 09:49:37 +0100", std::nullopt, std::nullopt},
        {"trailing space", "Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt, std::nullopt},
        {"leading space", " Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, std::nullopt},
        {"wrong weekday", "Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt, std::nullopt},
        {"month in lower case", "Sun, 06 nov 1994 08:49:37 GMT", std::nullopt, std::nullopt},
        {"weekday in capitals", "SUN, 06 Nov 1994 08:49:37 GMT", std::nullopt, std::nullopt},
        {"the RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt, std::nullopt},
        {"the asctime form", "Sun Nov  6 08:49:37 1994     ", std::nullopt, std::nullopt},
        {"February 29 of a common year", "Wed, 29 Feb 2023 12:00:00 GMT", std::nullopt, std::nullopt},
        {"day 00", "Sat, 00 Nov 1994 08:49:37 GMT", std::nullopt, std::nullopt},
        {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt, std::nullopt},
        {"second 60", "Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt, std::nullopt},
        {"before 1970", "Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt, std::nullopt},
        {"a sign in the year", "Sun, 06 Nov +994 08:49:37 GMT", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at a value no accepted date can yield. Zero would not do, since it is the correct
        // result for the epoch row.
        double seconds = -1;
        const auto error = routingErrorOf([&] { seconds = nativeServerSeconds(row.date, row.age); });
        if (row.seconds) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(seconds, *row.seconds);
        } else {
            EXPECT_EQ(error, Code::expired);
        }
    }
}

TEST(NativeServerTimeTest, LatestServerTimeAndLeaseClock) {
    NativeServerReply reply;
    reply.serverSeconds = 1000;
    reply.responseSeconds = 0.5;
    // 1000 + 0.5 of response time gives 1000.5, and one further second makes 1001.5. An HTTP Date
    // holds whole seconds, so the server's clock may already be almost a second past the stated
    // value.
    EXPECT_EQ(reply.latestServerTime(), 1001.5);

    struct Row {
        const char* name;
        double serverSeconds;
        double responseSeconds;
    };
    // 253402300800 is one second after the last second of 9999, which the date test accepts as
    // 253402300799. Each row spoils one field and leaves the other usable, so the error can be
    // traced to that field.
    const Row unusable[] = {
        {"server time not a number", nan, 0},     {"server time infinite", infinity, 0},
        {"server time negative", -1, 0},          {"server time past 9999", 253402300800.0, 0},
        {"response time negative", 1000, -0.001}, {"response time not a number", 1000, nan},
    };
    for (const Row& row : unusable) {
        SCOPED_TRACE(row.name);
        // The reply object is reused, so both fields must be set for each row; otherwise a bad
        // value from the row before could cause the expected error.
        reply.serverSeconds = row.serverSeconds;
        reply.responseSeconds = row.responseSeconds;
        EXPECT_EQ(routingErrorOf([&] { reply.latestServerTime(); }), Code::expired);
    }

    // Server time moves with the local clock from the start of the lease: at 62.5, 12.5 seconds
    // after 50, it is 1'700'000'001 + 12.5 = 1'700'000'013.5. A reading before the start, such as
    // 49.9, is refused instead of giving an earlier server time. Halves are exact in binary, so
    // plain equality is enough.
    const NativeServerLease lease{.started = 50, .serverAtStart = 1'700'000'001, .deadline = 400};
    EXPECT_EQ(lease.serverTime(50), 1'700'000'001);
    EXPECT_EQ(lease.serverTime(62.5), 1'700'000'013.5);
    EXPECT_EQ(routingErrorOf([&] { lease.serverTime(49.9); }), Code::expired);
    EXPECT_EQ(routingErrorOf([&] { lease.serverTime(nan); }), Code::expired);
    EXPECT_EQ(routingErrorOf([&] { lease.serverTime(infinity); }), Code::expired);
}

TEST(NativeVersionHeadersTest, AllThreeOrNone) {
    using Text = std::optional<std::string_view>;
    const Headers all{
        {"X-App-Build", "42"}, {"X-App-Version", "1.2.3-beta.1+build.5"}, {"X-Quenvar-Platform", "macos"}};
    EXPECT_EQ(nativeVersionHeaders("1.2.3-beta.1+build.5", "42", "macos"), all);
    // 2147483647 is the largest 32-bit signed integer and the highest build accepted; the
    // suppressed rows include the next number up.
    EXPECT_EQ(nativeVersionHeaders("1.0.0", "2147483647", "ios").at("X-Quenvar-Platform"), "ios");

    struct Row {
        const char* name;
        Text version;
        Text build;
        std::string_view platform;
    };
    const std::string longest = "1.2.3-" + std::string(90, 'a'); // 96 bytes
    // Must be a named variable: the row keeps only a string_view of it, which would dangle if the
    // concatenation were a temporary.
    const std::string tooLong = longest + "b";
    // Shows that the 96-byte version passes, so the 97-byte row below can only be failing because
    // of its length.
    EXPECT_FALSE(nativeVersionHeaders(longest, "1", "macos").empty());
    // One bad value removes all three headers, and the result is an empty map, not an exception.
    // In "1.2.3+b-c_d" the underscore is what breaks the version, since semantic versioning allows
    // hyphens in build metadata. A CR LF pair in a version would end the header field and begin
    // another, so such a value must not reach a request.
    const Row suppressed[] = {
        {"build 0", "1.2.3", "0", "macos"},
        {"build 01", "1.2.3", "01", "macos"},
        {"build 2147483648", "1.2.3", "2147483648", "macos"},
        {"build of eleven digits", "1.2.3", "10000000000", "macos"},
        {"build with a sign", "1.2.3", "+5", "macos"},
        {"build with a space", "1.2.3", "5 ", "macos"},
        {"no build", "1.2.3", std::nullopt, "macos"},
        {"version of 97 bytes", tooLong, "1", "macos"},
        {"no version", std::nullopt, "1", "macos"},
        {"two components", "1.2", "1", "macos"},
        {"four components", "1.2.3.4", "1", "macos"},
        {"empty pre-release", "1.2.3-", "1", "macos"},
        {"empty build metadata", "1.2.3+", "1", "macos"},
        {"build metadata before pre-release", "1.2.3+b-c_d", "1", "macos"},
        {"a line break after it", "1.2.3\n", "1", "macos"},
        {"a header injected", "1.2.3\r\nX-Evil: 1", "1", "macos"},
        {"a leading v", "v1.2.3", "1", "macos"},
        {"another platform", "1.2.3", "1", "linux"},
        {"platform in capitals", "1.2.3", "1", "macOS"},
    };
    for (const Row& row : suppressed) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(nativeVersionHeaders(row.version, row.build, row.platform).empty());
    }
}

TEST(NativeVersionHeadersTest, AppliedFromTheBundleReplacingFieldsOfTheSameName) {
    HTTPSRequest request;
    // The existing field is in lower case on purpose: HTTP field names ignore case, so it has to
    // be replaced, not joined by a second version field.
    request.headers = HTTPSHeaders{{"x-app-version", "0.0.1"}, {"Accept", "application/json"}};
    BundleInfo bundle;
    // The bundle's short version becomes X-App-Version and its version becomes X-App-Build. The
    // names make these easy to swap.
    bundle.shortVersion = "2.1.0";
    bundle.version = "77";
    const HTTPSRequest applied = applyNativeVersionHeaders(request, bundle);
    EXPECT_EQ(applied.headers.all("X-App-Version"), std::vector<std::string>{"2.1.0"});
    EXPECT_EQ(applied.headers.first("X-App-Build"), "77");
    EXPECT_EQ(applied.headers.first("X-Quenvar-Platform"), "macos");
    EXPECT_EQ(applied.headers.first("Accept"), "application/json");

    // Build 0 is invalid, so no version headers are applied. The request keeps its own fields,
    // including the old x-app-version of 0.0.1, which is not stripped.
    bundle.version = "0";
    const HTTPSRequest unchanged = applyNativeVersionHeaders(request, bundle);
    EXPECT_EQ(unchanged.headers.fields(), request.headers.fields());
}

TEST(NativeCharacterClassesTest, OffendingCharacters) {
    // A flag is true when the text holds at least one character outside the class, or, for
    // control, at least one control character. Empty text therefore gives false throughout.
    struct Row {
        std::string_view text;
        bool base64URL;
        bool identifier;
        bool uppercase;
        bool control;
    };
    // "a.b" separates the first two classes: identifiers allow the dot, base64url does not. "Ü" is
    // an upper-case letter yet counts as offending, because the uppercase class covers only ASCII
    // letters.
    const Row rows[] = {
        {"", false, false, false, false},      {"AB", false, false, false, false}, {"Ab", false, false, true, false},
        {"a_b-C9", false, false, true, false}, {"a.b", true, false, true, false},  {"a+b", true, true, true, false},
        {"a\tb", true, true, true, true},      {"Ü", true, true, true, false},     {"a\x7f", true, true, true, true},
        {"\xc2\x85", true, true, true, true}, // U+0085, a C1 control
        {"\xff", true, true, true, false},    // ill-formed: U+FFFD, no control
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(containsNonBase64URLCharacter(row.text), row.base64URL);
        EXPECT_EQ(containsNonIdentifierCharacter(row.text), row.identifier);
        EXPECT_EQ(containsNonUppercaseLetter(row.text), row.uppercase);
        EXPECT_EQ(containsControlCharacter(row.text), row.control);
    }
}

// The enclosing object is a level too, so the depth is arrays + 1: nested(2) gives {"a":[[]]},
// three levels deep.
std::string nested(int arrays) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
}

TEST(NativeJSONObjectTest, LimitsShapesAndDuplicateKeys) {
    // Keeps two kinds of failure apart: format is a NativeRoutingError, raised for size, depth,
    // bracket balance, duplicate keys or a top level that is no object, while parserError is a
    // StrictJSONError, which nativeJSONObject lets through to its caller.
    enum class Outcome { read, format, parserError };
    struct Row {
        const char* name;
        std::string data;
        std::size_t limit;
        Outcome outcome;
    };
    const std::string exact = R"({"a":"bcd"})";
    const Row rows[] = {
        {"exactly the limit", exact, exact.size(), Outcome::read},
        {"one byte over the limit", exact, exact.size() - 1, Outcome::format},
        {"a key twice", R"({"a":1,"a":2})", 256, Outcome::format},
        {"a key twice in a nested object", R"({"o":{"a":1,"a":2}})", 256, Outcome::format},
        {"the same key in two objects", R"({"a":{"a":1},"b":{"a":2}})", 256, Outcome::read},
        {"a letter written as an escape", R"({"ab":1,"a\u0062":2})", 256, Outcome::format},
        {"canonically equivalent keys", "{\"\xc3\xa9\":1,\"e\xcc\x81\":2}", 256, Outcome::format},
        {"keys in another letter case", R"({"a":1,"A":2})", 256, Outcome::read},
        {"32 levels", nested(31), 256, Outcome::read},
        {"33 levels", nested(32), 256, Outcome::format},
        {"a closing bracket first", R"(]{"a":1})", 256, Outcome::format},
        {"an unclosed object", R"({"a":[1])", 256, Outcome::format},
        {"an unterminated string", R"({"a":"b})", 256, Outcome::format},
        {"brackets inside strings", "{\"a\":\"" + std::string(40, '[') + "\\\"]]\"}", 256, Outcome::read},
        {"a top-level array", "[]", 256, Outcome::format},
        {"a top-level string", R"("a")", 256, Outcome::format},
        {"a syntax error", R"({"a":1,})", 256, Outcome::parserError},
        {"a bare word", R"({"a":yes})", 256, Outcome::parserError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Stays at read only if the call returns without throwing.
        Outcome outcome = Outcome::read;
        // routingErrorOf can't be used here, as it would not catch the StrictJSONError that some
        // rows expect.
        try {
            nativeJSONObject(row.data, row.limit);
        } catch (const NativeRoutingError& error) {
            EXPECT_EQ(error.code(), Code::format);
            outcome = Outcome::format;
        } catch (const StrictJSONError&) {
            outcome = Outcome::parserError;
        }
        EXPECT_EQ(outcome, row.outcome);
    }
    const StrictObject object = nativeJSONObject(R"({"port":10890,"password":"A"})", 256);
    EXPECT_EQ(object.string("password"), "A");
}

TEST(NativeJSONObjectTest, UnixSecondsAreIntegralNumbersWithinRange) {
    // Each key holds one kind of value, so a single parse serves all the checks below. 1.0e9 is
    // accepted because its value is whole, however it is spelled; 253402300798.5 lies within the
    // range and fails only for its fraction.
    const StrictObject object = nativeJSONObject(
        R"({"exponent":1.0e9,"zero":0,"last":253402300799,"past":253402300800,"half":1.5,"negative":-1,)"
        R"("boolean":true,"string":"1000","null":null,"fraction":253402300798.5})",
        1024);
    EXPECT_EQ(nativeUnixSeconds(object.find("exponent")), 1'000'000'000);
    EXPECT_EQ(nativeUnixSeconds(object.find("zero")), 0);
    EXPECT_EQ(nativeUnixSeconds(object.find("last")), 253402300799);
    // The boolean and the string "1000" are refused, not converted to numbers. "absent" is not in
    // the object, so looking up a missing key ends in the same format error as a wrong value.
    for (const char* key : {"past", "half", "negative", "boolean", "string", "null", "fraction", "absent"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(routingErrorOf([&] { nativeUnixSeconds(object.find(key)); }), Code::format);
    }
}

} // namespace
} // namespace quenvar

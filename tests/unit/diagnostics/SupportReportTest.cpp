/*
 * Checks how a raw log, a platform, a version and a request identifier become the JSON body of a
 * support report, and which failure comes out when they cannot. Every test after the first goes
 * through SupportReport::prepare: failureOf turns its exception into a value that a table can
 * compare, and logOf reads the log back out of a finished body. Long logs come from numberedLines,
 * where no two lines are alike, so a kept tail can be matched with the place it came from. The
 * tests share no state and need no order.
 */
#include "QuenvarCore/diagnostics/SupportReport.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using FailureCase = SupportReport::FailureCase;

// The compact-body test spells this identifier out in its expected JSON, so the two have to change
// together.
constexpr std::string_view requestID = "0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";

// Gives std::nullopt when prepare accepts the input. Only SupportReport::Failure is caught, so
// another exception leaves the helper and fails the calling test instead of passing for one of the
// cases.
std::optional<FailureCase> failureOf(std::string_view log, std::string_view platform, std::string_view version,
                                     std::string_view id) {
    try {
        SupportReport::prepare(log, platform, version, id);
        return std::nullopt;
    } catch (const SupportReport::Failure& failure) {
        return failure.failureCase();
    }
}

// Parsing undoes the JSON escaping, so callers can compare with the text they passed in. A body
// that is not JSON, or has no string under "log", throws and fails the test.
std::string logOf(const SupportReport::Prepared& prepared) {
    return nlohmann::json::parse(prepared.body).at("log").get<std::string>();
}

// Numbered lines of the same length, so that a cut can be checked against the original.
std::string numberedLines(std::size_t bytes) {
    std::string text;
    for (int number = 0; text.size() < bytes; ++number) {
        std::string line = "event.line; number=" + std::to_string(number);
        // With the line break each line takes 64 bytes, so 1024 * 1024 bytes are exactly 16384
        // lines. The text before the number is 19 characters long, which leaves 44 for digits:
        // resize pads here and never cuts a number.
        line.resize(63, '.');
        text += line + "\n";
    }
    text.resize(bytes);
    return text;
}

TEST(SupportReportTest, FailureCasesKeepTheirOrderAndNames) {
    const std::vector<std::pair<FailureCase, std::string_view>> cases = {
        {FailureCase::invalid, "invalid"},         {FailureCase::empty, "empty"},
        {FailureCase::oversized, "oversized"},     {FailureCase::unavailable, "unavailable"},
        {FailureCase::rateLimited, "rateLimited"},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].second);
        // The position in the table is the expected numeric value, so a case inserted in the
        // middle or moved fails here even if its name is unchanged.
        EXPECT_EQ(static_cast<std::size_t>(cases[index].first), index);
        EXPECT_EQ(rawValue(cases[index].first), cases[index].second);
        EXPECT_EQ(std::string(SupportReport::Failure(cases[index].first).what()), cases[index].second);
    }
}

TEST(SupportReportTest, ChecksPlatformVersionAndIdentifier) {
    struct Row {
        std::string_view name;
        std::string_view platform;
        std::string_view version;
        std::string_view id;
        bool accepted;
    };
    // Each row varies one field and keeps the other two valid, so a refusal can be put down to
    // that field. The version rows set the shape at two to four groups of one to four digits, then
    // optionally one space and a build of one to eight digits in parentheses. The nil UUID passes
    // because only the lower-case hyphenated form counts, not the version bits.
    const Row rows[] = {
        {"ios", "ios", "1.0", requestID, true},
        {"macos", "macos", "1.4.2 (87)", requestID, true},
        {"tvos", "tvos", "1.0", requestID, true},
        {"android", "android", "1.0", requestID, true},
        {"windows", "windows", "1.0", requestID, true},
        {"linux", "linux", "1.0", requestID, true},
        {"platform in another case", "macOS", "1.0", requestID, false},
        {"platform with a space", "linux ", "1.0", requestID, false},
        {"unknown platform", "mac", "1.0", requestID, false},
        {"empty platform", "", "1.0", requestID, false},
        {"missing bundle version", "macos", "0.0 (0)", requestID, true},
        {"four groups", "macos", "1.2.3.4", requestID, true},
        {"widest version", "macos", "9999.9999.9999.9999 (12345678)", requestID, true},
        {"no dot", "macos", "1", requestID, false},
        {"five leading digits", "macos", "12345.0", requestID, false},
        {"five digits in a group", "macos", "1.12345", requestID, false},
        {"five groups", "macos", "1.2.3.4.5", requestID, false},
        {"empty group", "macos", "1..0", requestID, false},
        {"trailing dot", "macos", "1.0.", requestID, false},
        {"empty build", "macos", "1.0 ()", requestID, false},
        {"nine-digit build", "macos", "1.0 (123456789)", requestID, false},
        {"build without space", "macos", "1.0(1)", requestID, false},
        {"two spaces before build", "macos", "1.0  (1)", requestID, false},
        {"unclosed build", "macos", "1.0 (1", requestID, false},
        {"text after build", "macos", "1.0 (1) ", requestID, false},
        {"suffix", "macos", "1.0.0-app14", requestID, false},
        {"leading space", "macos", " 1.0", requestID, false},
        {"empty version", "macos", "", requestID, false},
        {"nil UUID", "macos", "1.0", "00000000-0000-0000-0000-000000000000", true},
        {"upper-case UUID", "macos", "1.0", "0F8E1C2A-7B3D-4E5F-9A6B-1C2D3E4F5A6B", false},
        {"one upper-case digit", "macos", "1.0", "0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6B", false},
        {"UUID without hyphens", "macos", "1.0", "0f8e1c2a7b3d4e5f9a6b1c2d3e4f5a6b", false},
        {"UUID in braces", "macos", "1.0", "{0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6b}", false},
        {"hyphen moved", "macos", "1.0", "0f8e1c2a7-b3d-4e5f-9a6b-1c2d3e4f5a6b", false},
        {"non-hex digit", "macos", "1.0", "0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6g", false},
        {"short UUID", "macos", "1.0", "0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6", false},
        {"empty identifier", "macos", "1.0", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto failure = failureOf("support.card; opened", row.platform, row.version, row.id);
        if (row.accepted) {
            EXPECT_EQ(failure, std::nullopt);
        } else {
            EXPECT_EQ(failure, FailureCase::invalid);
        }
    }
}

TEST(SupportReportTest, BodyIsCompactWithSortedKeys) {
    // White space goes from both ends of the log, while the line break between the two lines stays
    // and shows up escaped. The whole body is compared as text, so key order, spacing and the
    // numeric schema are all fixed by this test.
    auto prepared = SupportReport::prepare("  \n line one\nline two \n\n", "macos", "1.4.2 (87)", requestID);
    EXPECT_EQ(prepared.id, requestID);
    EXPECT_EQ(prepared.body, "{\"consent\":\"manual\",\"log\":\"line one\\nline two\",\"platform\":\"macos\","
                             "\"request_id\":\"0f8e1c2a-7b3d-4e5f-9a6b-1c2d3e4f5a6b\",\"schema\":1,"
                             "\"version\":\"1.4.2 (87)\"}");
}

TEST(SupportReportTest, LogIsEscapedAsJSONAndKeepsUnicode) {
    struct Row {
        std::string_view name;
        std::string log;
        std::string escaped;
    };
    // The control-byte literals are split after \x01 because a hex escape takes every hex digit
    // that follows: "\x01d" would be the single byte 0x1D. DEL (0x7F) is expected unescaped, since
    // JSON only requires escapes below 0x20.
    const Row rows[] = {
        {"non-ASCII stays UTF-8", "Ошибка ✓ 🙂", "Ошибка ✓ 🙂"},
        {"quotes and backslashes", "say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
        {"tab, CR and control bytes",
         "a\tb\r\nc\x01"
         "d\x7f",
         "a\\tb\\r\\nc\\u0001d\x7f"},
        {"slash is not escaped", "a/b", "a/b"},
        {"ill-formed UTF-8 becomes U+FFFD", "bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto prepared = SupportReport::prepare(row.log, "linux", "1.0", requestID);
        // The closing quote and comma pin the end of the value, so a log with extra text after the
        // expected part does not match.
        std::string expected = "\"log\":\"" + row.escaped + "\",";
        EXPECT_NE(prepared.body.find(expected), std::string::npos) << prepared.body;
    }
}

TEST(SupportReportTest, LogIsRedactedBeforeItLeaves) {
    auto prepared = SupportReport::prepare(
        "fetch https://sub.example.test/u/abc done\nsupport mail user@example.test; token=s3cr3tvalue\n", "macos",
        "1.0", requestID);
    std::string log = logOf(prepared);
    EXPECT_NE(log.find("[redacted]"), std::string::npos) << log;
    for (std::string_view secret : {"sub.example.test", "user@example.test", "s3cr3tvalue"}) {
        // Searches the whole body rather than the log alone, so a secret copied into another field
        // would fail too.
        EXPECT_EQ(prepared.body.find(secret), std::string::npos) << secret;
    }
    // Redaction has to leave the words around a secret readable.
    EXPECT_EQ(log.substr(0, 6), "fetch ");
}

TEST(SupportReportTest, NothingLeftOfTheLogIsEmpty) {
    const std::vector<std::pair<std::string_view, std::string>> rows = {
        {"no text", ""},
        {"spaces and line breaks", " \t\r\n\n  \r\n"},
        {"Unicode spaces", "\u00a0\u2028\u3000\n"},
    };
    for (const auto& [name, log] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(log, "macos", "1.0", requestID), FailureCase::empty);
    }
}

TEST(SupportReportTest, RawLogIsLimitedToTwoMebibytes) {
    // A log of exactly the limit may still be shortened to fit the body, but it must not be
    // refused for its size; one byte more is.
    EXPECT_NE(failureOf(numberedLines(SupportReport::maximumLogBytes), "macos", "1.0", requestID),
              FailureCase::oversized);
    EXPECT_EQ(failureOf(numberedLines(SupportReport::maximumLogBytes + 1), "macos", "1.0", requestID),
              FailureCase::oversized);
    // The raw size is checked before anything is trimmed away.
    EXPECT_EQ(failureOf(std::string(SupportReport::maximumLogBytes + 1, ' '), "macos", "1.0", requestID),
              FailureCase::oversized);
}

TEST(SupportReportTest, LongLogKeepsItsNewestLinesFromALineBeginning) {
    struct Row {
        std::string_view name;
        std::string log;
    };
    std::string crlf = numberedLines(1024 * 1024);
    // After the insertion the line feed sits at at + 1, so the search goes on from at + 2.
    // Starting any earlier would find the same line feed again and never end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
        crlf.insert(at, "\r");
    }
    // Each control byte takes six bytes once escaped: a cut by raw size would not fit.
    std::string controls;
    // A line is 41 bytes raw but 242 in the body: 40 control bytes of six each, plus two for the
    // escaped line break.
    while (controls.size() < 300 * 1024) {
        controls += std::string(40, '\x01') + "\n";
    }
    const Row rows[] = {
        {"1.5 MiB of lines", numberedLines(1536 * 1024)},
        {"CR LF line ends", crlf},
        {"escaped control bytes", controls},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto prepared = SupportReport::prepare(row.log, "macos", "1.4.2 (87)", requestID);
        EXPECT_LE(prepared.body.size(), SupportReport::maximumBodyBytes);
        // Close to the limit: no more than one line of room is left.
        EXPECT_GT(prepared.body.size(), SupportReport::maximumBodyBytes - 6 * 66);
        std::string log = logOf(prepared);
        // prepare trims the line breaks at the end, so they are removed here as well; otherwise
        // the kept tail would not line up with the end of the original.
        std::string original(row.log.substr(0, row.log.find_last_not_of("\r\n") + 1));
        // Has to stop the test on failure: with equal sizes the index of the character before the
        // cut would wrap below zero.
        ASSERT_LT(log.size(), original.size());
        EXPECT_EQ(original.substr(original.size() - log.size()), log) << "not the newest part";
        char before = original[original.size() - log.size() - 1];
        EXPECT_EQ(before, '\n') << "not cut at a line beginning";
    }
}

TEST(SupportReportTest, LastLineThatCannotFitIsOversized) {
    // Dropping the first line does not help, because the last one alone fills the body limit and
    // the other JSON members need room as well.
    std::string log = "first line\n" + std::string(SupportReport::maximumBodyBytes, 'x');
    EXPECT_EQ(failureOf(log, "macos", "1.0", requestID), FailureCase::oversized);
}

} // namespace
} // namespace quenvar

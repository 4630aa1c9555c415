/*
 * Checks the base64 payloads the helper accepts under a byte limit, and the one-line JSON records
 * for requests and replies. The payload tests run a table through refusedRule and compare the
 * reported rule, so they pin the order of the checks as well as the outcome. The record tests fix
 * the encoded bytes, then take records through encoding and back, then decode hand-written JSON
 * that must be accepted or refused. expectRefusals serves both record types.
 */
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "helper/BoundedBase64.h"

#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The rule decodeBoundedBase64 reports as its cause; "" when the payload passed.
std::string refusedRule(const std::optional<std::string>& text, std::size_t limit) {
    // The rule sits one level down: the outer failure only says format, and its nested exception
    // carries the text. rethrow_if_nested returns quietly when nothing is nested; the text
    // returned then matches no rule, so the row fails.
    try {
        decodeBoundedBase64(text, limit);
    } catch (const NativeDesktopRuntimeFailure& failure) {
        EXPECT_EQ(failure.code(), NativeDesktopRuntimeFailureCode::format);
        try {
            std::rethrow_if_nested(failure);
        } catch (const std::exception& cause) {
            return cause.what();
        }
        return "format without a cause";
    }
    return "";
}

// These are compared word for word with the nested exception's what(), so rewording a rule in the
// decoder breaks the rows that expect it.
constexpr std::string_view noText = "no payload";
constexpr std::string_view tooLong = "payload longer than its limit allows";
constexpr std::string_view notBase64 = "payload is not standard base64";
constexpr std::string_view badSize = "decoded payload empty or over its limit";
constexpr std::string_view notCanonical = "payload is not in its canonical base64 form";
constexpr std::string_view badStructure = "decoded payload fails the JSON structure check";

struct BoundedCase {
    const char* name;
    std::optional<std::string> text;
    std::size_t limit;
    std::string_view refusal; // empty: accepted
};

TEST(BoundedBase64, ChecksInTheirOrder) {
    // 66 bytes make 88 characters, within the 136 that a limit of 100 allows, so neither size
    // check can be what refuses it.
    const std::string deep = encodeBase64(std::string(33, '[') + std::string(33, ']'));
    // The text length is judged before decoding. Limit 7 allows 4 x 3 = 12 characters, which can
    // also hold 8 bytes, so {"a":12} passes that check and falls at the decoded size. Rounding up
    // as (limit + 2) / 3 would wrap to 0 for the largest size_t and refuse everything. In
    // "eyJhIjoxfR==" the R differs from Q only in bits that decoding drops, so the bytes are
    // unchanged and only the canonical check can tell.
    const std::vector<BoundedCase> cases = {
        // {"a":1}: 7 bytes, 12 characters.
        {"exactly the limit", "eyJhIjoxfQ==", 7, ""},
        {"limit of no exact group", "eyJhIjoxfQ==", 8, ""},
        {"limit too large to multiply", "eyJhIjoxfQ==", std::numeric_limits<std::size_t>::max(), ""},
        {"no text", std::nullopt, 7, noText},
        {"longer than 4 x ceil(limit / 3)", "eyJhYmMiOjEyMzQ1fQ==", 12, tooLong},
        {"line break", "eyJh\nIjoxfQ==", 64, notBase64},
        {"no padding", "eyJhIjoxfQ", 64, notBase64},
        {"URL-safe alphabet", "eyJrIjogIj8-PyJ9", 64, notBase64},
        {"padding inside", "eyJh=joxfQ==", 64, notBase64},
        {"one byte over the limit", "eyJhIjoxMn0=", 7, badSize},
        {"unused bits set", "eyJhIjoxfR==", 64, notCanonical},
        {"not JSON", "aGVsbG8=", 64, badStructure},
        {"key repeated in another case", "eyJhIjoxLCJBIjoyfQ==", 64, badStructure},
        {"33 nested arrays", deep, 100, badStructure},
        // Two rules broken at once: the earlier one is reported.
        {"too long and not base64", "!!!!!!!!", 3, tooLong},
        {"one character too long", "QUJDR", 3, tooLong},
        {"too long and over the limit", "QUJDRA==", 1, tooLong},
        {"empty text: empty bytes that are not JSON either", "", 64, badSize},
        {"over the limit and unused bits set", "QUJ=", 1, badSize},
        {"unused bits set and not JSON", "QR==", 64, notCanonical},
    };
    for (const BoundedCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refusedRule(row.text, row.limit), row.refusal);
    }
}

TEST(BoundedBase64, ReturnsTheDecodedBytes) {
    // The table above sees only whether a payload passed; this pins the returned bytes, at a limit
    // equal to their count.
    EXPECT_EQ(decodeBoundedBase64(std::string("eyJhIjoxfQ=="), 7), R"({"a":1})");
}

// The records as the application writes requests and the helper writes replies.
TEST(HelperRecords, RequestLinesAreExact) {
    // The extra parentheses stop the macro from splitting its arguments at the comma inside the
    // braces. An absent payload leaves its key out rather than writing null.
    EXPECT_EQ((HelperRequest{"status", std::nullopt}.encodedLine()), "{\"command\":\"status\"}\n");
    EXPECT_EQ((HelperRequest{"start", "ab+/cd=="}.encodedLine()),
              "{\"command\":\"start\",\"configBase64\":\"ab+\\/cd==\"}\n");
}

TEST(HelperRecords, ReplyLinesAreExact) {
    EXPECT_EQ(HelperResponse::failure("Доступ запрещён.").encodedLine(),
              "{\"ok\":false,\"message\":\"Доступ запрещён.\",\"running\":false,\"version\":\"1.0.0-app14\"}\n");

    HelperResponse reply;
    reply.ok = true;
    reply.message = std::string("a\"b\\c/d\n\r\t\b\f") + '\x01' + '\0' + "\x7f";
    reply.running = true;
    reply.controlBase64 = "QQ==";
    EXPECT_EQ(reply.encodedLine(),
              "{\"ok\":true,\"message\":\"a\\\"b\\\\c\\/d\\n\\r\\t\\b\\f\\u0001\\u0000\x7f\",\"running\":true,"
              "\"version\":\"1.0.0-app14\",\"controlBase64\":\"QQ==\"}\n");

    // A journal tail may begin inside a character; the wire carries UTF-8 only.
    reply = HelperResponse::failure(std::string("\xD0") + "ок", true);
    // D0 opens a two-byte character, but the byte after it is the D0 that opens the next letter.
    // The stray byte alone becomes U+FFFD (EF BF BD), and that letter must survive whole.
    EXPECT_EQ(reply.encodedLine(), "{\"ok\":false,\"message\":\"\xEF\xBF\xBDок\",\"running\":true,"
                                   "\"version\":\"1.0.0-app14\"}\n");
}

TEST(HelperRecords, BothDirectionsRoundTrip) {
    // The empty payload must come back as an empty string, distinct from the absent one in the
    // first row.
    const std::vector<HelperRequest> requests = {
        {"status", std::nullopt},
        {"protected-operation", "eyJhIjoxfQ=="},
        {"Неизвестная \"команда\" \\ / \n", ""},
        // A configuration far beyond the reader's default string limit still fits a request.
        {"start", std::string(12'000'000, 'A')},
    };
    for (const HelperRequest& request : requests) {
        SCOPED_TRACE(request.command);
        EXPECT_EQ(HelperRequest::decode(request.encodedLine()), request);
    }

    HelperResponse reply;
    reply.ok = true;
    reply.message = "Xray TUN подключён.\n[Quenvar] previous-core-stopped=3ms, core-launched=9ms";
    reply.running = true;
    // Differs from the version a fresh reply carries, so a decoder that kept its own default would
    // fail here.
    reply.version = "1.0.0-app13";
    reply.controlBase64 = "eyJhIjoxfQ==";
    EXPECT_EQ(HelperResponse::decode(reply.encodedLine()), reply);
    reply.controlBase64.reset();
    EXPECT_EQ(HelperResponse::decode(reply.encodedLine()), reply);
}

TEST(HelperRecords, ReceivedRequestsReadLeniently) {
    struct Case {
        const char* name;
        std::string json;
        HelperRequest expected;
    };
    // A null payload reads the same as an absent one, and the closing newline is optional. The
    // command is passed on as received, so "STATUS" does not become "status".
    const std::vector<Case> cases = {
        {"command only", R"({"command":"status"})", {"status", std::nullopt}},
        {"with its newline", "{\"command\":\"status\"}\n", {"status", std::nullopt}},
        {"null payload", R"({"command":"status","configBase64":null})", {"status", std::nullopt}},
        {"keys in any order", R"({"configBase64":"QQ==","command":"start"})", {"start", "QQ=="}},
        {"other keys ignored", R"({"command":"logs","extra":[1,{"x":null}],"ok":true})", {"logs", std::nullopt}},
        {"escaped slash", R"({"command":"start","configBase64":"a\/b="})", {"start", "a/b="}},
        {"letter case kept", R"({"command":"STATUS"})", {"STATUS", std::nullopt}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HelperRequest::decode(row.json), row.expected);
    }
}

struct RefusalCase {
    const char* name;
    std::string json;
    HelperRecordError::Code code;
};

// The apostrophes are U+2019, so a message with the plain ASCII one would not compare equal.
constexpr std::string_view missingText = "The data couldn\u2019t be read because it is missing.";
constexpr std::string_view formatText = "The data couldn\u2019t be read because it isn\u2019t in the correct format.";

// Record needs a static decode that throws HelperRecordError. An accepted row is recorded as a
// failure and the loop goes on, but an exception of another type leaves the loop and the later
// rows go unchecked.
template <typename Record>
void expectRefusals(const std::vector<RefusalCase>& cases) {
    for (const RefusalCase& row : cases) {
        SCOPED_TRACE(row.name);
        try {
            Record::decode(row.json);
            ADD_FAILURE() << "decoded";
        } catch (const HelperRecordError& error) {
            EXPECT_EQ(error.code(), row.code);
            EXPECT_EQ(error.what(), row.code == HelperRecordError::Code::missing ? missingText : formatText);
        }
    }
}

TEST(HelperRecords, RequestRefusals) {
    using enum HelperRecordError::Code;
    // A required key that is absent or null counts as missing; a value of the wrong type, or text
    // that is not one well-formed object, counts as format. Key names are case-sensitive, so
    // "Command" leaves the command missing.
    expectRefusals<HelperRequest>({
        {"no command", R"({"configBase64":"QQ=="})", missing},
        {"null command", R"({"command":null})", missing},
        {"key in another case", R"({"Command":"status"})", missing},
        {"number command", R"({"command":1})", format},
        {"boolean command", R"({"command":true})", format},
        {"number payload", R"({"command":"start","configBase64":5})", format},
        // The command is read first.
        {"bad payload, no command", R"({"configBase64":5})", missing},
        {"array", R"(["status"])", format},
        {"not JSON", "status\n", format},
        {"empty", "", format},
        {"two objects", R"({"command":"status"}{"command":"stop"})", format},
        {"command twice", R"({"command":"status","command":"stop"})", format},
        {"ill-formed UTF-8", "{\"command\":\"\xC3\"}", format},
    });
}

TEST(HelperRecords, ReplyRefusals) {
    using enum HelperRecordError::Code;
    // {"ok":1} also lacks the other required keys, yet reports format: ok is read first and its
    // wrong type ends the decoding. A number is not taken as a boolean.
    expectRefusals<HelperResponse>({
        {"no ok", R"({"message":"m","running":false,"version":"v"})", missing},
        {"ok as a number", R"({"ok":1,"message":"m","running":false,"version":"v"})", format},
        {"ok as a number, nothing else", R"({"ok":1})", format},
        {"no message", R"({"ok":true,"running":false,"version":"v"})", missing},
        {"null running", R"({"ok":true,"message":"m","running":null,"version":"v"})", missing},
        {"no version", R"({"ok":true,"message":"m","running":false})", missing},
        {"number control", R"({"ok":true,"message":"m","running":false,"version":"v","controlBase64":1})", format},
        {"not an object", "true", format},
    });
    EXPECT_EQ(HelperResponse::decode(R"({"ok":true,"message":"m","running":false,"version":"v","controlBase64":null})")
                  .controlBase64,
              std::nullopt);
}

} // namespace
} // namespace quenvar

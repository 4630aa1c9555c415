/*
 * Runs validateJSONStructure over a table of documents and checks the verdict on each: accepted,
 * or refused with a size, depth or format code. Small builders make the inputs that are too long
 * to write out, such as documents at a limit and one step past it. A thrown ClientFailure is
 * reduced to its code, and expected and actual codes are both turned into text before they are
 * compared. Rows do not depend on one another, so their order is free.
 */
#include "QuenvarCore/format/JSONStructure.h"

#include "QuenvarCore/base/ClientFailure.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// One row of the table. The bytes are held with their length, because one row contains a NUL and
// several are not valid UTF-8.
struct StructureCase {
    std::string name;
    std::string bytes;
    // None: accepted.
    std::optional<ClientFailureCode> failure;
};

// Comparing text makes a mismatch print the code's raw value, with "accepted" standing for no
// failure.
std::string outcomeText(const std::optional<ClientFailureCode>& failure) {
    return failure ? std::string(rawValue(*failure)) : "accepted";
}

// Only ClientFailure is translated. Any other exception leaves the test function, so it cannot
// pass for an expected refusal.
std::optional<ClientFailureCode> outcome(std::string_view bytes) {
    try {
        validateJSONStructure(bytes);
        return std::nullopt;
    } catch (const ClientFailure& failure) {
        return failure.code();
    }
}

// A string value of exactly `size` bytes.
std::string stringDocument(std::size_t size) {
    // The two quotes count towards the size, so 10 gives eight letters. A size below 2 would wrap
    // round in the unsigned subtraction.
    return "\"" + std::string(size - 2, 'a') + "\"";
}

std::string nestedArrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Alternating {"a": [ ... ] }: `depth` containers in all.
std::string nestedMixed(int depth) {
    std::string open;
    std::string close;
    for (int level = 0; level < depth; ++level) {
        open += level % 2 == 0 ? "{\"a\":" : "[";
        // Closers go in at the front because the container opened last must close first. A depth
        // of 2 gives {"a":[]}. Only an even depth ends on an empty array; an odd one ends on a key
        // with no value, and the row for 33 still expects depth because the 33rd opening brace
        // comes before that gap.
        close.insert(0, level % 2 == 0 ? "}" : "]");
    }
    return open + close;
}

std::string nestedObjects(int depth) {
    // The innermost object already counts as one container, so it is wrapped depth - 1 times: 3
    // gives {"a":{"a":{}}}.
    std::string document = "{}";
    for (int level = 1; level < depth; ++level) {
        document = "{\"a\":" + document + "}";
    }
    return document;
}

// 2^1024 - 2^970, where strtod starts rounding to infinity (and nlohmann refuses the number).
const std::string overflowThreshold =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490"
    "1797758720709633028641669288791094655554785194040263065748867150582068190890200070838367"
    "6273854845817711531764475730270069855571366959622842914819860834936475292719074168444365"
    "510704342711559699508093042880177904174497792";

// About 10 MB of distinct keys in one object: a scan that is not linear runs out of time here.
std::string manyKeys() {
    std::string document = "{";
    // The counter keeps the keys distinct. Stopping at 9,900,000 bytes leaves room below the
    // 10,000,000-byte limit: a member is about 14 bytes long, so the loop overshoots by no more
    // than that and the row never fails on size.
    for (int index = 0; document.size() < 9'900'000; ++index) {
        document += "\"key" + std::to_string(index) + "\":0,";
    }
    // Every member ends in a comma, so the last one is overwritten by the closing brace; appending
    // the brace would leave a trailing comma, which is a format failure.
    document.back() = '}';
    return document;
}

std::vector<StructureCase> structureCases() {
    using enum ClientFailureCode;
    // Raw literals keep their backslashes, so the validator sees the JSON escape itself; ordinary
    // literals with \x carry the actual bytes. Between depth and format, whichever is met first
    // decides: 33 brackets and then x is depth, while [x and then 40 brackets is format. The
    // overflow threshold has 309 digits and ends in 2, so its first 308 digits plus "1" give the
    // integer just below it, and "0." before it with e309 after it gives the threshold again. The
    // NUL row passes a length of 3, as the literal would otherwise end at its NUL.
    return {
        // Limits, at and past each boundary. Size is judged before anything else.
        {"10,000,000 bytes pass", stringDocument(10'000'000), std::nullopt},
        {"10,000,001 bytes are size", stringDocument(10'000'001), size},
        {"size before depth or format", std::string(10'000'001, '['), size},
        {"10 MB object of distinct keys", manyKeys(), std::nullopt},
        {"32 nested arrays pass", nestedArrays(32), std::nullopt},
        {"33 nested arrays are depth", nestedArrays(33), depth},
        {"32 mixed objects and arrays pass", nestedMixed(32), std::nullopt},
        {"33 mixed objects and arrays are depth", nestedMixed(33), depth},
        {"32 nested objects pass", nestedObjects(32), std::nullopt},
        {"33 nested objects are depth", nestedObjects(33), depth},
        {"top-level scalar", "1", std::nullopt},
        {"depth met before the syntax error", std::string(33, '[') + "x", depth},
        {"syntax error met before the depth", "[x" + std::string(40, '['), format},
        {"sequential containers do not add up",
         "[" + std::string(20, '[') + std::string(20, ']') + "," + std::string(20, '[') + std::string(20, ']') + "]",
         std::nullopt},

        // Repeated keys, compared after unescaping under the fold.
        {"same key twice", R"({"a":1,"a":2})", format},
        {"escaped letter repeats a plain key", R"({"\u0061":1,"a":2})", format},
        {"ASCII case is folded", R"({"Port":1,"pORT":2})", format},
        {"raw KELVIN SIGN is k", "{\"\xE2\x84\xAA\":1,\"k\":2}", format},
        {"escaped KELVIN SIGN is k", R"({"\u212A":1,"K":2})", format},
        {"raw LONG S is s", "{\"\xC5\xBF\":1,\"S\":2}", format},
        {"escaped LONG S is s", R"({"\u017f":1,"s":2})", format},
        {"Cyrillic case is not folded", R"({"Ж":1,"ж":2})", std::nullopt},
        {"no canonical normalisation", R"({"é":1,"e\u0301":2})", std::nullopt},
        {"same key in sibling objects", R"([{"a":1},{"a":1}])", std::nullopt},
        {"same key in a nested object", R"({"a":{"a":{"a":1}}})", std::nullopt},
        {"nested object does not end the outer key set", R"({"a":{"b":1},"a":2})", format},
        {"key of a nested object not seen by the outer", R"({"a":{"b":1},"b":2})", std::nullopt},
        {"string value equal to a key", R"({"a":"a","b":"a"})", std::nullopt},
        {"repeat in the tenth member", R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"C":0})", format},

        // Brackets and quotes inside strings are text.
        {"brackets inside strings", R"({"a":"[[[{{{","b":"]]]}}}"})", std::nullopt},
        {"escaped quotes inside strings", R"({"a\"]":"\"}"})", std::nullopt},
        {"escaped backslash ends before the quote", R"(["\\"])", std::nullopt},
        {"many brackets inside one string", "[\"" + std::string(40, '[') + "\"]", std::nullopt},

        // Well-formedness.
        {"surrounding white space", " \t\r\n{\"a\":[1,2.5e-3,true,false,null,\"x\"]} \n", std::nullopt},
        {"empty input", "", format},
        {"white space only", " \n", format},
        {"trailing comma in an array", "[1,]", format},
        {"trailing comma in an object", R"({"a":1,})", format},
        {"two values", "1 2", format},
        {"two objects", "{}{}", format},
        {"lone opening brace", "{", format},
        {"lone closing brace", "}", format},
        {"mismatched brackets", "[}", format},
        {"unquoted key", "{a:1}", format},
        {"missing colon", R"({"a" 1})", format},
        {"single quotes", "['a']", format},
        {"bad escape", R"(["\x"])", format},
        {"short unicode escape", R"(["\u12"])", format},
        {"lone high surrogate", R"(["\uD800"])", format},
        {"high surrogate with a non-surrogate", R"(["\uD800\u0041"])", format},
        {"lone low surrogate", R"(["\uDC00"])", format},
        {"surrogate pair", R"(["\uD83D\uDE00"])", std::nullopt},
        {"invalid UTF-8 byte", "[\"\xFF\"]", format},
        {"overlong UTF-8", "[\"\xC0\xAF\"]", format},
        {"overlong three-byte UTF-8", "[\"\xE0\x80\xAF\"]", format},
        {"overlong four-byte UTF-8", "[\"\xF0\x8F\xBF\xBF\"]", format},
        {"last scalar before the surrogates", "[\"\xED\x9F\xBF\"]", std::nullopt},
        {"UTF-8 encoded surrogate", "[\"\xED\xA0\x80\"]", format},
        {"UTF-8 above U+10FFFF", "[\"\xF4\x90\x80\x80\"]", format},
        {"truncated UTF-8", "[\"\xE2\x84\"]", format},
        {"largest scalar", "[\"\xF4\x8F\xBF\xBF\"]", std::nullopt},
        {"raw tab in a string", "[\"a\tb\"]", format},
        {"raw control character in a key", "{\"\x01\":1}", format},
        {"DEL in a string", "[\"\x7F\"]", std::nullopt},
        {"unterminated string", "[\"abc]", format},
        {"leading zero", "01", format},
        {"negative leading zero", "[-01]", format},
        {"NaN", "NaN", format},
        {"Infinity", "[Infinity]", format},
        {"plus sign", "+1", format},
        {"bare minus", "-", format},
        {"fraction without digits", "1.", format},
        {"exponent without digits", "1e", format},
        {"number overflowing a double", "1e309", format},
        {"negative number overflowing a double", "[-1.8e308]", format},
        {"just below the overflow threshold", overflowThreshold.substr(0, 308) + "1", std::nullopt},
        {"at the overflow threshold", overflowThreshold, format},
        {"threshold written as a fraction", "0." + overflowThreshold + "e309", format},
        {"largest double", "1.7976931348623157e308", std::nullopt},
        {"underflow reads as zero", "1e-400", std::nullopt},
        {"huge integer within double range", "10000000000000000000000", std::nullopt},
        {"truncated literal", "[tru]", format},
        {"literal with trailing letters", "nulls", format},
        {"byte-order mark", "\xEF\xBB\xBF{}", format},
        {"NUL after the value", std::string("{}\0", 3), format},
        {"comment", "[1] // note", format},
    };
}

TEST(JSONStructure, LimitsKeysAndWellFormedness) {
    for (const StructureCase& row : structureCases()) {
        SCOPED_TRACE(row.name);
        // A mismatch prints the row's name and the two verdicts but not the document, which can be
        // 10 MB long.
        EXPECT_EQ(outcomeText(outcome(row.bytes)), outcomeText(row.failure));
    }
}

} // namespace
} // namespace quenvar

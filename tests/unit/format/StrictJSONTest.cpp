/*
 * Checks readStrictJSON and the values, objects, numbers and errors it yields. Documents written
 * as short literals go in, and each result is reduced to an error code or "accepted", so that a
 * table row can state it in one word. The tables cover size and nesting limits, duplicate keys
 * under three equalities, and the lexical form of numbers. The remaining tests cover typed access,
 * exact key sets, the wording of error messages and the conversion to nlohmann JSON.
 */
#include "QuenvarCore/format/StrictJSON.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using enum StrictJSONErrorCode;

// Comparing texts instead of optional codes makes a failed expectation print the names of both
// outcomes.
std::string outcomeText(const std::optional<StrictJSONErrorCode>& failure) {
    return failure ? std::string(rawValue(*failure)) : "accepted";
}

// Runs the action and turns a StrictJSONError into its code, or gives none when the action
// returns. Exceptions of other types pass through and fail the test by themselves.
template <typename Action>
std::optional<StrictJSONErrorCode> failureOf(Action action) {
    try {
        action();
        return std::nullopt;
    } catch (const StrictJSONError& error) {
        return error.code();
    }
}

// The parsed value is dropped: callers ask only whether the document was accepted, and if not,
// why.
std::optional<StrictJSONErrorCode> readOutcome(std::string_view bytes, const StrictJSONOptions& options) {
    return failureOf([&] { readStrictJSON(bytes, options); });
}

// Limits low enough for a one-line literal to reach or cross each of them. They overlap, so a row
// that aims at one limit has to stay within the others, unless it tests which is reported first.
StrictJSONLimits smallLimits() {
    StrictJSONLimits limits;
    limits.maxBytes = 40;
    limits.maxDepth = 2;
    limits.maxContainerEntries = 3;
    limits.maxTotalValues = 6;
    limits.maxStringBytes = 4;
    return limits;
}

struct LimitCase {
    const char* name;
    std::string bytes;
    std::optional<StrictJSONErrorCode> failure;
};

TEST(StrictJSON, LimitsAtAndPastTheirBoundaries) {
    // The byte rows are 1 + 38 + 1 = 40, which passes, and 41, which does not. Containers count as
    // values too: [[1,2],[3]] holds three arrays and three numbers, 6 in all, while [[1,2],[3,4]]
    // holds 7. An escaped é counts as its two UTF-8 bytes, so two of them fill the 4-byte string
    // limit and one more letter passes it. The NUL rows give std::string an explicit length, since
    // a plain literal would end at the NUL.
    const std::vector<LimitCase> cases = {
        {"bytes at the limit", "[" + std::string(38, ' ') + "]", std::nullopt},
        {"bytes past the limit", "[" + std::string(39, ' ') + "]", size},
        {"size before anything else", std::string(41, '['), size},
        {"depth at the limit", "[[1]]", std::nullopt},
        {"depth past the limit", "[[[1]]]", depth},
        {"mixed depth past the limit", R"({"a":[{}]})", depth},
        {"array entries at the limit", "[1,2,3]", std::nullopt},
        {"array entries past the limit", "[1,2,3,4]", tooManyEntries},
        {"object members past the limit", R"({"a":1,"b":2,"c":3,"d":4})", tooManyEntries},
        {"total values at the limit", "[[1,2],[3,4]]", tooManyEntries},
        {"total values just under", "[[1,2],[3]]", std::nullopt},
        {"string at the limit", R"(["abcd"])", std::nullopt},
        {"string past the limit", R"(["abcde"])", stringTooLong},
        {"string length counts decoded bytes", R"(["\u00e9\u00e9"])", std::nullopt},
        {"escaped string past the limit", R"(["\u00e9\u00e9a"])", stringTooLong},
        {"key past the limit", R"({"abcde":1})", stringTooLong},
        {"depth met before a later syntax error", "[[[x", depth},
        {"syntax error", "[1,]", format},
        {"empty input", "", format},
        {"trailing value", "[] 1", format},
        {"byte-order mark", "\xEF\xBB\xBF[]", format},
        {"NUL after the value", std::string("[]\0", 3), format},
        {"depth met before a NUL", std::string("[[[\0", 4), depth},
        {"lone surrogate", R"(["\uD800"])", format},
        {"number overflowing a double", "[1e400]", format},
    };
    // One set of options serves all rows, as reading takes them by const reference.
    StrictJSONOptions options;
    options.limits = smallLimits();
    for (const LimitCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcomeText(readOutcome(row.bytes, options)), outcomeText(row.failure));
    }
}

// 32 nested arrays pass and 33 do not. The string row is 9,999,998 letters plus two quotes,
// exactly 10,000,000 bytes, so it gets past the size check and is refused for the string's length.
// One byte more, even of plain spaces, is refused for size.
TEST(StrictJSON, DefaultLimits) {
    const StrictJSONOptions options;
    EXPECT_EQ(outcomeText(readOutcome(std::string(32, '[') + std::string(32, ']'), options)), "accepted");
    EXPECT_EQ(outcomeText(readOutcome(std::string(33, '[') + std::string(33, ']'), options)), "depth");
    EXPECT_EQ(outcomeText(readOutcome("\"" + std::string(9'999'998, 'a') + "\"", options)), "stringTooLong");
    EXPECT_EQ(outcomeText(readOutcome(std::string(10'000'001, ' '), options)), "size");
}

// Composes "e" + U+0301 into "é": enough of NFC to tell the canonical mode from the others.
std::string composeAcute(std::string_view key) {
    std::string form(key);
    // Each pass replaces three bytes by two, so the text shrinks and the loop ends once no
    // decomposed pair is left.
    for (std::size_t at; (at = form.find("e\xCC\x81")) != std::string::npos;) {
        form.replace(at, 3, "\xC3\xA9");
    }
    return form;
}

struct KeyCase {
    const char* name;
    const char* bytes;
    // The outcome expected under each key equality; none means that the document is accepted.
    std::optional<StrictJSONErrorCode> exact;
    std::optional<StrictJSONErrorCode> folded;
    std::optional<StrictJSONErrorCode> canonical;
};

TEST(StrictJSON, DuplicateKeysUnderEachEquality) {
    const std::vector<KeyCase> cases = {
        {"same bytes", R"({"a":1,"a":2})", duplicateKey, duplicateKey, duplicateKey},
        {"escape of the same letter", R"({"\u0061":1,"a":2})", duplicateKey, duplicateKey, duplicateKey},
        {"ASCII case", R"({"a":1,"A":2})", std::nullopt, duplicateKey, std::nullopt},
        {"KELVIN SIGN and k", R"({"\u212A":1,"k":2})", std::nullopt, duplicateKey, std::nullopt},
        {"LONG S and s", "{\"\xC5\xBF\":1,\"s\":2}", std::nullopt, duplicateKey, std::nullopt},
        {"Cyrillic case", R"({"Ж":1,"ж":2})", std::nullopt, std::nullopt, std::nullopt},
        {"composed and decomposed", R"({"é":1,"e\u0301":2})", std::nullopt, std::nullopt, duplicateKey},
        {"sibling objects", R"([{"a":1},{"a":2}])", std::nullopt, std::nullopt, std::nullopt},
        {"outer key after a nested object", R"({"a":{"a":1},"b":{"a":2},"a":3})", duplicateKey, duplicateKey,
         duplicateKey},
    };
    const std::vector<std::pair<const char*, StrictKeyEquality>> modes = {
        {"exact", StrictKeyEquality::exact()},
        {"folded", StrictKeyEquality::folded()},
        {"canonical", StrictKeyEquality::canonical(composeAcute)},
    };
    for (const KeyCase& row : cases) {
        // Must stay in the order of the modes table, because one index picks from both.
        const std::optional<StrictJSONErrorCode> expected[] = {row.exact, row.folded, row.canonical};
        for (std::size_t mode = 0; mode < modes.size(); ++mode) {
            SCOPED_TRACE(std::string(row.name) + " / " + modes[mode].first);
            StrictJSONOptions options;
            options.keys = modes[mode].second;
            EXPECT_EQ(outcomeText(readOutcome(row.bytes, options)), outcomeText(expected[mode]));
        }
    }
}

// Under folding "Port" repeats "port". The error names the second key, the one that clashed, in
// its own spelling and not in its folded form.
TEST(StrictJSON, DuplicateKeyErrorNamesTheKeyAsWritten) {
    StrictJSONOptions options;
    options.keys = StrictKeyEquality::folded();
    try {
        readStrictJSON(R"({"port":1,"Port":2})", options);
        FAIL() << "accepted";
    } catch (const StrictJSONError& error) {
        EXPECT_EQ(error.code(), duplicateKey);
        EXPECT_EQ(error.key(), "Port");
        EXPECT_STREQ(error.what(), "duplicate JSON key \"Port\"");
    }
}

// The expected views of one number text. The two integer fields are none when the text is not a
// plain integer or its value does not fit the type.
struct NumberCase {
    const char* text;
    bool plainInteger;
    std::optional<std::int64_t> int64;
    std::optional<std::uint64_t> uint64;
    double value;
};

TEST(StrictJSON, NumbersKeepTheirLexicalForm) {
    // A fraction or an exponent makes a number not a plain integer, even when its value is whole:
    // 1e2 is 100 but has no int64. The text -0 is a plain integer that reads as 0 in both integer
    // types, yet its double keeps the sign. The two 64-bit extremes each fit one type only, and 1
    // followed by 22 zeros fits neither, leaving just the text and the double.
    const std::vector<NumberCase> cases = {
        {"1", true, 1, 1u, 1.0},
        {"1.0", false, std::nullopt, std::nullopt, 1.0},
        {"1e2", false, std::nullopt, std::nullopt, 100.0},
        {"1E+2", false, std::nullopt, std::nullopt, 100.0},
        {"-0", true, 0, 0u, -0.0},
        {"-0.0", false, std::nullopt, std::nullopt, -0.0},
        {"-17", true, -17, std::nullopt, -17.0},
        {"-9223372036854775808", true, INT64_MIN, std::nullopt, -9223372036854775808.0},
        {"18446744073709551615", true, std::nullopt, UINT64_MAX, 18446744073709551615.0},
        {"10000000000000000000000", true, std::nullopt, std::nullopt, 1e22},
        {"0.1", false, std::nullopt, std::nullopt, 0.1},
    };
    for (const NumberCase& row : cases) {
        SCOPED_TRACE(row.text);
        // The element is kept as an object of its own, not as a reference into the parsed array,
        // which is a temporary that ends with this statement.
        const StrictValue value = readStrictJSON(std::string("[") + row.text + "]").asArray().at(0);
        const StrictNumber& number = value.asNumber();
        EXPECT_EQ(number.text(), row.text);
        EXPECT_EQ(number.isPlainInteger(), row.plainInteger);
        EXPECT_EQ(number.int64(), row.int64);
        EXPECT_EQ(number.uint64(), row.uint64);
        EXPECT_EQ(number.toDouble(), row.value);
        // The comparison above takes -0.0 and 0.0 as equal, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(number.toDouble()), std::signbit(row.value));
    }
}

// A boolean never passes for a number, nor 1 for true, whether the value is reached through at or
// through the typed member calls. A missing member is told apart from one of the wrong type.
TEST(StrictJSON, NumbersAndBooleansAreDistinctKinds) {
    const StrictValue value = readStrictJSON(R"({"flag":true,"count":1,"name":"x"})");
    const StrictObject& object = value.asObject();
    EXPECT_EQ(outcomeText(failureOf([&] { object.at("flag").asNumber(); })), "wrongType");
    EXPECT_EQ(outcomeText(failureOf([&] { object.at("count").asBoolean(); })), "wrongType");
    EXPECT_EQ(outcomeText(failureOf([&] { object.boolean("count"); })), "wrongType");
    EXPECT_EQ(outcomeText(failureOf([&] { object.number("flag"); })), "wrongType");
    EXPECT_EQ(outcomeText(failureOf([&] { object.string("missing"); })), "missingKey");
    EXPECT_TRUE(object.boolean("flag"));
    EXPECT_EQ(object.number("count").int64(), 1);
    EXPECT_EQ(object.string("name"), "x");
}

// A string of digits is not converted to a number. The typed member call knows which key it looked
// up, so the error can name it.
TEST(StrictJSON, TypedMemberErrorNamesTheKey) {
    const StrictValue value = readStrictJSON(R"({"port":"443"})");
    try {
        value.asObject().number("port");
        FAIL() << "accepted";
    } catch (const StrictJSONError& error) {
        EXPECT_EQ(error.code(), wrongType);
        EXPECT_EQ(error.key(), "port");
        EXPECT_STREQ(error.what(), "expected a number for the key \"port\"");
    }
}

struct KeySetCase {
    const char* name;
    const char* bytes;
    std::optional<StrictJSONErrorCode> failure;
    // The key the error must name; empty when the set is accepted.
    const char* offendingKey;
};

// In the last row "Command" is unknown and "command" is missing at once, and the unknown key is
// the one reported. The row also shows that these keys are compared with regard to case.
TEST(StrictJSON, ExactKeySets) {
    const std::vector<KeySetCase> cases = {
        {"required only", R"({"command":"status"})", std::nullopt, ""},
        {"required and optional", R"({"command":"start","configBase64":""})", std::nullopt, ""},
        {"missing required", R"({"configBase64":""})", missingKey, "command"},
        {"unknown key", R"({"command":"status","extra":1})", unexpectedKey, "extra"},
        {"unknown key reported before a missing one", R"({"Command":"status"})", unexpectedKey, "Command"},
    };
    for (const KeySetCase& row : cases) {
        SCOPED_TRACE(row.name);
        const StrictValue value = readStrictJSON(row.bytes);
        std::string key;
        // failureOf returns only the code, so the inner handler saves the key first and then
        // throws the same error on. When nothing is thrown, key stays empty and matches the empty
        // text of the accepted rows.
        const auto failure = failureOf([&] {
            try {
                requireExactKeys(value.asObject(), {"command"}, {"configBase64"});
            } catch (const StrictJSONError& error) {
                key = error.key();
                throw;
            }
        });
        EXPECT_EQ(outcomeText(failure), outcomeText(row.failure));
        EXPECT_EQ(key, row.offendingKey);
    }
}

// The message replaces the line break with a question mark to stay on one line, while key() still
// gives the key unchanged.
TEST(StrictJSON, QuotedKeyIsShortAndOnOneLine) {
    const StrictValue value = readStrictJSON(R"({"a\nb":1})");
    try {
        requireExactKeys(value.asObject(), {});
        FAIL() << "accepted";
    } catch (const StrictJSONError& error) {
        EXPECT_EQ(error.key(), "a\nb");
        EXPECT_STREQ(error.what(), "unexpected key \"a?b\"");
    }
    // The é takes bytes 64 and 65 of this key. The expected message stops before it, after 63
    // letters, and adds an ellipsis, so a cut never leaves half a character.
    const std::string longKey = std::string(63, 'k') + "\xC3\xA9" + "tail";
    const StrictJSONError error(unexpectedKey, "unexpected key", longKey);
    EXPECT_EQ(std::string(error.what()), "unexpected key \"" + std::string(63, 'k') + "…\"");
}

TEST(StrictJSON, ConvertsToNlohmannJSON) {
    const std::string document =
        R"({"b":[1,-2,18446744073709551615,2.5,-0,1e2,10000000000000000000000],"a":{"s":"é\n","t":true,"n":null}})";
    const StrictValue value = readStrictJSON(document);
    const nlohmann::json converted = value.toJSON();
    // nlohmann compares integers and floats by value, so this equality would not notice a number
    // converted to the wrong kind; the checks below look at the kinds.
    EXPECT_EQ(converted, nlohmann::json::parse(document));
    EXPECT_TRUE(converted["b"][0].is_number_integer());
    EXPECT_TRUE(converted["b"][5].is_number_float());
    EXPECT_TRUE(converted["b"][6].is_number_float());
    // Members keep the order of the document: "b" comes first here, though "a" sorts before it.
    EXPECT_EQ(value.asObject().members().front().key, "b");
}

} // namespace
} // namespace quenvar

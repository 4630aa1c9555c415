/*
 * Checks the functions that turn a location's document or name into what is shown for it: display
 * name, emoji, server endpoint, flag and description. Each test is a table whose rows hold a
 * label, the input and the expected result, and a loop runs the function on every row. The
 * functions are called directly and share no state, so rows and tests can be reordered or added
 * freely. Much of the tables is about input of the wrong type or shape, which has to lead to the
 * next candidate, a fallback or no value, not to an exception.
 */
#include "QuenvarCore/config/LocationText.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;

// Candidates in the document come before the outbound's tag, and the fallback "Сервер 3" comes
// last. The tag "proxy" is too generic to show and is passed over. The chosen name is returned as
// it stands: " Польша " keeps its spaces, because trimming is left to stripLeadingEmoji.
TEST(LocationText, DisplayNameTakesTheFirstNonEmptyStringInOrder) {
    const json proxyTagged = {{"tag", "proxy"}};
    const json tagged = {{"tag", "de-fra"}};
    // A candidate of another type is skipped, not converted: remarks holding the number 5 gives
    // way to the title, and a meta that is a string is not taken as a name.
    const std::vector<std::tuple<const char*, json, json, std::string>> cases = {
        {"empty remarks, a name", {{"remarks", ""}, {"name", "Германия"}}, tagged, "Германия"},
        {"remark before title", {{"remark", " Польша "}, {"title", "x"}}, tagged, " Польша "},
        {"remarks not a string", {{"remarks", 5}, {"title", "Япония"}}, tagged, "Япония"},
        {"meta name, then remarks", {{"meta", {{"name", ""}, {"remarks", "Швеция"}}}}, tagged, "Швеция"},
        {"meta not an object", {{"meta", "Швеция"}}, tagged, "de-fra"},
        {"only an outbound tagged proxy", json::object(), proxyTagged, "Сервер 3"},
        {"outbound not an object", json::object(), json::array(), "Сервер 3"},
    };
    for (const auto& [name, document, outbound, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(profileDisplayName(document, outbound, "Сервер 3"), expected);
    }
}

TEST(LocationText, LeadingEmojiIsSplitOffAfterTrimming) {
    // stripLeadingEmoji removes the whole run of emoji, while leadingEmoji returns the first
    // alone: from a rocket and a lightning sign both are stripped and the rocket is returned. Two
    // regional indicators form one flag. The heart counts as an emoji only when the variation
    // selector U+FE0F follows it. Text made of nothing but an emoji is kept, since stripping would
    // leave an empty name.
    const std::vector<std::tuple<const char*, std::string, std::string, std::optional<std::string>>> cases = {
        {"flag and name", " \U0001F1E9\U0001F1EA Германия ", "Германия", "\U0001F1E9\U0001F1EA"},
        {"several emoji", "\U0001F680\u26A1\uFE0F Быстрый", "Быстрый", "\U0001F680"},
        {"text-style symbol with VS16", "\u2764\uFE0F Любимый", "Любимый", "\u2764\uFE0F"},
        {"text-style symbol alone stays", "\u2764 Любимый", "\u2764 Любимый", std::nullopt},
        {"only emoji", " \U0001F310 ", "\U0001F310", "\U0001F310"},
        {"no emoji", "Эстония\n", "Эстония", std::nullopt},
        {"empty", "  ", "", std::nullopt},
    };
    for (const auto& [name, text, stripped, emoji] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(stripLeadingEmoji(text), stripped);
        EXPECT_EQ(leadingEmoji(text), emoji);
    }
}

TEST(LocationText, EndpointOfTheFirstServer) {
    // json::array is spelled out so that the server always ends up as the single element of a
    // list, whatever its own shape.
    const auto outbound = [](json server) {
        return json{{"settings", {{"vnext", json::array({std::move(server)})}}}};
    };
    // The accepted range is 0 to 65535, both ends included. A floating-point 8443.0 is read as
    // 8443, but the string "443" and the boolean true give no endpoint, so the port's type is
    // checked before its value.
    const std::vector<std::tuple<const char*, json, std::optional<OutboundEndpoint>>> cases = {
        {"integer port", outbound({{"address", "203.0.113.10"}, {"port", 443}}), OutboundEndpoint{"203.0.113.10", 443}},
        {"number port", outbound({{"address", "h"}, {"port", 8443.0}}), OutboundEndpoint{"h", 8443}},
        {"port 0", outbound({{"address", "h"}, {"port", 0}}), OutboundEndpoint{"h", 0}},
        {"port 65535", outbound({{"address", "h"}, {"port", 65535}}), OutboundEndpoint{"h", 65535}},
        {"port 65536", outbound({{"address", "h"}, {"port", 65536}}), std::nullopt},
        {"negative port", outbound({{"address", "h"}, {"port", -1}}), std::nullopt},
        {"port a string", outbound({{"address", "h"}, {"port", "443"}}), std::nullopt},
        {"port a boolean", outbound({{"address", "h"}, {"port", true}}), std::nullopt},
        {"no address", outbound({{"port", 443}}), std::nullopt},
        {"empty vnext", json{{"settings", {{"vnext", json::array()}}}}, std::nullopt},
        {"vnext element not an object", json{{"settings", {{"vnext", {"h"}}}}}, std::nullopt},
        {"no settings", json::object(), std::nullopt},
    };
    for (const auto& [name, value, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outboundEndpoint(value), expected);
    }
}

TEST(LocationText, FlagFromTheFirstCharacterKeywordsOrRegionNames) {
    // A flag is two regional indicators, counted from U+1F1E6 for A: Germany's D and E are U+1F1E9
    // and U+1F1EA. Keywords match inside words and in the order of the keyword list, not of the
    // text, so "Jerusalem" matches "usa" and "Москва–США" gives the American flag. Region names
    // need a word boundary, so "Francexyz" falls back to the globe.
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"German stem with a number", "Германия 2", "\U0001F1E9\U0001F1EA"},
        {"leading French flag", " \U0001F1EB\U0001F1F7 Somewhere", "\U0001F1EB\U0001F1F7"},
        {"English region name with a city", "France · Paris", "\U0001F1EB\U0001F1F7"},
        {"Russian region name", "Франция", "\U0001F1EB\U0001F1F7"},
        {"keyword order: сша", "Москва–США", "\U0001F1FA\U0001F1F8"},
        {"usa inside a word", "Jerusalem", "\U0001F1FA\U0001F1F8"},
        {"automatic", "Авто · лучший", "\U0001F310"},
        {"region name glued to a word", "Francexyz", "\U0001F310"},
        {"invented place", "Атлантида", "\U0001F310"},
        {"a lone regional indicator", "\U0001F1E9 Остров", "\U0001F310"},
    };
    for (const auto& [name, text, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(locationFlag(text), expected);
    }
}

TEST(LocationText, DescriptionIsTheFirstTrimmedNonEmptyCandidate) {
    // Trimming comes before the test for emptiness, so a candidate of spaces or line breaks is
    // passed over like a missing one. Values inside meta come first, and a number there is skipped
    // in favour of the top-level text.
    const std::vector<std::tuple<const char*, json, std::optional<std::string>>> cases = {
        {"meta server description",
         {{"meta", {{"serverDescription", " Франкфурт \n"}}}, {"description", "x"}},
         "Франкфурт"},
        {"blank meta, top-level",
         {{"meta", {{"serverDescription", "  "}, {"description", 3}}}, {"serverDescription", "Рига"}},
         "Рига"},
        {"meta not an object", {{"meta", "Рига"}, {"description", "Таллин"}}, "Таллин"},
        {"nothing usable", {{"description", "\n"}}, std::nullopt},
    };
    for (const auto& [name, document, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(profileDescription(document), expected);
    }
}

} // namespace
} // namespace quenvar

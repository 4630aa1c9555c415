/*
 * Feeds subscription bodies to the ServerProfile parser and checks the locations, fields and
 * failures that come out. Small builders assemble nlohmann::json configurations around a shared
 * outbound fixture, and dump() turns them into the text the parser takes. Results are then reduced
 * to names or to one failure string, so that each table row compares plain values. The later tests
 * call fromConfiguration and countryLocationProfiles directly, without the text step.
 */
#include "../../config/LocationFixtures.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarVPN/model/ServerProfile.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using fixtures::realityOutbound;
using nlohmann::json;

// With empty remarks the key is left out altogether instead of being written as "", which is how
// the tests reach the numbered fallback names such as "Сервер 1".
json configuration(std::string remarks, std::vector<json> outbounds) {
    json document = {{"outbounds", std::move(outbounds)}};
    if (!remarks.empty()) {
        document["remarks"] = std::move(remarks);
    }
    return document;
}

// An outbound over plain TCP, which the parser must skip. On its own in a configuration it leaves
// nothing to connect with, so that configuration gives no location.
json tcpOutbound() {
    json outbound = realityOutbound("tcp", "tcp");
    outbound["streamSettings"].erase("tcpSettings");
    return outbound;
}

std::vector<std::string> names(const std::vector<ServerProfile>& profiles) {
    std::vector<std::string> result;
    for (const auto& profile : profiles) {
        result.push_back(profile.name);
    }
    return result;
}

// Returns the code word of a ClientFailure or the message text of a ClientError, so a row's
// expected string also tells which of the two was thrown. "parsed" matches no expected value, so a
// body that is wrongly accepted fails its row.
std::string failureOf(std::string_view body) {
    try {
        ServerProfile::parseSubscription(body);
        return "parsed";
    } catch (const ClientFailure& failure) {
        return std::string(rawValue(failure.code()));
    } catch (const ClientError& error) {
        return error.what();
    }
}

TEST(ServerProfileParsing, BodyShapesGiveTheirLocationsInOrder) {
    const json germany = configuration("🇩🇪 Франкфурт", {realityOutbound("proxy", "xhttp")});
    const json unnamed = configuration("", {realityOutbound("proxy", "xhttp")});
    const json tcpOnly = configuration("TCP", {tcpOutbound()});
    const std::string link = "vless://5b0c8f7e-3f7a-4b9e-9c1d-2a6e4f8b1c3d@203.0.113.20:443?type=xhttp&security="
                             "reality&sni=www.microsoft.com&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw#Oslo";
    // The flag is cut from the remarks, leaving "Франкфурт". A fallback number is the element's
    // position plus one: in [germany, 5, unnamed] the 5 is skipped but still counted, so the
    // unnamed one at index 2 becomes "Сервер 3". An embedded config string yields one location,
    // its first, even when it holds two. If it yields none, as "[]" does, the element's own
    // outbounds are read.
    const struct {
        const char* name;
        std::string body;
        std::vector<std::string> names;
    } rows[] = {
        {"positions count skipped elements", json::array({germany, 5, unnamed}).dump(), {"Франкфурт", "Сервер 3"}},
        {"servers not an array falls to configs",
         json{{"servers", 1}, {"configs", json::array({germany})}}.dump(),
         {"Франкфурт"}},
        {"one configuration object", germany.dump(), {"Франкфурт"}},
        {"an embedded config string is a body of its own",
         json::array({json{{"config", json::array({germany, unnamed}).dump()}}}).dump(),
         {"Франкфурт"}},
        {"an embedded share link", json::array({json{{"config", link}}}).dump(), {"Oslo"}},
        {"an embedded string of nothing reads the element itself",
         json::array({json{{"config", "[]"}, {"outbounds", json::array({realityOutbound("proxy", "xhttp")})}}}).dump(),
         {"Сервер 1"}},
        {"TCP outbounds are skipped", json::array({tcpOnly, germany}).dump(), {"Франкфурт"}},
        {"share links", link, {"Oslo"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(names(ServerProfile::parseSubscription(row.body)), row.names);
    }
}

TEST(ServerProfileParsing, RefusesOversizedDeepAndEmptyBodies) {
    const std::string none = "Подписка не содержит VLESS + XHTTP + REALITY JSON-конфигураций.";
    std::string deep = configuration("x", {realityOutbound("proxy", "xhttp")}).dump();
    // Each pass wraps the previous text as a config string inside a new array, so after four
    // passes the real configuration sits four embeddings below the outer body, one more than is
    // read.
    for (int level = 0; level < 4; ++level) {
        deep = json::array({json{{"config", deep}}}).dump();
    }
    // Codes such as "size" and "format" stand for bodies refused as a whole, while the long
    // message means that the body was readable but no usable location was left. nlohmann::json
    // accepts a repeated key by itself, so the duplicate row depends on the scan that runs before
    // it.
    const struct {
        const char* name;
        std::string body;
        std::string failure;
    } rows[] = {
        {"one byte over the cap", std::string(ServerProfile::maximumBodyBytes + 1, ' '), "size"},
        {"only TCP configurations", json::array({configuration("TCP", {tcpOutbound()})}).dump(), none},
        {"an empty array", "[]", none},
        {"a duplicate key fails the pre-scan", R"([{"outbounds":[],"outbounds":[]}])", "format"},
        // The deepest embedded body fails with depth; the failure inside is ignored, so nothing is left.
        {"embedded deeper than three levels", deep, none},
        {"neither JSON nor links", "hello", "format"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureOf(row.body), row.failure);
    }
    // A body of exactly the cap is read (white space around one configuration).
    std::string exact = configuration("🇩🇪 Франкфурт", {realityOutbound("proxy", "xhttp")}).dump();
    // Padding with trailing blanks keeps the JSON valid while bringing the length to exactly the
    // cap, which shows that the limit is inclusive.
    exact.resize(ServerProfile::maximumBodyBytes, ' ');
    EXPECT_EQ(ServerProfile::parseSubscription(exact).size(), 1u);
    EXPECT_THROW(ServerProfile::parseBody("[]", 4), ClientFailure);
}

TEST(ServerProfileParsing, FieldsOfOneConfiguration) {
    json nl1 = realityOutbound("nl-1", "xhttp");
    json de = realityOutbound("de-1", "xhttp");
    de["settings"]["vnext"][0]["address"] = "198.51.100.7";
    de["settings"]["vnext"][0]["port"] = 8443;
    json balanced = configuration("🇳🇱 Амстердам", {nl1, de});
    // The selector picks outbounds by tag prefix: "de-" matches "de-1" but not "nl-1", although
    // nl-1 comes first in the list.
    balanced["routing"] = {{"balancers", json::array({json{{"tag", "location"}, {"selector", {"de-"}}}})}};
    balanced["meta"] = {{"serverDescription", "  Франкфурт  "}};

    const auto profile = ServerProfile::fromConfiguration(balanced, 0);
    ASSERT_TRUE(profile);
    // The name comes from the first supported outbound, the endpoint from the selector's.
    EXPECT_EQ(profile->name, "Амстердам");
    EXPECT_EQ(profile->flag, "🇳🇱");
    EXPECT_EQ(profile->displayEmoji, "🇳🇱");
    EXPECT_EQ(profile->endpointHost, "198.51.100.7");
    EXPECT_EQ(profile->endpointPort, 8443);
    // The identifier is built from the displayed name and the chosen endpoint, so it must be
    // computed after the flag is cut and the balancer is resolved.
    EXPECT_EQ(profile->id, ServerProfile::stableIdentifier("Амстердам", std::string("198.51.100.7"), 8443));
    EXPECT_EQ(profile->serverDescription, "Франкфурт");
    EXPECT_EQ(profile->speedWarning, std::nullopt);
    // The stored text is the whole configuration with both outbounds, indented by two, not just
    // the selected one.
    EXPECT_EQ(profile->configData, balanced.dump(2));
    EXPECT_EQ(profile->latencyCheckState, LatencyCheckState::idle);

    // A leading emoji that is no flag still becomes the display emoji, while the flag falls back
    // to the globe. The snail also sets the speed warning.
    const auto slow = ServerProfile::fromConfiguration(configuration("🐌 Reserve", {nl1}), 0);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->name, "Reserve");
    EXPECT_EQ(slow->speedWarning, "Возможна медленная скорость");
    EXPECT_EQ(slow->displayEmoji, "🐌");
    EXPECT_EQ(slow->flag, "🌐");

    // An unusable configuration gives an empty optional instead of an exception, both when its
    // only outbound is TCP and when outbounds is not an array.
    EXPECT_FALSE(ServerProfile::fromConfiguration(configuration("x", {tcpOutbound()}), 0));
    EXPECT_FALSE(ServerProfile::fromConfiguration(json{{"outbounds", 1}}, 0));
}

TEST(ServerProfileParsing, CountryLocationsLeaveOutAutomaticAndBypass) {
    // The two profiles built here differ only in their name, so the name is what marks the bypass
    // entry. When the filter leaves nothing, the call throws instead of returning an empty list.
    ServerProfile country;
    country.name = "Германия";
    ServerProfile bypass;
    bypass.name = "Обход белых списков";
    EXPECT_EQ(countryLocationProfiles({ServerProfile::automatic(), bypass, country}), std::vector{country});
    EXPECT_THROW(countryLocationProfiles({ServerProfile::automatic(), bypass}), ClientError);
}

} // namespace
} // namespace quenvar

/*
 * Pins three rules of server profiles: how an identifier is derived from name and endpoint, when
 * an automatic entry is put in front of a list of locations, and which profiles count as that
 * entry. The profiles are built in memory from a name, a configuration text and an identifier, so
 * each expectation rests on those inputs alone. The identifier and the wording of the automatic
 * entry are compared with literals, so a change to either shows up here.
 */
#include "QuenvarVPN/model/ServerProfile.h"

#include "QuenvarCore/config/CDNTransportPolicy.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The default identifier is the one that "Германия" at de.example.net:443 yields in the first
// test. Two calls with equal arguments give equal profiles, which the whole-list comparisons below
// rely on.
ServerProfile profile(std::string name, std::string configData,
                      std::string id = "5058F28D-1E1E-45CB-A03A-91851633999D") {
    ServerProfile result;
    result.id = std::move(id);
    result.name = std::move(name);
    result.flag = "🇩🇪";
    result.configData = std::move(configData);
    return result;
}

TEST(ServerProfileTest, StableIdentifierOfNameAndEndpoint) {
    // The literal fixes the derivation itself. The comparisons after it would still hold if the
    // algorithm changed for all inputs alike.
    EXPECT_EQ(ServerProfile::stableIdentifier("Германия", "de.example.net", 443),
              "5058F28D-1E1E-45CB-A03A-91851633999D");
    // Equal names and endpoints keep their identity; another port or no endpoint is another location.
    EXPECT_EQ(ServerProfile::stableIdentifier("Германия", "de.example.net", 443),
              ServerProfile::stableIdentifier("Германия", std::string("de.example.net"), 443));
    EXPECT_NE(ServerProfile::stableIdentifier("Германия", "de.example.net", 443),
              ServerProfile::stableIdentifier("Германия", "de.example.net", 8443));
    // Without a host the port counts as 0, whatever is passed.
    EXPECT_EQ(ServerProfile::stableIdentifier("Германия", std::nullopt, std::nullopt),
              ServerProfile::stableIdentifier("Германия", std::nullopt, 443));
    const std::string id = ServerProfile::stableIdentifier("x", std::nullopt, std::nullopt);
    // In the 8-4-4-4-12 layout index 14 opens the third group and index 19 the fourth: the 4 of
    // 45CB and the A of A03A in the identifier above.
    EXPECT_EQ(id[14], '4');                                         // version 4
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos); // RFC 4122 variant
}

TEST(ServerProfileTest, AutomaticSelectionComesFirstOnlyWithRoutingAndARoutableLocation) {
    const std::string cdn = nlohmann::json{{"outbounds", nlohmann::json::array({CDNTransportPolicy::profileOutbound(
                                                             "proxy", "8d2f4a3e-6c1b-4e59-9a7d-2b3c4d5e6f70")})}}
                                .dump();
    // Checked first, because the cases with cdnProfile mean nothing unless its configuration is
    // recognised as CDN.
    ASSERT_TRUE(CDNTransportPolicy::isCDNConfiguration(cdn));
    const ServerProfile country = profile("Германия", "{}");
    const ServerProfile cdnProfile = profile("CDN", cdn, "00000000-0000-4000-8000-000000000001");

    const auto listed = ServerProfile::automaticSelection({country}, true);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], ServerProfile::automatic());
    EXPECT_EQ(listed[0].id, "1ECA01FF-6E4C-4D80-9725-87F536D4FABF");
    EXPECT_EQ(listed[0].name, "ui.autoSelect");
    EXPECT_EQ(listed[0].serverDescription, "ui.byAvailableResources");
    EXPECT_EQ(listed[0].configData, "{}");
    EXPECT_EQ(listed[0].flag, "🌐");
    EXPECT_EQ(listed[0].displayEmoji, std::nullopt);
    EXPECT_EQ(listed[1], country);

    // The list comes back unchanged with routing off, when it is empty, and when it holds just the
    // CDN profile. With a country beside the CDN profile the automatic entry is added again: 1 + 2
    // = 3.
    EXPECT_EQ(ServerProfile::automaticSelection({country}, false), std::vector<ServerProfile>{country});
    EXPECT_TRUE(ServerProfile::automaticSelection({}, true).empty());
    EXPECT_EQ(ServerProfile::automaticSelection({cdnProfile}, true), std::vector<ServerProfile>{cdnProfile});
    EXPECT_EQ(ServerProfile::automaticSelection({cdnProfile, country}, true).size(), 3u);
}

TEST(ServerProfileTest, WhatCountsAsTheAutomaticLocation) {
    struct Row {
        const char* name;
        ServerProfile profile;
        bool automatic;
    };
    // The wanted tag stands second, so a search that looked at the first balancer alone would miss
    // it.
    const std::string balancer = R"({"routing":{"balancers":[{"tag":"other"},{"tag":"Super_Balancer"}]}})";
    // The fixed identifier decides even over a configuration that does not parse. A name counts by
    // its beginning, and then the configuration must be a JSON object: "Авто" fails over "{" and
    // over "[]".
    const Row rows[] = {
        {"the fixed identifier, whatever else", profile("Германия", "not json", std::string(automaticProfileID)), true},
        {"a Super_Balancer", profile("Германия", balancer), true},
        {"the tag in other letter case", profile("Германия", R"({"routing":{"balancers":[{"tag":"super_balancer"}]}})"),
         false},
        {"balancers holding a non-object",
         profile("Германия", R"({"routing":{"balancers":[1,{"tag":"Super_Balancer"}]}})"), false},
        {"a Russian name", profile("Автовыбор", "{}"), true},
        {"AUTO in capitals", profile("AUTO best", "{}"), true},
        {"a name that only contains it", profile("Best auto", "{}"), false},
        {"a Russian name over invalid JSON", profile("Авто", "{"), false},
        {"a Russian name over an array", profile("Авто", "[]"), false},
        {"a plain country", profile("Германия", "{}"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.profile.isAutomaticSelection(), row.automatic);
    }
}

} // namespace
} // namespace quenvar

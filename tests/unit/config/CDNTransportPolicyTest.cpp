/*
 * Checks how CDNTransportPolicy recognizes one exact outbound, how it judges whole configurations,
 * and how it adds DNS host entries to them. The tests take a valid value from profileOutbound or
 * the fixtures, change one thing and ask the policy again. The expected shape is thus the one the
 * policy builds itself, and the tests hold builder, matcher and rewriting to the same idea of it.
 * isCDNConfiguration is the strict question about a configuration, referencesCDN the wide one.
 */
#include "QuenvarCore/config/CDNTransportPolicy.h"

#include "QuenvarCore/config/ServiceSettings.h"
#include "tests/unit/config/LocationFixtures.h"

#include <functional>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;

// Gives a fresh value on each call, so a test may change its copy freely. The pointers from
// members() fit every such copy because the arguments stay the same.
json profile() {
    return CDNTransportPolicy::profileOutbound("proxy", fixtures::userID);
}

// Every member of every object in the value, as a JSON pointer.
void collectMembers(const json& value, const json::json_pointer& at, std::vector<json::json_pointer>& out) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            out.push_back(at / key);
            collectMembers(member, at / key, out);
        }
    } else if (value.is_array()) {
        for (std::size_t index = 0; index < value.size(); ++index) {
            collectMembers(value[index], at / index, out);
        }
    }
}

std::vector<json::json_pointer> members() {
    std::vector<json::json_pointer> pointers;
    collectMembers(profile(), json::json_pointer(), pointers);
    return pointers;
}

// Goes over the whole profile three times, removing each member, adding one to each object and
// changing each plain value. A member that profileOutbound gains later is covered without a change
// here.
TEST(CDNTransportPolicyProfile, MatchesOnlyTheExactShape) {
    EXPECT_TRUE(CDNTransportPolicy::matchesProfile(profile()));
    // The user id is in capitals here, so the matcher has to take hexadecimal digits of either
    // case.
    EXPECT_TRUE(CDNTransportPolicy::matchesProfile(
        CDNTransportPolicy::profileOutbound("cdn-backup", "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE")))
        << "tag and user id vary";

    for (const auto& pointer : members()) {
        SCOPED_TRACE("removed " + pointer.to_string());
        json outbound = profile();
        // For /settings/vnext/0/port this erases "port" from /settings/vnext/0. For a top-level
        // member the parent is the empty pointer, which stands for the whole outbound.
        outbound.at(pointer.parent_pointer()).erase(pointer.back());
        EXPECT_FALSE(CDNTransportPolicy::matchesProfile(outbound));
    }
    const json shape = profile();
    // The outbound itself is nobody's member, so members() does not list it and its pointer is put
    // in by hand.
    std::vector<json::json_pointer> objects = {json::json_pointer()};
    for (const auto& pointer : members()) {
        if (shape.at(pointer).is_object()) {
            objects.push_back(pointer);
        }
    }
    for (const auto& pointer : objects) {
        SCOPED_TRACE("added to " + pointer.to_string());
        json outbound = profile();
        outbound.at(pointer)["mux"] = {{"enabled", false}};
        EXPECT_FALSE(CDNTransportPolicy::matchesProfile(outbound));
    }
    for (const auto& pointer : members()) {
        const json& original = shape.at(pointer);
        // Objects and arrays have no simple changed value; their members are visited on their own.
        // Plain array elements such as the ALPN names are not listed by members(), which is why
        // the next test reorders them.
        if (original.is_structured()) {
            continue;
        }
        SCOPED_TRACE("changed " + pointer.to_string());
        json outbound = profile();
        // get<int>() takes numbers and Booleans but throws on null, so a null member in the
        // profile would need a branch of its own here.
        outbound.at(pointer) =
            original.is_string() ? json(original.get<std::string>() + "x") : json(original.get<int>() + 1);
        // "proxy" becomes "proxyx" and still matches. The user id may vary as well, but with an
        // "x" at its end it is no longer a UUID.
        EXPECT_EQ(CDNTransportPolicy::matchesProfile(outbound), pointer.to_string() == "/tag")
            << "only the tag is free text";
    }
}

// Covers what the loops above cannot produce: values of another kind, longer or reordered arrays,
// and the limits of the two fields that may vary.
TEST(CDNTransportPolicyProfile, ChangesOfKindAndTheVaryingFields) {
    const std::vector<std::tuple<const char*, std::function<void(json&)>>> cases = {
        {"port as a float",
         [](json& o) {
             // json compares 443.0 and 443 as equal, so a plain comparison of values would let
             // this pass; the matcher has to look at the kind of number too.
             o["settings"]["vnext"][0]["port"] = 443.0;
         }},
        {"port as a string",
         [](json& o) {
             o["settings"]["vnext"][0]["port"] = "443";
         }},
        {"protocol in capitals",
         [](json& o) {
             o["protocol"] = "VLESS";
         }},
        {"a second server",
         [](json& o) {
             o["settings"]["vnext"].push_back(o["settings"]["vnext"][0]);
         }},
        {"a second user",
         [](json& o) {
             o["settings"]["vnext"][0]["users"].push_back(o["settings"]["vnext"][0]["users"][0]);
         }},
        {"ALPN reordered",
         [](json& o) {
             o["streamSettings"]["tlsSettings"]["alpn"] = {"http/1.1", "h2"};
         }},
        {"host in capitals",
         [](json& o) {
             // The match is on the exact spelling, unlike referencesCDN, which finds the host in
             // capitals too.
             o["settings"]["vnext"][0]["address"] = "EDGE.QUENVAR.NET";
         }},
        {"empty tag",
         [](json& o) {
             o["tag"] = "";
         }},
        {"tag a number",
         [](json& o) {
             o["tag"] = 1;
         }},
        {"user id not a UUID",
         [](json& o) {
             o["settings"]["vnext"][0]["users"][0]["id"] = "password";
         }},
        {"user id without hyphens",
         [](json& o) {
             // 36 hexadecimal digits, as long as a UUID with its hyphens, so a check of the length
             // alone would accept it.
             o["settings"]["vnext"][0]["users"][0]["id"] = "5b0c8f7e3f7a4b9e9c1d2a6e4f8b1c3d0000";
         }},
        {"splithttp name",
         [](json& o) {
             o["streamSettings"]["network"] = "splithttp";
         }},
        {"a socket option of its own",
         [](json& o) {
             o["streamSettings"]["sockopt"] = {{"dialerProxy", "direct"}};
         }},
        {"the domain strategy with more",
         [](json& o) {
             // A sockopt with the domain strategy alone does match, as the host entries test
             // shows; one more key beside it must not.
             o["streamSettings"]["sockopt"] = {{"domainStrategy", CDNProfileSettings::standard().domainStrategy},
                                               {"mark", 1}};
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        json outbound = profile();
        change(outbound);
        EXPECT_FALSE(CDNTransportPolicy::matchesProfile(outbound));
    }
    // Values that are no object get false rather than a json type error.
    EXPECT_FALSE(CDNTransportPolicy::matchesProfile(json::array()));
    EXPECT_FALSE(CDNTransportPolicy::matchesProfile("vless"));
}

// Strict in both directions: the profile has to be there, and no other VLESS outbound may stand
// beside it.
TEST(CDNTransportPolicyConfiguration, IsCDNConfigurationNeedsExactlyOneVLESSOutboundThatIsTheProfile) {
    json second = fixtures::cdnLocation();
    second["outbounds"].push_back(fixtures::realityOutbound("reality", "xhttp"));
    json secondInCapitals = fixtures::cdnLocation();
    secondInCapitals["outbounds"].push_back(fixtures::realityOutbound("reality", "xhttp"));
    // Index 2 is the outbound just added, because the fixture has two of its own. The capitals
    // would keep it from matching the profile, yet it still has to count as a second VLESS
    // outbound.
    secondInCapitals["outbounds"][2]["protocol"] = "VLESS";
    json withHostEntries = fixtures::cdnLocation();
    CDNTransportPolicy::addHostEntries(withHostEntries);
    std::string deep = fixtures::cdnLocation().dump();
    // Inserted as text right after the opening brace. The 32 arrays inside the outer object make
    // 33 levels.
    deep.insert(1, R"("policy":)" + std::string(32, '[') + std::string(32, ']') + ",");

    const std::vector<std::tuple<const char*, std::string, bool>> cases = {
        {"the CDN location", fixtures::cdnLocation().dump(), true},
        {"after its host entries", withHostEntries.dump(), true},
        {"the restricted CDN route", fixtures::restrictedCDNRoute().dump(), true},
        {"a second VLESS outbound", second.dump(), false},
        {"a second one spelt VLESS", secondInCapitals.dump(), false},
        {"a REALITY location", fixtures::realityXHTTPLocation().dump(), false},
        {"outbounds an object", R"({"outbounds":{}})", false},
        {"an outbound that is not an object", R"({"outbounds":["proxy"]})", false},
        {"not JSON", "{\"outbounds\":[", false},
        {"an array", "[" + fixtures::cdnLocation().dump() + "]", false},
        {"nesting 33 deep", deep, false},
        {"empty", "", false},
    };
    for (const auto& [name, bytes, expected] : cases) {
        SCOPED_TRACE(name);
        // Text that cannot be parsed, the empty text included, is answered with false and not with
        // an exception.
        EXPECT_EQ(CDNTransportPolicy::isCDNConfiguration(bytes), expected);
    }
}

// One outbound that names the host is enough here, whatever its protocol and the rest of its
// shape. Capitals and a trailing dot make no difference to the name.
TEST(CDNTransportPolicyConfiguration, ReferencesCDNByServerAddressOrTLSName) {
    const std::string host = CDNProfileSettings::standard().host;
    const auto outboundsOf = [](json outbounds) {
        return json{{"outbounds", std::move(outbounds)}};
    };
    json tlsName = fixtures::realityOutbound("proxy", "xhttp");
    // The address in this fixture is not the CDN host, so the TLS name alone has to give the
    // answer.
    tlsName["streamSettings"]["tlsSettings"] = {{"serverName", host}};
    // Trojan lists its servers under "servers" where VLESS uses "vnext", so both places have to be
    // searched.
    json trojan = {{"protocol", "trojan"}, {"settings", {{"servers", {{{"address", host + "."}, {"port", 443}}}}}}};
    json upperCase = fixtures::realityOutbound("proxy", "xhttp");
    upperCase["settings"]["vnext"][0]["address"] = "EDGE.QUENVAR.NET";
    json realityName = fixtures::realityOutbound("proxy", "xhttp");
    realityName["streamSettings"]["realitySettings"]["serverName"] = host;

    // In the last row the profile itself stands first, but the string beside it makes the whole
    // list count as malformed and the answer is false.
    const std::vector<std::tuple<const char*, json, bool>> cases = {
        {"the CDN location", fixtures::cdnLocation(), true},
        {"TLS server name", outboundsOf({tlsName}), true},
        {"a servers list with a trailing dot", outboundsOf({trojan}), true},
        {"host in capitals", outboundsOf({fixtures::realityOutbound("a", "xhttp"), upperCase}), true},
        {"a REALITY disguise name is not a TLS name", outboundsOf({realityName}), false},
        {"a REALITY location", fixtures::realityXHTTPLocation(), false},
        {"no outbounds", json::object(), false},
        {"outbounds not an array of objects", outboundsOf({profile(), "direct"}), false},
    };
    for (const auto& [name, configuration, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(CDNTransportPolicy::referencesCDN(configuration), expected);
        // The overload for text has to agree with the one for a parsed value. The dumped string
        // lives until the end of the full expression, so the view stays valid during the call.
        EXPECT_EQ(CDNTransportPolicy::referencesCDN(std::string_view(configuration.dump())), expected);
    }
    EXPECT_FALSE(CDNTransportPolicy::referencesCDN(std::string_view("[" + fixtures::cdnLocation().dump() + "]")));
    EXPECT_FALSE(CDNTransportPolicy::referencesCDN(std::string_view("{\"outbounds\":")));
}

TEST(CDNTransportPolicyHostEntries, AddsTheEntriesOnceAndOnlyForTheProfile) {
    const CDNProfileSettings& settings = CDNProfileSettings::standard();
    json configuration = fixtures::cdnLocation();
    CDNTransportPolicy::addHostEntries(configuration);
    // json reads a list of pairs that begin with a string as an object, so the expected value is
    // one member that maps the host to its addresses.
    EXPECT_EQ(configuration["dns"]["hosts"], json({{settings.host, settings.ingressAddresses}}));
    EXPECT_EQ(configuration["dns"]["servers"], fixtures::cdnLocation()["dns"]["servers"]);
    EXPECT_EQ(configuration["outbounds"][0]["streamSettings"]["sockopt"],
              json({{"domainStrategy", settings.domainStrategy}}));
    // The added socket option must not spoil the match; otherwise the second call below and
    // isCDNConfiguration would no longer know the outbound.
    EXPECT_TRUE(CDNTransportPolicy::matchesProfile(configuration["outbounds"][0]));
    EXPECT_EQ(configuration["outbounds"][1], fixtures::cdnLocation()["outbounds"][1]);

    json twice = configuration;
    CDNTransportPolicy::addHostEntries(twice);
    EXPECT_EQ(twice, configuration) << "idempotent";

    // Without a dns member one is created, and it holds nothing but the hosts.
    json noDNS = fixtures::restrictedCDNRoute();
    noDNS.erase("dns");
    CDNTransportPolicy::addHostEntries(noDNS);
    EXPECT_EQ(noDNS["dns"], json({{"hosts", {{settings.host, settings.ingressAddresses}}}}));

    // The entry for the CDN host is replaced, not merged with the addresses it had, and entries
    // for other hosts stay.
    json ownHosts = fixtures::cdnLocation();
    ownHosts["dns"]["hosts"] = {{"dns.google", "8.8.8.8"}, {settings.host, "192.0.2.66"}};
    CDNTransportPolicy::addHostEntries(ownHosts);
    EXPECT_EQ(ownHosts["dns"]["hosts"], json({{"dns.google", "8.8.8.8"}, {settings.host, settings.ingressAddresses}}));

    json foldedHosts = fixtures::cdnLocation();
    // Two different JSON keys for one host, as names ignore case and a trailing dot. Both give way
    // to a single entry under the host's standard spelling.
    foldedHosts["dns"]["hosts"] = {{"EDGE.QUENVAR.NET.", "192.0.2.66"}, {"edge.quenvar.net", "192.0.2.67"}};
    CDNTransportPolicy::addHostEntries(foldedHosts);
    EXPECT_EQ(foldedHosts["dns"]["hosts"], json({{settings.host, settings.ingressAddresses}}));

    // Neither the socket option nor the hosts: the profile must not run with only half of what it needs.
    for (json unchanged : {fixtures::realityXHTTPLocation(), json{{"outbounds", "x"}}, json::array(),
                           json{{"dns", "8.8.8.8"}, {"outbounds", {profile()}}},
                           json{{"dns", {{"hosts", json::array()}}}, {"outbounds", {profile()}}},
                           json{{"dns", {{"Hosts", "8.8.8.8"}}}, {"outbounds", {profile()}}}}) {
        SCOPED_TRACE(unchanged.dump().substr(0, 60));
        const json before = unchanged;
        CDNTransportPolicy::addHostEntries(unchanged);
        EXPECT_EQ(unchanged, before);
    }
}

} // namespace
} // namespace quenvar

/*
 * Tests the step that turns a location's JSON text, the backend settings and the user's site rules
 * into the configuration the helper receives. Documents from the fixtures go in, mostly through
 * build, and the parsed result is compared with the source document to see what is kept,
 * rewritten, replaced or dropped. Refusals are told apart by exception type: ClientError for an
 * unusable document, ClientFailure for parsing and forbidden content, SystemError from the
 * helper's allow-list and SiteRoutingError for site rules. The last test covers where the backend
 * settings come from, the stored choices. The debug log's sink is the one piece of shared state,
 * and expectAllowListRefusal sets and clears it around a build.
 */
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/config/ServiceSettings.h"
#include "QuenvarCore/config/SiteRoutingError.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "tests/unit/config/LocationFixtures.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;

// Compared as complete texts. The first is for JSON whose top level is not an object, the second
// for an object without a usable list of outbounds.
constexpr const char* notAnObject = "Конфигурация не является JSON-объектом.";
constexpr const char* unsupportedTransport = "Требуется VLESS + XHTTP + REALITY конфигурация.";

struct NamedLocation {
    const char* name;
    json document;
};

// The names are more than trace labels: the matrix test below compares against "own tun inbound"
// to skip a combination, so renaming that entry means changing the test as well.
std::vector<NamedLocation> locations() {
    return {
        {"REALITY over xhttp", fixtures::realityXHTTPLocation()},
        {"REALITY over splithttp with balancer", fixtures::realitySplitHTTPLocation()},
        {"CDN profile", fixtures::cdnLocation()},
        {"own tun inbound", fixtures::ownTunnelLocation()},
        {"catalog route", fixtures::routeConfiguration()},
        {"restricted CDN route", fixtures::restrictedCDNRoute()},
    };
}

// Gives three entries per backend, one for each filter mode, hence nine for the three backends.
// The mode "all" has no paths, and the other two have lists of different lengths, so a mix-up
// between entries would be noticed.
std::vector<HelperBackendSettings> backendSettings() {
    std::vector<HelperBackendSettings> settings;
    for (ConnectionBackend mode : allConnectionBackends) {
        settings.push_back({mode, AppRoutingMode::all, {}});
        settings.push_back({mode, AppRoutingMode::bypass, {"/usr/bin/firefox", "/opt/Telegram/Telegram"}});
        settings.push_back({mode, AppRoutingMode::onlySelected, {"/usr/lib/chromium/chromium"}});
    }
    return settings;
}

using Rules = std::vector<SiteRoutingRule>;

// The one domain rule is switched off, which leaves address rules alone in effect. That is why
// this set also builds for the location that restricts domain sniffing.
const Rules addressRules = {
    {SiteRoutingRule::Kind::ip, "10.20.0.0/16", true},
    {SiteRoutingRule::Kind::ip, "192.0.2.7", true},
    {SiteRoutingRule::Kind::domain, "example.org", false},
};
// Has one rule of each name kind plus an IPv6 network. The builder merges them by sort, so these
// four become two routing rules, one for names and one for addresses.
const Rules nameRules = {
    {SiteRoutingRule::Kind::domain, "example.org", true},
    {SiteRoutingRule::Kind::host, "intranet.example.com", true},
    {SiteRoutingRule::Kind::wildcard, "*.cdn.example.net", true},
    {SiteRoutingRule::Kind::ip, "2001:db8::/32", true},
};

// Goes through text in both directions because the builder takes and returns serialized JSON.
// Exceptions from the builder pass through unchanged, and the refusal tests rely on that.
json build(const json& location, const HelperBackendSettings& backend = {}, const Rules& siteRules = {}) {
    return json::parse(makeRuntimeConfiguration(location.dump(), backend, siteRules));
}

// The builder passes the allow-list's refusal on unchanged; its debug line names the rule.
void expectAllowListRefusal(const json& location, std::string_view rule) {
    // The sink holds a reference to this local vector, so it has to be removed before the function
    // returns; a line logged later would otherwise be written to a destroyed object.
    std::vector<std::string> lines;
    DebugLog::setSink([&lines](DebugLog::Component, std::string_view line) { lines.emplace_back(line); });
    try {
        build(location);
        // ADD_FAILURE records the failure and carries on. FAIL would return at once and skip the
        // removal of the sink below.
        ADD_FAILURE() << "accepted";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "QuenvarHelperConfiguration");
        EXPECT_EQ(error.code(), 1);
        EXPECT_STREQ(error.what(), "Системный компонент отклонил небезопасную конфигурацию.");
    }
    DebugLog::setSink({});
    // The whole vector is compared, so exactly one line may be logged for a refusal, and it has to
    // name the rule that was broken.
    EXPECT_EQ(lines, std::vector<std::string>{"helper-configuration.refused; rule=" + std::string(rule)});
}

TEST(RuntimeConfigurationBuilder, EveryLocationBuildsForEveryBackendAndPassesTheAllowList) {
    for (const auto& [name, location] : locations()) {
        // Six locations, nine backend settings and three rule sets make 162 combinations; nine of
        // them are skipped below, which leaves 153.
        for (const HelperBackendSettings& backend : backendSettings()) {
            for (const auto& [rulesName, rules] :
                 {std::pair{"no site rules", Rules{}}, std::pair{"address rules", addressRules},
                  std::pair{"name rules", nameRules}}) {
                // Compared as std::string because the names are C strings, for which == would
                // compare pointers.
                if (std::string(rulesName) == "name rules" && std::string(name) == "own tun inbound") {
                    continue; // its sniffing excludes domains; see SiteRulesAreAppliedOrTheirErrorsPassedOn
                }
                SCOPED_TRACE(std::string(name) + " / " + std::string(rawValue(backend.mode)) + " / " +
                             std::string(rawValue(backend.filterMode)) + " / " + rulesName);
                std::string bytes;
                // A failed build ends the test here, because the checks that follow need its
                // output.
                ASSERT_NO_THROW(bytes = makeRuntimeConfiguration(location.dump(), backend, rules));
                // Runs the finished text through the allow-list once more from outside, so the
                // check does not rest on the builder having called it.
                EXPECT_NO_THROW(validateHelperConfiguration(bytes));
                const json output = json::parse(bytes);
                // Parsing sorts the keys and dump(2) indents by two spaces, so equal text proves
                // both the order and the layout of what the builder wrote.
                EXPECT_EQ(bytes, output.dump(2)) << "pretty-printed with sorted keys";

                std::set<std::string> keys;
                for (const auto& [key, value] : output.items()) {
                    keys.insert(key);
                }
                // Absence is tested on the collected key set, since operator[] on a const json
                // must not be used with a key that may be missing.
                for (const char* dropped : {"api", "stats", "remarks", "meta"}) {
                    EXPECT_EQ(keys.count(dropped), 0u) << dropped;
                }
                // An assertion that stops the test, because the next check reads element 0.
                // Whatever number of inbounds the location had, from none to three, the tunnel
                // replaces them.
                ASSERT_EQ(output["inbounds"].size(), 1u);
                EXPECT_EQ(output["inbounds"][0]["tag"], "quenvar-tun");
                // The location's log block is replaced as a whole, not merged: the file paths for
                // access and error logs in the first fixture must not reach the helper.
                EXPECT_EQ(output["log"], json({{"loglevel", "warning"}, {"access", "none"}}));
                // The paths are passed on as given for each filter mode, and an empty list still
                // appears as a key.
                EXPECT_EQ(output["quenvarBackend"], json({{"mode", rawValue(backend.mode)},
                                                          {"filterMode", rawValue(backend.filterMode)},
                                                          {"excludedPaths", backend.excludedPaths}}));
                // Dropping outbounds or adding one for site rules must not change which outbound
                // counts as the main proxy.
                EXPECT_EQ(RuntimeConfiguration::primaryProxyTag(output),
                          RuntimeConfiguration::primaryProxyTag(location));
            }
        }
    }
}

TEST(RuntimeConfigurationBuilder, KeepsTheLocationsPartsAndRewritesItsInboundReferences) {
    const json output = build(fixtures::realityXHTTPLocation());

    std::vector<std::string> tags;
    for (const auto& outbound : output["outbounds"]) {
        tags.push_back(outbound["tag"]);
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"proxy", "direct", "block", "dns-out"}))
        << "the socks outbound is dropped";
    EXPECT_EQ(output["outbounds"][0], fixtures::realityOutbound("proxy", "xhttp"));

    // Two names become one: ["socks", "http"] turns into a single "quenvar-tun", without a
    // duplicate.
    EXPECT_EQ(output["routing"]["rules"][0]["inboundTag"], json({"quenvar-tun"}));
    EXPECT_EQ(output["routing"]["rules"][1]["inboundTag"], json({"api"})) << "not a proxy inbound";
    // The DNS tag is rewritten because it equals the name of a replaced inbound. The server list
    // beside it stays as it was.
    EXPECT_EQ(output["dns"]["tag"], "quenvar-tun");
    EXPECT_EQ(output["dns"]["servers"], fixtures::realityXHTTPLocation()["dns"]["servers"]);
    // Comparing with tunnelInbound covers the complete inbound. The HTTP inbound has no sniffing
    // of its own, so what is found here can come from the SOCKS one alone.
    EXPECT_EQ(output["inbounds"][0],
              tunnelInbound({{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", false}}))
        << "the SOCKS inbound's sniffing";
}

TEST(RuntimeConfigurationBuilder, TakesObservatoryBalancersPolicyAndLoopbackOver) {
    const json location = fixtures::realitySplitHTTPLocation();
    const json output = build(location);

    // These blocks refer to outbounds, whose tags do not change, so they can be copied without
    // rewriting.
    for (const char* key : {"observatory", "burstObservatory", "policy"}) {
        EXPECT_EQ(output[key], location[key]) << key;
    }
    EXPECT_EQ(output["routing"]["balancers"], location["routing"]["balancers"]);
    // Index 3 is the loopback outbound. It names an inbound as a string, not a list, and would
    // point to an inbound that no longer exists if it were left alone.
    EXPECT_EQ(output["outbounds"][3]["settings"]["inboundTag"], "quenvar-tun");
    EXPECT_EQ(output["routing"]["rules"][1]["inboundTag"], json({"quenvar-tun"}));
    EXPECT_EQ(output["inbounds"][0]["sniffing"], location["inbounds"][0]["sniffing"]) << "the mixed inbound's sniffing";
}

TEST(RuntimeConfigurationBuilder, LocationTunnelSniffingWinsAndMissingInboundsGiveTheDefault) {
    const json own = build(fixtures::ownTunnelLocation());
    // Equality of the whole block includes domainsExcluded, so the location's exclusions stay in
    // force in the built tunnel.
    EXPECT_EQ(own["inbounds"][0]["sniffing"], fixtures::ownTunnelLocation()["inbounds"][0]["sniffing"]);
    EXPECT_EQ(own["inbounds"][0]["settings"]["mtu"], 1500) << "the location's tun settings are not taken over";
    // Both inbound names of this location, tun-in and socks-in, are mapped to the one tunnel tag.
    EXPECT_EQ(own["routing"]["rules"][0]["inboundTag"], json({"quenvar-tun"}));
    EXPECT_EQ(own["routing"]["rules"][1]["inboundTag"], json({"quenvar-tun"}));

    const json cdn = build(fixtures::cdnLocation());
    // Used when the location offers no sniffing. With routeOnly the detected domain serves for
    // choosing a route, and the connection still goes to its original address.
    EXPECT_EQ(cdn["inbounds"][0]["sniffing"],
              json({{"enabled", true}, {"routeOnly", true}, {"destOverride", {"http", "tls", "quic"}}}));
}

TEST(RuntimeConfigurationBuilder, CDNProfileGetsItsHostEntriesAndStillMatches) {
    const json output = build(fixtures::cdnLocation());
    const CDNProfileSettings& profile = CDNProfileSettings::standard();
    // The host maps to the profile's whole list of addresses, so the location's DNS server is not
    // needed to find the ingress.
    EXPECT_EQ(output["dns"]["hosts"][profile.host], json(profile.ingressAddresses));
    EXPECT_EQ(output["dns"]["servers"], json({"8.8.8.8"}));
    // The changes the builder makes must leave the outbound recognisable as the CDN profile,
    // because a TLS outbound that does not match it is refused.
    EXPECT_TRUE(CDNTransportPolicy::matchesProfile(output["outbounds"][0]));
    // Compares the entire object, so any further socket option would fail the test.
    EXPECT_EQ(output["outbounds"][0]["streamSettings"]["sockopt"], json({{"domainStrategy", profile.domainStrategy}}));
}

// The core and the strict pre-scan read keys that fold alike as one: the ingress host may be there only once.
TEST(RuntimeConfigurationBuilder, CDNHostEntriesReplaceTheLocationsSpellingsOfTheIngressHost) {
    const CDNProfileSettings& profile = CDNProfileSettings::standard();
    // The second name merely begins with the ingress host and is a different host. It has to stay,
    // which rules out matching by prefix.
    const json others = {{"dns.google", "8.8.8.8"}, {"edge.quenvar.net.example", "192.0.2.8"}};
    const std::vector<std::tuple<const char*, json>> cases = {
        {"in capitals", {{"EDGE.QUENVAR.NET", "198.51.100.20"}}},
        {"with a trailing dot", {{"edge.quenvar.net.", "198.51.100.20"}}},
        {"mixed case with a trailing dot beside the plain one",
         {{"Edge.Quenvar.Net.", "198.51.100.20"}, {"edge.quenvar.net", {"198.51.100.21"}}}},
    };
    for (const auto& [name, ownEntries] : cases) {
        SCOPED_TRACE(name);
        json location = fixtures::cdnLocation();
        location["dns"]["hosts"] = others;
        // update merges the row's spellings into the unrelated entries. In the third row that
        // makes four entries, of which the two for the ingress host are replaced by one, leaving
        // three.
        location["dns"]["hosts"].update(ownEntries);
        for (const HelperBackendSettings& backend : backendSettings()) {
            std::string bytes;
            ASSERT_NO_THROW(bytes = makeRuntimeConfiguration(location.dump(), backend, {}));
            // A leftover second spelling would be refused here as a duplicate key, even if the
            // comparison below were loosened.
            EXPECT_NO_THROW(validateHelperConfiguration(bytes));
            json expected = others;
            // The key is the profile's own spelling, whichever one the location used.
            expected[profile.host] = profile.ingressAddresses;
            EXPECT_EQ(json::parse(bytes)["dns"]["hosts"], expected);
        }
    }

    json capitalHosts = fixtures::cdnLocation();
    // Here it is the name of the map that is spelled differently. A new "hosts" beside "Hosts"
    // would be two keys that fold alike, so the entry has to go into the existing map.
    capitalHosts["dns"]["Hosts"] = {{"EDGE.QUENVAR.NET", "198.51.100.20"}};
    const json output = build(capitalHosts);
    EXPECT_EQ(output["dns"]["Hosts"], json({{profile.host, profile.ingressAddresses}})) << "the map the core reads";
    EXPECT_FALSE(output["dns"].contains("hosts"));
}

TEST(RuntimeConfigurationBuilder, TransportNamesInCapitalsAreAcceptedButTheProtocolIsNot) {
    json capitals = fixtures::realityXHTTPLocation();
    capitals["outbounds"][0]["streamSettings"]["network"] = "XHTTP";
    capitals["outbounds"][0]["streamSettings"]["security"] = "REALITY";
    // Case is ignored for the comparison alone; the text in the output stays "XHTTP" as the
    // location wrote it.
    EXPECT_EQ(build(capitals)["outbounds"][0]["streamSettings"]["network"], "XHTTP");

    // The helper binds outbounds it recognises by the exact name "vless", so the allow-list refuses other spellings.
    json protocol = fixtures::realityXHTTPLocation();
    protocol["outbounds"][0]["protocol"] = "VLESS";
    expectAllowListRefusal(protocol, "vless-outbound");
}

TEST(RuntimeConfigurationBuilder, KeepsADownloadLegTheAllowListAcceptsAndPassesOnItsRefusalOfOthers) {
    json location = fixtures::realityXHTTPLocation();
    location["outbounds"][0]["streamSettings"]["xhttpSettings"]["downloadSettings"] =
        fixtures::realityDownloadLeg("198.51.100.9");
    // The entire outbound is compared, so the nested stream must come through without any change.
    EXPECT_EQ(build(location)["outbounds"][0], location["outbounds"][0]);

    // The rest of the leg is still the accepted one, so the refusal can be traced to this block.
    // It shows that the rule also reaches into nested download settings, not just the outbound's
    // own sockopt.
    location["outbounds"][0]["streamSettings"]["xhttpSettings"]["downloadSettings"]["sockopt"] = {
        {"dialerProxy", "direct"}};
    expectAllowListRefusal(location, "no-interface-or-proxy");
}

TEST(RuntimeConfigurationBuilder, MessagesForDocumentsWithoutAUsableOutbound) {
    // Starts from a location that builds, so the outbounds are the sole cause of each refusal.
    const auto withOutbounds = [](json outbounds) {
        json location = fixtures::realityXHTTPLocation();
        location["outbounds"] = std::move(outbounds);
        return location.dump();
    };
    json tcpReality = fixtures::realityOutbound("proxy", "tcp");
    json grpcTLS = fixtures::realityOutbound("proxy", "xhttp");
    // The realitySettings stay in place. What counts is the declared security, not the presence of
    // a settings block.
    grpcTLS["streamSettings"]["security"] = "none";
    json noStream = fixtures::realityOutbound("proxy", "xhttp");
    noStream.erase("streamSettings");

    // One bad element is enough: the list that holds a usable REALITY outbound followed by a
    // string is refused as a whole instead of being used without the string.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"top-level array", "[]"},
        {"top-level string", "\"outbounds\""},
        {"no outbounds", R"({"dns":{}})"},
        {"outbounds an object", withOutbounds(json::object())},
        {"empty outbounds", withOutbounds(json::array())},
        {"an element that is not an object", withOutbounds({fixtures::realityOutbound("proxy", "xhttp"), "direct"})},
        {"REALITY over tcp", withOutbounds({tcpReality})},
        {"xhttp without security", withOutbounds({grpcTLS})},
        {"no stream settings", withOutbounds({noStream})},
        {"only freedom", withOutbounds({{{"tag", "direct"}, {"protocol", "freedom"}}})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        try {
            makeRuntimeConfiguration(bytes, {}, {});
            FAIL() << "accepted";
        } catch (const ClientError& error) {
            EXPECT_EQ(error.kind(), ClientError::Kind::message);
            // rfind with position 0 can match nowhere but at the start, so this is a prefix test.
            // Row names beginning with "top-level" expect the message about the object; a new row
            // has to be named accordingly.
            EXPECT_STREQ(error.what(),
                         std::string(name).rfind("top-level", 0) == 0 ? notAnObject : unsupportedTransport);
        }
    }
}

TEST(RuntimeConfigurationBuilder, FailureCodesOfThePreScanSanitiserAndTLSCheck) {
    json tlsImpostor = fixtures::realityXHTTPLocation();
    // Identical to the CDN profile except for the server address, which is enough to stop it from
    // matching.
    json impostor = CDNTransportPolicy::profileOutbound("cdn", fixtures::userID);
    impostor["settings"]["vnext"][0]["address"] = "cdn.attacker.example";
    // Added after a valid REALITY outbound, so the test fails if the builder looks no further than
    // the first proxy.
    tlsImpostor["outbounds"].push_back(impostor);

    json forbidden = fixtures::realityXHTTPLocation();
    // Rule 2 is the one for private addresses. Routing is taken over into the output, so a
    // forbidden key inside a rule is an error, not something to drop quietly.
    forbidden["routing"]["rules"][2]["sendThrough"] = "192.0.2.7";
    json forbiddenSniffing = fixtures::realityXHTTPLocation();
    // This inbound is itself replaced, but its sniffing is copied into the tunnel and therefore
    // has to pass the same check.
    forbiddenSniffing["inbounds"][0]["sniffing"]["interface"] = "eth0";

    std::string deep = fixtures::realityXHTTPLocation().dump();
    // Position 1 is just after the opening brace. The root object counts as level 1 and the 32
    // arrays as levels 2 to 33, one more than the deepest nesting allowed.
    deep.insert(1, R"("policy":)" + std::string(32, '[') + std::string(32, ']') + ",");

    // The first row has keys that differ in case alone. An ordinary JSON parser accepts them, so
    // they have to be found by a scan of the raw text before parsing.
    const std::vector<std::tuple<const char*, std::string, ClientFailureCode>> cases = {
        {"duplicate key in another case", R"({"outbounds":[],"Outbounds":[]})", ClientFailureCode::format},
        {"not JSON", "{\"outbounds\":", ClientFailureCode::format},
        {"nesting 33 deep", deep, ClientFailureCode::depth},
        {"forbidden key in the routing", forbidden.dump(), ClientFailureCode::format},
        {"forbidden key in the sniffing", forbiddenSniffing.dump(), ClientFailureCode::format},
        {"TLS vless outbound that is not the CDN profile", tlsImpostor.dump(), ClientFailureCode::format},
    };
    for (const auto& [name, bytes, code] : cases) {
        SCOPED_TRACE(name);
        try {
            makeRuntimeConfiguration(bytes, {}, {});
            FAIL() << "accepted";
        } catch (const ClientFailure& failure) {
            // Several causes share the format code, and excessive depth has its own, so callers
            // can tell those two apart.
            EXPECT_EQ(failure.code(), code);
        }
    }
}

TEST(RuntimeConfigurationBuilder, DroppedKeysMayHoldAnythingButInboundsStillCountForSniffing) {
    json location = fixtures::realityXHTTPLocation();
    location["api"]["listen"] = "/run/xray.sock";
    location["reverse"] = {{"bridges", {{{"tag", "bridge"}, {"interface", "eth0"}}}}};
    // The same kind of key that is refused inside sniffing is harmless here, because an inbound's
    // settings are not taken over.
    location["inbounds"][1]["settings"]["sendThrough"] = "192.0.2.1";
    EXPECT_NO_THROW(build(location)) << "top-level keys outside the kept set and the inbounds are never sanitised";
}

TEST(RuntimeConfigurationBuilder, SiteRulesAreAppliedOrTheirErrorsPassedOn) {
    const json withRules = build(fixtures::realityXHTTPLocation(), {}, nameRules);
    // Site rules have to come first, since routing uses the first rule that matches. Placed after
    // the location's rule for "tcp,udp", they would never be reached.
    EXPECT_EQ(withRules["routing"]["rules"][0]["outboundTag"], "quenvar-user-direct");
    // The fixture has four rules, so six are expected: the domain, host and wildcard entries share
    // one, and the IPv6 network has its own.
    EXPECT_EQ(withRules["routing"]["rules"].size(), fixtures::realityXHTTPLocation()["routing"]["rules"].size() + 2)
        << "one name rule and one ip rule ahead of the location's";
    // The direct outbound goes to the end because traffic that matches no rule uses the first
    // outbound. In front, it would send that traffic past the proxy.
    EXPECT_EQ(withRules["outbounds"].back(), json({{"tag", "quenvar-user-direct"}, {"protocol", "freedom"}}));
    EXPECT_EQ(withRules["inbounds"][0]["tag"], "quenvar-tun");

    // Complete equality also shows that no direct outbound is added when no site rule is active.
    EXPECT_EQ(build(fixtures::realityXHTTPLocation(), {}, {{SiteRoutingRule::Kind::domain, "example.org", false}}),
              build(fixtures::realityXHTTPLocation()))
        << "a rule switched off has no effect";

    // Name rules depend on the domain found by sniffing, so a location that excludes domains from
    // it is refused outright, not built with rules that might not match. Stored values must
    // already be in canonical form: "Example.ORG." has capitals and a trailing dot and is not
    // normalised on the way in.
    const std::vector<std::tuple<const char*, json, Rules, SiteRoutingError::Code>> cases = {
        {"a location that restricts domain sniffing", fixtures::ownTunnelLocation(), nameRules,
         SiteRoutingError::Code::sniffing},
        {"a duplicate rule", fixtures::realityXHTTPLocation(), Rules{nameRules[0], nameRules[0]},
         SiteRoutingError::Code::duplicate},
        {"a stored value that is not canonical", fixtures::realityXHTTPLocation(),
         Rules{{SiteRoutingRule::Kind::domain, "Example.ORG.", true}}, SiteRoutingError::Code::saved},
    };
    for (const auto& [name, location, rules, code] : cases) {
        SCOPED_TRACE(name);
        try {
            build(location, {}, rules);
            FAIL() << "accepted";
        } catch (const SiteRoutingError& error) {
            // The same error type covers all rows, so the code is what tells the causes apart.
            EXPECT_EQ(error.code(), code);
        }
    }
}

} // namespace
} // namespace quenvar

namespace quenvar {
namespace {

// The block a start carries comes from the stored choices; nothing stored means Xray TUN for all applications.
TEST(RuntimeConfigurationBuilder, BackendBlockIsReadFromTheUserDefaults) {
    for (ConnectionBackend backend : allConnectionBackends) {
        for (AppRoutingMode mode : allAppRoutingModes) {
            SCOPED_TRACE(std::string(rawValue(backend)) + " " + std::string(rawValue(mode)));
            // A store per combination, so that each read depends on the three keys set here alone.
            InMemoryKeyValueStore defaults;
            defaults.set(connectionBackendKey, std::string(rawValue(backend)));
            defaults.set(appRoutingModeKey, std::string(rawValue(mode)));
            // Stored for all modes, including "all", which does not use the paths. They must be
            // read back unchanged, so a user who switches modes keeps the selection.
            defaults.set(directApplicationPathsKey, SettingStringList{"/usr/bin/firefox", "/opt/Telegram/Telegram"});
            const HelperBackendSettings read = savedHelperBackendSettings(defaults);
            EXPECT_EQ(read.mode, backend);
            EXPECT_EQ(read.filterMode, mode);
            EXPECT_EQ(read.excludedPaths, (SettingStringList{"/usr/bin/firefox", "/opt/Telegram/Telegram"}));
        }
    }

    // With no keys at all, the three fields take their defaults independently of each other.
    InMemoryKeyValueStore empty;
    const HelperBackendSettings defaults = savedHelperBackendSettings(empty);
    EXPECT_EQ(defaults.mode, ConnectionBackend::xrayTUN);
    EXPECT_EQ(defaults.filterMode, AppRoutingMode::all);
    EXPECT_TRUE(defaults.excludedPaths.empty());

    InMemoryKeyValueStore wrongTypes;
    wrongTypes.set(connectionBackendKey, true);
    // A path stored as plain text is not turned into a list of one. The mode stays "all" for the
    // same reason: a readable, non-empty list without a stored mode would have meant bypass.
    wrongTypes.set(directApplicationPathsKey, std::string("/usr/bin/firefox"));
    const HelperBackendSettings unreadable = savedHelperBackendSettings(wrongTypes);
    EXPECT_EQ(unreadable.mode, ConnectionBackend::xrayTUN);
    EXPECT_EQ(unreadable.filterMode, AppRoutingMode::all);
    EXPECT_TRUE(unreadable.excludedPaths.empty());
}

} // namespace
} // namespace quenvar

/*
 * Feeds configuration documents, shaped as the helper receives them, through the builders of the
 * Xray and sing-box configurations and checks the JSON that comes out. Whole documents are
 * compared with golden files; single rules, inbounds, bindings and refusals are checked in place
 * after parsing the result. A counting random source makes the session password the same on each
 * call, so that inputs and expectations can build it separately. The later groups cover the local
 * DNS inbound, per-application rules and the startup health deadline.
 */
#include "helper/SingBoxConfiguration.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "helper/ConfigurationHardening.h"
#include "helper/LocalInbounds.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/helper/GoldenFile.h"
#include "tests/unit/helper/HelperTestSupport.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;
using test::expectSystemError;
using test::receivedDocument;

// Expectations below spell this name out as "eth0", so a change here has to be made there too.
constexpr std::string_view physicalInterface = "eth0";
constexpr std::string_view tunnelInterface = "utun3";

// A new counting source on each call restarts the bytes at 00, so repeated calls give equal
// passwords. A shared source would go on counting, and the second call would no longer match the
// first.
std::string sessionPassword() {
    test::CountingRandomSource random;
    return makeSessionPassword(random);
}

TEST(SessionPassword, IsTwoUpperCaseVersion4UUIDs) {
    // The source yields bytes 00 to 1F, 16 for each UUID, joined without a separator. The version
    // bits turn byte 06 into 46 and 16 into 46; the variant bits turn 08 into 88 and 18 into 98.
    // The other bytes appear unchanged.
    EXPECT_EQ(sessionPassword(), "00010203-0405-4607-8809-0A0B0C0D0E0F10111213-1415-4617-9819-1A1B1C1D1E1F");
    const std::string random = makeSessionPassword(*makeSystemRandomSource());
    // Two UUIDs of 36 characters each. This is an ASSERT because the substr and index checks below
    // need the full length.
    ASSERT_EQ(random.size(), 72u);
    EXPECT_TRUE(isCanonicalUUID(std::string_view(random).substr(0, 36), UUIDLetters::upperCase)) << random;
    EXPECT_TRUE(isCanonicalUUID(std::string_view(random).substr(36), UUIDLetters::upperCase)) << random;
    // Index 14 is the version digit: 8 digits, a dash, 4 digits and a dash come before it. The
    // second UUID starts at 36, so its digit is at 50.
    EXPECT_EQ(random[14], '4');
    EXPECT_EQ(random[36 + 14], '4');
    // Two system draws may not repeat. With 122 free bits in each UUID, an accidental match is out
    // of the question.
    EXPECT_NE(random, makeSessionPassword(*makeSystemRandomSource()));
}

struct AssemblyCase {
    const char* golden;
    json location;
    HelperBackendSettings backend;
};

// The document as the start command receives it, then each backend's runtime.json.
TEST(RuntimeConfiguration, MatchesTheReviewedDocumentOfEachBackend) {
    // Has to be changed before the table is built, because the table copies it.
    json fallbackOff = fixtures::routeConfiguration();
    fallbackOff["dns"]["disableFallback"] = true;
    const std::vector<AssemblyCase> cases = {
        {"runtime-xray-tun.json",
         fixtures::routeConfiguration(),
         {ConnectionBackend::xrayTUN, AppRoutingMode::all, {}}},
        {"runtime-sing-box-tun.json",
         fixtures::routeConfiguration(),
         {ConnectionBackend::singBoxTUN, AppRoutingMode::bypass, {"/opt/Telegram.app"}}},
        {"runtime-system-proxy.json",
         fixtures::routeConfiguration(),
         {ConnectionBackend::systemProxy, AppRoutingMode::all, {}}},
        // The health and backup rules follow the "location" balancer.
        {"runtime-balancer.json",
         fixtures::realitySplitHTTPLocation(),
         {ConnectionBackend::xrayTUN, AppRoutingMode::all, {}}},
        // No backup resolvers and no backup rule.
        {"runtime-fallback-off.json", fallbackOff, {ConnectionBackend::xrayTUN, AppRoutingMode::all, {}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.golden);
        const std::string received = receivedDocument(row.location, row.backend).dump(2);
        // The input must pass the helper's own validation first, or the golden file would describe
        // a document that could not be started. A failed ASSERT leaves the whole test, so the rows
        // after it don't run.
        ASSERT_NO_THROW(validateHelperConfiguration(received));
        json document = json::parse(received);
        test::expectMatchesGolden(
            assembleRuntimeConfiguration(document, row.backend.mode, physicalInterface, sessionPassword()), row.golden);
    }
}

// Gives one entry per routing rule, in rule order. The document must hold routing.rules, since
// reading a missing key of a const json is undefined.
std::vector<json> inboundTagsOfRules(const json& document) {
    std::vector<json> tags;
    for (const auto& rule : document["routing"]["rules"]) {
        // A rule without inboundTag yields null instead of being skipped, so that an index into
        // the result is also the index of the rule.
        tags.push_back(rule.value("inboundTag", json()));
    }
    return tags;
}

TEST(RuntimeConfiguration, OrdersTheHelperRulesAheadOfTheDocumentsOwn) {
    for (ConnectionBackend backend : {ConnectionBackend::xrayTUN, ConnectionBackend::singBoxTUN}) {
        SCOPED_TRACE(rawValue(backend));
        // Kept apart from the copy handed to the assembly, as the baseline for the rule count and
        // for the first rule of its own.
        const json received = receivedDocument(fixtures::routeConfiguration(), {backend, AppRoutingMode::all, {}});
        json document = received;
        const json runtime =
            json::parse(assembleRuntimeConfiguration(document, backend, physicalInterface, sessionPassword()));
        const std::vector<json> tags = inboundTagsOfRules(runtime);
        // Four helper rules come on top of the received ones. Routing takes the first rule that
        // matches, so their place at the front is what gives them effect over the document's own.
        ASSERT_EQ(tags.size(), 4 + received["routing"]["rules"].size());
        EXPECT_EQ(tags[0], json::array({"quenvar-dns-backup"}));
        EXPECT_EQ(tags[1], json::array({"quenvar-health"}));
        EXPECT_EQ(tags[2], json::array({"quenvar-system-dns"}));
        EXPECT_EQ(tags[3], json::array({"quenvar-tun"}));
        // The tunnel rule covers the single gateway address, not all tunnel traffic; without the
        // ip condition it would catch everything from that inbound before the document's rules
        // were reached.
        EXPECT_EQ(runtime["routing"]["rules"][3]["ip"], json::array({"169.254.77.1/32"}));
        // Index 4 is the first place after the helper's rules, so the received rules must begin
        // there unchanged.
        EXPECT_EQ(runtime["routing"]["rules"][4], received["routing"]["rules"][0]);

        const json& inbounds = runtime["inbounds"];
        // The DNS inbound is appended before the health inbound, hence second to last.
        EXPECT_EQ(inbounds[inbounds.size() - 2]["tag"], "quenvar-system-dns");
        EXPECT_EQ(inbounds.back()["tag"], "quenvar-health");
        EXPECT_EQ(runtime["outbounds"].back()["tag"], "quenvar-system-dns");
    }
}

TEST(MakeSocksRuntimeConfiguration, AuthenticatesOnlyForSingBox) {
    const std::string received = receivedDocument().dump();
    const json forSingBox = json::parse(
        makeSocksRuntimeConfiguration(received, physicalInterface, sessionPassword(), true, localSocksPort));
    // The accounts value is an array with one object; the innermost braces make the object and the
    // pair around them the array.
    EXPECT_EQ(
        forSingBox["inbounds"][0]["settings"],
        json(
            {{"udp", true}, {"auth", "password"}, {"accounts", {{{"user", "quenvar"}, {"pass", sessionPassword()}}}}}));

    const json forProxy = json::parse(
        makeSocksRuntimeConfiguration(received, physicalInterface, sessionPassword(), false, localSocksPort));
    // Without the password flag there is no accounts key at all, as the comparison covers the
    // whole settings object.
    EXPECT_EQ(forProxy["inbounds"][0]["settings"], json({{"udp", true}, {"auth", "noauth"}}));
    EXPECT_FALSE(forProxy.contains("quenvarBackend"));
    ASSERT_EQ(forProxy["inbounds"].size(), 1u);
    EXPECT_EQ(forProxy["inbounds"][0]["listen"], "127.0.0.1");
    // The literal pins the value of localSocksPort, so that changing the constant shows up here.
    EXPECT_EQ(forProxy["inbounds"][0]["port"], 10889);
    // The tag must stay the one that the helper's gateway rule matches on, or that rule would
    // never apply to this inbound.
    EXPECT_EQ(forProxy["inbounds"][0]["tag"], "quenvar-tun");
}

TEST(MakeSocksRuntimeConfiguration, KeepsTheReceivedSniffing) {
    json received = receivedDocument();
    received["inbounds"][0]["sniffing"] = {{"enabled", true}, {"destOverride", {"tls"}}, {"routeOnly", false}};
    const json runtime = json::parse(
        makeSocksRuntimeConfiguration(received.dump(), physicalInterface, sessionPassword(), true, localSocksPort));
    // The inbound's settings are rewritten, but its sniffing has to pass through as received.
    EXPECT_EQ(runtime["inbounds"][0]["sniffing"], received["inbounds"][0]["sniffing"]);
}

TEST(MakeSocksRuntimeConfiguration, BindsOnlyVLESSAndFreedomOutboundsToThePhysicalInterface) {
    json received = receivedDocument();
    // A protocol that is neither VLESS nor freedom, to show that such outbounds are left alone.
    received["outbounds"].push_back({{"tag", "loop"}, {"protocol", "loopback"}});
    // An option already in sockopt shows whether the interface is merged in or replaces the
    // object.
    received["outbounds"][0]["streamSettings"]["sockopt"] = {{"tcpFastOpen", true}};
    // A value that can't hold a sockopt must be replaced by a fresh object, not cause a throw.
    received["outbounds"][1]["streamSettings"] = "not an object";
    const json runtime = json::parse(
        makeSocksRuntimeConfiguration(received.dump(), physicalInterface, sessionPassword(), false, localSocksPort));
    const json& outbounds = runtime["outbounds"];
    ASSERT_EQ(outbounds.size(), received["outbounds"].size());

    // The expected outbound is the received one plus a single key, so that any other change to the
    // stream fails the comparison.
    json vless = received["outbounds"][0];
    vless["streamSettings"]["sockopt"]["interface"] = "eth0";
    EXPECT_EQ(outbounds[0], vless) << "the VLESS stream keeps its own settings";
    EXPECT_EQ(
        outbounds[1],
        json({{"tag", "direct"}, {"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"interface", "eth0"}}}}}}));
    // From index 2 on, which includes the loopback outbound added above, nothing may differ from
    // the input.
    for (std::size_t index = 2; index < outbounds.size(); ++index) {
        SCOPED_TRACE(outbounds[index]["protocol"].get<std::string>());
        EXPECT_EQ(outbounds[index], received["outbounds"][index]);
    }
}

TEST(MakeSocksRuntimeConfiguration, BindsEveryDownloadLegAsTheStreamItself) {
    json location = fixtures::realityXHTTPLocation();
    // A reference into the outbounds array: adding an outbound while it is in use could move the
    // elements and leave it dangling.
    json& stream = location["outbounds"][0]["streamSettings"];
    json nested = fixtures::realityDownloadLeg("198.51.100.9");
    nested["sockopt"] = {{"tcpFastOpen", true}};
    nested["xhttpSettings"]["downloadSettings"] = fixtures::realityDownloadLeg("198.51.100.10");
    // Assignment copies, so the inner leg and the sockopt have to be in nested by now.
    stream["xhttpSettings"]["downloadSettings"] = nested;
    // Other letter case in the keys: the builder must find these legs as well.
    stream["xhttpSettings"]["Extra"] = {{"DownloadSettings", fixtures::realityDownloadLeg("198.51.100.11")}};
    stream["splithttpSettings"] = {{"downloadSettings", fixtures::realityDownloadLeg("198.51.100.12")}};
    // For a freedom outbound spelled this way, the interface has to go into the existing SockOpt
    // object.
    location["outbounds"][1]["StreamSettings"] = {{"SockOpt", {{"tcpFastOpen", true}}}};
    const std::string received = receivedDocument(location).dump();
    ASSERT_NO_THROW(validateHelperConfiguration(received));

    for (bool requirePassword : {true, false}) {
        SCOPED_TRACE(requirePassword);
        const std::string bytes = makeSocksRuntimeConfiguration(received, physicalInterface, sessionPassword(),
                                                                requirePassword, localSocksPort);
        // Checked on the text before parsing, because json::parse accepts keys that differ just in
        // case, such as "StreamSettings" beside an added "streamSettings".
        EXPECT_NO_THROW(validateJSONStructure(bytes)) << "no second spelling of a key the document already has";
        const json runtime = json::parse(bytes);
        const json& legs = runtime["outbounds"][0]["streamSettings"];
        // The stream itself, its download leg, the leg nested in that one, the leg under "Extra"
        // and the one under splithttpSettings. A leg left unbound could send its traffic back into
        // the tunnel.
        for (const json* leg :
             {&legs, &legs["xhttpSettings"]["downloadSettings"],
              &legs["xhttpSettings"]["downloadSettings"]["xhttpSettings"]["downloadSettings"],
              &legs["xhttpSettings"]["Extra"]["DownloadSettings"], &legs["splithttpSettings"]["downloadSettings"]}) {
            SCOPED_TRACE((*leg)["address"].dump());
            EXPECT_EQ((*leg)["sockopt"]["interface"], "eth0");
        }
        EXPECT_EQ(legs["xhttpSettings"]["downloadSettings"]["sockopt"]["tcpFastOpen"], true);
        EXPECT_EQ(runtime["outbounds"][1]["StreamSettings"],
                  json({{"SockOpt", {{"tcpFastOpen", true}, {"interface", "eth0"}}}}));
    }
}

// Hardening runs first because it supplies the DNS outbound that addSystemDNSInbound insists on.
// The change comes after it, so that it can reach that outbound as the last one.
std::string hardened(const std::function<void(json&)>& change = {}) {
    json document = json::parse(hardenSubscriptionDNS(receivedDocument().dump()));
    if (change) {
        change(document);
    }
    return document.dump();
}

// Each refusal carries the same domain, code and message, so the case name in the trace is what
// tells them apart.
TEST(AddSystemDNSInbound, RefusesAPortOrTagConflict) {
    const std::string message = "Конфликт локального DNS-порта VPN.";
    // The calls are wrapped in functions so that they throw inside expectSystemError, not while
    // the table is being built.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"privileged port",
         [] {
             // One below 1024, the first unprivileged port.
             addSystemDNSInbound(hardened(), 1023);
         }},
        {"port beyond range",
         [] {
             // One above the highest port, 65535; cut to 16 bits it would become 0.
             addSystemDNSInbound(hardened(), 65536);
         }},
        {"no DNS outbound",
         [] {
             // The unhardened document has no DNS outbound for the new inbound to be routed to.
             addSystemDNSInbound(receivedDocument().dump(), systemDNSPort);
         }},
        {"DNS outbound of another protocol",
         [] {
             addSystemDNSInbound(hardened([](json& d) { d["outbounds"].back()["protocol"] = "freedom"; }),
                                 systemDNSPort);
         }},
        {"an inbound on the port",
         [] {
             addSystemDNSInbound(hardened([](json& d) { d["inbounds"][0]["port"] = 10891; }), systemDNSPort);
         }},
        {"an inbound with the tag",
         [] {
             addSystemDNSInbound(hardened([](json& d) { d["inbounds"][0]["tag"] = "quenvar-system-dns"; }),
                                 systemDNSPort);
         }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        expectSystemError(call, "QuenvarDNS", 2, message);
    }
    // Only a number names a port.
    EXPECT_NO_THROW(addSystemDNSInbound(hardened([](json& d) { d["inbounds"][0]["port"] = "10891"; }), systemDNSPort));
}

TEST(AddSystemDNSInbound, ForwardsToTheTunnelGateway) {
    // With routing removed, the call has to create the object and its rules array itself.
    const json result = json::parse(addSystemDNSInbound(hardened([](json& d) { d.erase("routing"); }), 10891));
    EXPECT_EQ(result["inbounds"].back(),
              json({{"tag", "quenvar-system-dns"},
                    {"protocol", "dokodemo-door"},
                    {"listen", "127.0.0.1"},
                    {"port", 10891},
                    {"settings", {{"address", "169.254.77.1"}, {"port", 53}, {"network", "tcp,udp"}}}}));
    // The whole routing object is compared, so the rule that ties the inbound to the DNS outbound
    // must be the sole content.
    EXPECT_EQ(result["routing"], json({{"rules", json::array({{{"type", "field"},
                                                               {"inboundTag", {"quenvar-system-dns"}},
                                                               {"outboundTag", "quenvar-system-dns"}}})}}));
}

struct RulesCase {
    const char* name;
    std::vector<std::string> paths;
    AppRoutingMode filter;
    // An array of rules even when there is one, hence the extra pair of braces in the table; no
    // rules is an empty array, not null.
    json expected;
};

// A bundle becomes an expression anchored at the start and closed by a slash:
// "^/opt/Telegram\.app/" matches programs inside the bundle but not those in /opt/Telegram.app2.
// Any other path is matched whole.
TEST(SingBoxApplicationRules, RoutesBundlesByExpressionAndOtherPathsByName) {
    test::TempDirectory directory;
    const std::filesystem::path bundle = directory.makeDirectory("Applications/Real Tool+.app");
    const std::filesystem::path link = directory.plantSymlink(bundle, "Tool.app");
    // Resolves every link on the way, including any in the temporary directory's own path.
    const std::string resolvedBundle = std::filesystem::canonical(bundle).string();
    // absolute() leaves links unresolved, so this keeps the spelling through Tool.app. The rule
    // must list both spellings.
    const std::string unresolvedLink = std::filesystem::absolute(link).string();
    auto expression = [](std::string escapedPath) {
        return "^" + escapedPath + "/";
    };
    // Handles '.' and '+', the metacharacters planted in the name: "Real Tool+.app" becomes "Real
    // Tool\+\.app". A test path with another one would need it added here.
    auto escape = [](const std::string& path) {
        std::string escaped;
        for (char c : path) {
            escaped +=
                std::string_view(".+").find(c) != std::string_view::npos ? std::string("\\") + c : std::string(1, c);
        }
        return escaped;
    };

    // Paths inside a rule are sorted and listed once: z, a, z gives a, z. As the temporary
    // directory's name varies, the link case finds its order with min and max. Bundles and plain
    // paths give separate rules, bundles first.
    const std::vector<RulesCase> cases = {
        {"bypass: one bundle and one executable",
         {"/opt/Telegram.app", "/usr/local/bin/quenvar-test-tool"},
         AppRoutingMode::bypass,
         {{{"process_path_regex", {"^/opt/Telegram\\.app/"}}, {"action", "route"}, {"outbound", "direct"}},
          {{"process_path", {"/usr/local/bin/quenvar-test-tool"}}, {"action", "route"}, {"outbound", "direct"}}}},
        {"only selected go through the VPN",
         {"/usr/local/bin/quenvar-test-tool"},
         AppRoutingMode::onlySelected,
         {{{"process_path", {"/usr/local/bin/quenvar-test-tool"}}, {"action", "route"}, {"outbound", "xray"}}}},
        {"filter all", {"/opt/Telegram.app"}, AppRoutingMode::all, json::array()},
        {"no paths", {}, AppRoutingMode::bypass, json::array()},
        {"a path listed twice, in descending order",
         {"/opt/z-tool", "/opt/a-tool", "/opt/z-tool"},
         AppRoutingMode::bypass,
         {{{"process_path", {"/opt/a-tool", "/opt/z-tool"}}, {"action", "route"}, {"outbound", "direct"}}}},
        {"a bundle reached through a link, with metacharacters in the real name",
         {unresolvedLink},
         AppRoutingMode::bypass,
         {{{"process_path_regex", json::array({expression(escape(std::min(resolvedBundle, unresolvedLink))),
                                               expression(escape(std::max(resolvedBundle, unresolvedLink)))})},
           {"action", "route"},
           {"outbound", "direct"}}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<json> rules = singBoxApplicationRules(row.paths, row.filter);
        EXPECT_EQ(json(rules), row.expected);
    }
}

struct SingBoxCase {
    const char* golden;
    AppRoutingMode filter;
    std::vector<std::string> paths;
};

TEST(MakeSingBoxConfiguration, MatchesTheReviewedDocumentOfEachFilter) {
    // The same paths go in with each filter, so the golden documents show the effect of the filter
    // alone.
    const std::vector<std::string> paths = {"/opt/Telegram.app", "/usr/local/bin/quenvar-test-tool"};
    const std::vector<SingBoxCase> cases = {
        {"sing-box-bypass.json", AppRoutingMode::bypass, paths},
        {"sing-box-only-selected.json", AppRoutingMode::onlySelected, paths},
        {"sing-box-all.json", AppRoutingMode::all, paths},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.golden);
        test::expectMatchesGolden(makeSingBoxConfiguration(physicalInterface, sessionPassword(), row.paths, row.filter,
                                                           localSocksPort, tunnelInterface),
                                  row.golden);
    }
}

struct DeadlineCase {
    const char* name;
    std::function<void(json&)> change;
    int seconds;
};

// The long deadline of 120 seconds needs both a balancer with a non-empty string as fallbackTag
// and one of the two observatory keys; if either is absent the result is 12 seconds.
TEST(StartupHealthDeadline, IsLongOnlyForAnObservedBalancerWithFallback) {
    const std::vector<DeadlineCase> cases = {
        {"fallback and observatory",
         [](json& d) {
             d["routing"]["balancers"] = {{{"tag", "b"}, {"fallbackTag", "direct"}}};
             d["observatory"] = json::object();
         },
         120},
        {"fallback and burst observatory",
         [](json& d) {
             d["routing"]["balancers"] = {{{"tag", "b"}, {"fallbackTag", "direct"}}};
             // Null is enough: the presence of the key counts, not its content.
             d["burstObservatory"] = nullptr;
         },
         120},
        {"fallback without observatory",
         [](json& d) {
             d["routing"]["balancers"] = {{{"tag", "b"}, {"fallbackTag", "direct"}}};
         },
         12},
        {"empty fallback",
         [](json& d) {
             d["routing"]["balancers"] = {{{"tag", "b"}, {"fallbackTag", ""}}};
             d["observatory"] = json::object();
         },
         12},
        {"no balancer", [](json& d) { d["observatory"] = json::object(); }, 12},
        {"fallback tag not a string",
         [](json& d) {
             // A value of the wrong type must count as no fallback, not throw.
             d["routing"]["balancers"] = {{{"tag", "b"}, {"fallbackTag", 1}}};
             d["observatory"] = json::object();
         },
         12},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        json document = receivedDocument();
        row.change(document);
        EXPECT_EQ(startupHealthDeadline(document), std::chrono::seconds(row.seconds));
    }
    // This fixture meets both conditions as it stands, with no change to the document.
    EXPECT_EQ(startupHealthDeadline(receivedDocument(fixtures::realitySplitHTTPLocation())), std::chrono::seconds(120));
}

} // namespace
} // namespace quenvar

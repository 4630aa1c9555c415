#include "QuenvarCore/config/RuntimeConfiguration.h"

#include "QuenvarCore/base/ClientFailure.h"
#include "tests/unit/config/LocationFixtures.h"

#include <optional>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;

// An object nested `depth` levels deep (the outer object counts as 1) whose innermost object holds `leaf`.
json nested(int depth, const json& leaf) {
    json value = leaf;
    for (int level = 1; level < depth; ++level) {
        value = json{{"level", value}};
    }
    return value;
}

std::optional<ClientFailureCode> sanitizeFailure(const json& value) {
    try {
        RuntimeConfiguration::sanitize(value);
        return std::nullopt;
    } catch (const ClientFailure& failure) {
        return failure.code();
    }
}

// A stream with one header map at every place the core reads one, each naming a forbidden field.
json streamWithHeaders(const json& headers) {
    json download = {{"xhttpSettings", {{"headers", headers}, {"extra", {{"headers", headers}}}}}};
    return {
        {"xhttpSettings", {{"headers", headers}, {"downloadSettings", download}}},
        {"splithttpSettings", {{"headers", headers}}},
        {"wsSettings", {{"headers", headers}}},
        {"httpupgradeSettings", {{"headers", headers}}},
        {"tcpSettings", {{"header", {{"request", {{"headers", headers}}}, {"response", {{"headers", headers}}}}}}},
        {"RawSettings", {{"header", {{"request", {{"headers", headers}}}}}}},
    };
}

TEST(RuntimeConfigurationSanitize, MapKeysAreDataButMapValuesAndLookAlikesAreStillChecked) {
    const json names = {{"interface", "eth0"}, {"Mark", "1"}, {"customSockopt", "x"}};
    const json listedNames = {{"interface", {"eth0"}}};
    const std::vector<std::tuple<const char*, json, std::optional<ClientFailureCode>>> cases = {
        {"hosts named after forbidden fields", {{"dns", {{"hosts", names}}}}, std::nullopt},
        {"Hosts in another spelling", {{"DNS", {{"Ho\u017Fts", names}}}}, std::nullopt},
        {"header names on every stream and leg",
         {{"outbounds", {{{"streamSettings", streamWithHeaders(names)}}}}},
         std::nullopt},
        {"header names as lists",
         {{"outbounds", {{{"streamSettings", streamWithHeaders(listedNames)}}}}},
         std::nullopt},
        {"rule attributes", {{"routing", {{"rules", {{{"attrs", names}}}}}}}, std::nullopt},
        {"policy levels", {{"policy", {{"levels", {{"0", {{"handshake", 4}}}}}}}}, std::nullopt},
        {"a forbidden field inside a policy level",
         {{"policy", {{"levels", {{"0", {{"interface", "eth0"}}}}}}}},
         ClientFailureCode::format},
        {"a forbidden field inside a host's value",
         {{"dns", {{"hosts", {{"a.example", {{"mark", 1}}}}}}}},
         ClientFailureCode::format},
        {"hosts outside dns are not the map", {{"hosts", names}}, ClientFailureCode::format},
        {"headers outside a transport are not a map",
         {{"outbounds", {{{"headers", names}}}}},
         ClientFailureCode::format},
        {"a forbidden field beside the headers",
         {{"outbounds", {{{"streamSettings", {{"wsSettings", names}}}}}}},
         ClientFailureCode::format},
        {"a forbidden field in a download leg's sockopt",
         {{"outbounds", {{{"streamSettings", {{"xhttpSettings", {{"downloadSettings", {{"sockopt", names}}}}}}}}}}},
         ClientFailureCode::format},
        {"the depth limit still counts inside a map",
         {{"dns", {{"hosts", nested(31, {{"x", json::object()}})}}}},
         ClientFailureCode::depth},
    };
    for (const auto& [name, value, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sanitizeFailure(value), expected);
    }
}

TEST(RuntimeConfigurationSanitize, ForbiddenKeysAnywhereAndDepthPast32) {
    const std::vector<std::tuple<const char*, json, std::optional<ClientFailureCode>>> cases = {
        {"forbidden key at depth 10", nested(10, {{"interface", "eth0"}}), ClientFailureCode::format},
        {"forbidden key inside an array",
         {{"rules", {json::object(), {{"sendThrough", "192.0.2.1"}}}}},
         ClientFailureCode::format},
        {"32 levels", nested(32, {{"tag", "x"}}), std::nullopt},
        {"33 levels", nested(33, {{"tag", "x"}}), ClientFailureCode::depth},
        {"33 levels of arrays", json::parse(std::string(33, '[') + std::string(33, ']')), ClientFailureCode::depth},
        {"32 levels ending in an empty array", nested(31, {{"list", json::array()}}), std::nullopt},
        {"Interface in capitals", {{"sockopt", {{"Interface", "eth0"}}}}, ClientFailureCode::format},
        {"bindPort with a Kelvin-free capital", {{"BINDPORT", 1}}, ClientFailureCode::format},
        {"sendThrough with a long s", {{"\u017FendThrough", "192.0.2.1"}}, ClientFailureCode::format},
        {"mark", {{"mark", 1}}, ClientFailureCode::format},
        {"bindAddress", {{"bindAddress", "192.0.2.1"}}, ClientFailureCode::format},
        {"proxySettings", {{"proxySettings", {{"tag", "a"}}}}, ClientFailureCode::format},
        {"masterKeyLog", {{"tlsSettings", {{"masterKeyLog", "/tmp/keys"}}}}, ClientFailureCode::format},
        {"certificateFile", {{"certificates", {{{"certificateFile", "/etc/shadow"}}}}}, ClientFailureCode::format},
        {"keyFile", {{"certificates", {{{"keyFile", "/etc/ssl/private/key.pem"}}}}}, ClientFailureCode::format},
        {"customSockopt", {{"sockopt", {{"customSockopt", json::array()}}}}, ClientFailureCode::format},
        {"CustomSockOpt in capitals", {{"CUSTOMSOCKOPT", json::array()}}, ClientFailureCode::format},
        {"a rule's webhook to a local socket",
         {{"routing", {{"rules", {{{"webhook", {{"url", "/run/docker.sock"}}}}}}}}},
         ClientFailureCode::format},
        {"WebHook in another spelling",
         {{"rules", {{{"WebHook", {{"url", "https://hooks.example/x"}}}}}}},
         ClientFailureCode::format},
        {"dialerProxy is left to its callers", {{"sockopt", {{"dialerProxy", "direct"}}}}, std::nullopt},
        {"a forbidden word as a value", {{"tag", "interface"}, {"domain", {"mark"}}}, std::nullopt},
        {"a scalar", json("interface"), std::nullopt},
        {"an admitted catalog route", fixtures::routeConfiguration(), std::nullopt},
        {"a restricted CDN route", fixtures::restrictedCDNRoute(), std::nullopt},
        {"a location with balancers and observatory", fixtures::realitySplitHTTPLocation(), std::nullopt},
    };
    for (const auto& [name, value, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sanitizeFailure(value), expected);
    }
}

json withRules(json rules, json outbounds = json::array({{{"tag", "proxy"}, {"protocol", "vless"}},
                                                         {{"tag", "backup"}, {"protocol", "vless"}},
                                                         {{"tag", "direct"}, {"protocol", "freedom"}}})) {
    return {{"outbounds", std::move(outbounds)}, {"routing", {{"rules", std::move(rules)}}}};
}

TEST(RuntimeConfigurationPrimaryProxyTag, FollowsTheFirstCatchAllRuleToAVLESSOutbound) {
    const json catchAllBackup = {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "backup"}};
    const std::vector<std::tuple<const char*, json, std::optional<std::string>>> cases = {
        {"catch-all rule", withRules({catchAllBackup}), "backup"},
        {"pieces trimmed and reordered", withRules({{{"network", " udp , tcp "}, {"outboundTag", "backup"}}}),
         "backup"},
        {"with a rule tag", withRules({{{"ruleTag", "all"}, {"network", "tcp,udp"}, {"outboundTag", "backup"}}}),
         "backup"},
        {"a catch-all to freedom first",
         withRules({{{"network", "tcp,udp"}, {"outboundTag", "direct"}}, catchAllBackup}), "backup"},
        {"tcp alone", withRules({{{"network", "tcp"}, {"outboundTag", "backup"}}}), "proxy"},
        {"an empty piece", withRules({{{"network", "tcp,,udp"}, {"outboundTag", "backup"}}}), "proxy"},
        {"a third network", withRules({{{"network", "tcp,udp,quic"}, {"outboundTag", "backup"}}}), "proxy"},
        {"a narrower rule", withRules({{{"network", "tcp,udp"}, {"port", "443"}, {"outboundTag", "backup"}}}), "proxy"},
        {"type not field", withRules({{{"type", "chain"}, {"network", "tcp,udp"}, {"outboundTag", "backup"}}}),
         "proxy"},
        {"network as an array", withRules({{{"network", {"tcp", "udp"}}, {"outboundTag", "backup"}}}), "proxy"},
        {"an unknown outbound tag", withRules({{{"network", "tcp,udp"}, {"outboundTag", "gone"}}}), "proxy"},
        {"a balancer rule", withRules({{{"network", "tcp,udp"}, {"balancerTag", "location"}}}), "proxy"},
        {"rules not an array",
         {{"outbounds", {{{"tag", "proxy"}, {"protocol", "vless"}}}}, {"routing", {{"rules", "x"}}}},
         "proxy"},
        {"VLESS in capitals is not vless",
         withRules({catchAllBackup}, json::array({{{"tag", "backup"}, {"protocol", "VLESS"}}})), std::nullopt},
        {"first vless untagged",
         withRules({}, json::array({{{"protocol", "vless"}}, {{"tag", "backup"}, {"protocol", "vless"}}})),
         std::nullopt},
        {"first vless tag a number", withRules({}, json::array({{{"tag", 7}, {"protocol", "vless"}}})), std::nullopt},
        {"no outbounds", json::object(), std::nullopt},
        {"a catalog route", fixtures::routeConfiguration(), "proxy"},
        {"a location whose catch-all goes to a balancer", fixtures::realitySplitHTTPLocation(), "nl-1"},
        {"spaces in the catch-all", fixtures::ownTunnelLocation(), "ee"},
    };
    for (const auto& [name, configuration, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RuntimeConfiguration::primaryProxyTag(configuration), expected);
    }
}

TEST(InboundSniffing, PrefersTunThenSocksThenTheFirstProxyInbound) {
    const json tunSniffing = {{"enabled", true}, {"destOverride", {"tls"}}};
    const json socksSniffing = {{"enabled", false}};
    const json httpSniffing = {{"enabled", true}, {"metadataOnly", true}};
    const json fallback = {{"enabled", true}, {"routeOnly", true}, {"destOverride", {"http", "tls", "quic"}}};
    const auto inbound = [](const char* protocol, json sniffing) {
        json value = {{"protocol", protocol}, {"tag", std::string(protocol) + "-in"}};
        if (!sniffing.is_null()) {
            value["sniffing"] = std::move(sniffing);
        }
        return value;
    };
    const std::vector<std::tuple<const char*, json, json>> cases = {
        {"tun after socks", {inbound("socks", socksSniffing), inbound("tun", tunSniffing)}, tunSniffing},
        {"socks after http", {inbound("http", httpSniffing), inbound("socks", socksSniffing)}, socksSniffing},
        {"first proxy inbound", {inbound("dokodemo-door", tunSniffing), inbound("http", httpSniffing)}, httpSniffing},
        {"mixed counts as proxy", json::array({inbound("mixed", httpSniffing)}), httpSniffing},
        {"protocol in capitals", json::array({inbound("SOCKS", socksSniffing)}), socksSniffing},
        {"chosen one without sniffing", {inbound("tun", nullptr), inbound("socks", socksSniffing)}, fallback},
        {"sniffing not an object", json::array({inbound("socks", "on")}), fallback},
        {"only a dokodemo-door", json::array({inbound("dokodemo-door", tunSniffing)}), fallback},
        {"no inbounds", json::array(), fallback},
    };
    for (const auto& [name, inbounds, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(inboundSniffing({{"inbounds", inbounds}}), expected);
    }
    EXPECT_EQ(inboundSniffing({{"inbounds", "socks"}}), fallback);
}

TEST(RetargetInboundTags, RewritesDNSLoopbackAndRuleReferencesToProxyInbounds) {
    json configuration = {
        {"inbounds",
         {{{"tag", "socks-in"}, {"protocol", "socks"}},
          {{"tag", "http-in"}, {"protocol", "http"}},
          {{"tag", "api"}, {"protocol", "dokodemo-door"}}}},
        {"dns", {{"tag", "http-in"}, {"servers", {"1.1.1.1", {{"address", "8.8.8.8"}, {"tag", "socks-in"}}}}}},
        {"outbounds",
         {{{"tag", "loop"}, {"protocol", "loopback"}, {"settings", {{"inboundTag", "socks-in"}}}},
          {{"tag", "other"}, {"protocol", "freedom"}, {"settings", {{"inboundTag", "socks-in"}}}}}},
        {"routing",
         {{"rules",
           {{{"inboundTag", {"socks-in", "http-in", "api"}}, {"outboundTag", "direct"}},
            {{"inboundTag", "http-in"}, {"outboundTag", "direct"}},
            {{"inboundTag", {"api"}}, {"outboundTag", "api"}},
            {{"outboundTag", "proxy"}}}}}},
    };
    retargetInboundTags(configuration);

    EXPECT_EQ(configuration["dns"]["tag"], "quenvar-tun");
    EXPECT_EQ(configuration["dns"]["servers"][1]["tag"], "quenvar-tun");
    EXPECT_EQ(configuration["dns"]["servers"][0], "1.1.1.1");
    EXPECT_EQ(configuration["outbounds"][0]["settings"]["inboundTag"], "quenvar-tun");
    EXPECT_EQ(configuration["outbounds"][1]["settings"]["inboundTag"], "socks-in") << "only loopback outbounds";
    EXPECT_EQ(configuration["routing"]["rules"][0]["inboundTag"], json({"quenvar-tun", "api"}));
    EXPECT_EQ(configuration["routing"]["rules"][1]["inboundTag"], "quenvar-tun");
    EXPECT_EQ(configuration["routing"]["rules"][2]["inboundTag"], json({"api"}));
    EXPECT_FALSE(configuration["routing"]["rules"][3].contains("inboundTag"));

    json unchanged = fixtures::routeConfiguration();
    const json before = unchanged;
    retargetInboundTags(unchanged);
    EXPECT_EQ(unchanged, before) << "no proxy inbound, nothing to rewrite";

    json malformed = {{"inbounds", {{{"tag", "s"}, {"protocol", "socks"}}}},
                      {"dns", "x"},
                      {"routing", {{"rules", 3}}},
                      {"outbounds", 1}};
    const json malformedBefore = malformed;
    retargetInboundTags(malformed);
    EXPECT_EQ(malformed, malformedBefore);
}

// Every leg the core dials with leaves through the interface, under the document's own spelling of the keys; an
// outbound with no stream settings gets them, and a leg of a kind no rule can judge leaves the outbound untouched.
TEST(BindOutboundToInterface, BindsEveryLegInTheDocumentsOwnSpelling) {
    struct Row {
        const char* name;
        json outbound;
        json bound; // null: refused, unchanged
    };
    const json download = {{"address", "d.example"}, {"sockopt", {{"mark", 0}}}};
    const Row rows[] = {
        {"no stream settings",
         {{"protocol", "freedom"}},
         {{"protocol", "freedom"}, {"streamSettings", {{"sockopt", {{"interface", "eth0"}}}}}}},
        {"an existing sockopt keeps its other options",
         {{"protocol", "vless"}, {"streamSettings", {{"sockopt", {{"tcpFastOpen", true}}}}}},
         {{"protocol", "vless"}, {"streamSettings", {{"sockopt", {{"interface", "eth0"}, {"tcpFastOpen", true}}}}}}},
        {"another spelling of the keys",
         {{"protocol", "vless"}, {"StreamSettings", {{"SockOpt", {{"interface", "wlan0"}}}}}},
         {{"protocol", "vless"}, {"StreamSettings", {{"SockOpt", {{"interface", "eth0"}}}}}}},
        {"the download leg of xhttp",
         {{"protocol", "vless"},
          {"streamSettings", {{"network", "xhttp"}, {"xhttpSettings", {{"downloadSettings", download}}}}}},
         {{"protocol", "vless"},
          {"streamSettings",
           {{"network", "xhttp"},
            {"sockopt", {{"interface", "eth0"}}},
            {"xhttpSettings",
             {{"downloadSettings", {{"address", "d.example"}, {"sockopt", {{"interface", "eth0"}, {"mark", 0}}}}}}}}}}},
        {"a download leg that is not an object",
         {{"protocol", "vless"}, {"streamSettings", {{"xhttpSettings", {{"downloadSettings", "d.example"}}}}}},
         nullptr},
        {"not an object", json::array(), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json outbound = row.outbound;
        EXPECT_EQ(bindOutboundToInterface(outbound, "eth0"), !row.bound.is_null());
        EXPECT_EQ(outbound, row.bound.is_null() ? row.outbound : row.bound);
    }
}

} // namespace
} // namespace quenvar

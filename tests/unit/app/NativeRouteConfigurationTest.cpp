/*
 * Checks how a native route configuration is admitted or refused, how identifiers and IP literals
 * are judged, how the REALITY server name is found, and how one labelled configuration is picked
 * out of a list. Builder functions produce a valid JSON document, and table rows apply a small
 * change to it and state the expected outcome. routingErrorOf turns a thrown NativeRoutingError
 * into an optional code, where none means that the call returned. Refusals by the routing code are
 * expected as the format code, while errors of the JSON readers come through as their own
 * exception types.
 */
#include "QuenvarVPN/routing/NativeRouteConfiguration.h"

#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/ServiceSettings.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;
using JSON = nlohmann::json;

// Goes into the hand-built VLESS outbounds as well as the CDN profile, so the two kinds of
// document do not differ in their user.
constexpr std::string_view userID = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";

// The case a call throws, or none when it returns.
template <typename Call>
std::optional<Code> routingErrorOf(Call call) {
    // Other exception types are not caught, so they leave the helper and fail the test instead of
    // passing for a routing error.
    try {
        // The result of the call is dropped. A test that needs it assigns it to a captured
        // variable inside the lambda.
        call();
    } catch (const NativeRoutingError& error) {
        return error.code();
    }
    return std::nullopt;
}

// Builds a VLESS outbound with one server and one user. The depth of the braces carries meaning:
// nlohmann json turns a list of pairs that begin with a string into an object and other lists into
// arrays. Removing a pair of braces can therefore change vnext or users from an array of objects
// into something else without a compile error.
JSON realityOutbound(std::string_view tag, std::string_view address) {
    return {
        {"tag", tag},
        {"protocol", "vless"},
        {"settings", {{"vnext", JSON::array({{{"address", address}, {"port", 443}, {"users", {{{"id", userID}}}}}})}}},
        {"streamSettings",
         {{"network", "xhttp"}, {"security", "reality"}, {"realitySettings", {{"serverName", "reality.example"}}}}},
    };
}

// An ordinary route: one REALITY outbound, a direct and a blocking one, and rules naming them.
JSON ordinaryRoute() {
    // The rows reach the outbounds by position: 0 is VLESS, 1 is freedom and 2 is blackhole. Keep
    // this order, or a row will alter another outbound than its name says. The single rule names
    // direct and none names block, so a row can change the protocol of outbound 2 without
    // disturbing a rule.
    return {
        {"remarks", "route"},
        {"outbounds",
         {realityOutbound("proxy", "203.0.113.5"),
          {{"tag", "direct"}, {"protocol", "freedom"}},
          {{"tag", "block"}, {"protocol", "blackhole"}}}},
        {"routing", {{"rules", {{{"outboundTag", "direct"}, {"ip", {"10.0.0.0/8"}}}}}}},
        {"stats", JSON::object()},
    };
}

// A restricted route whose only VLESS outbound is the CDN-fronted profile (a host name as its server).
JSON cdnProfileRoute() {
    JSON route = ordinaryRoute();
    // Replaces the VLESS outbound and keeps its tag. The other outbounds and the rule stay as in
    // the ordinary route, so a different verdict comes from the profile alone.
    route["outbounds"][0] = CDNTransportPolicy::profileOutbound("proxy", userID);
    return route;
}

// The restricted flag turns the verdict around for two documents. Two VLESS outbounds pass without
// it and are refused with it, while the CDN-fronted profile is refused without it and passes with
// it. An ordinary route passes both ways.
TEST(NativeRouteConfigurationTest, AdmissionRules) {
    struct Row {
        const char* name;
        // Holds a builder rather than a document, so the JSON is made inside the loop, when the
        // row's trace is already in place.
        std::function<JSON()> configuration;
        bool restricted;
        bool admitted;
    };
    // Combines a base builder and a change into a new builder. Both are captured by value because
    // the returned lambda runs after this call has ended. Since base() makes a new document per
    // call, a change cannot leak into another row.
    const auto changed = [](std::function<void(JSON&)> change, std::function<JSON()> base = ordinaryRoute) {
        return [change, base] {
            JSON configuration = base();
            change(configuration);
            return configuration;
        };
    };
    const Row rows[] = {
        {"an ordinary route", ordinaryRoute, false, true},
        {"the same as restricted", ordinaryRoute, true, true},
        {"stats absent", changed([](JSON& c) { c.erase("stats"); }), false, true},
        {"stats not empty", changed([](JSON& c) {
             // The braces give the object {"a": 1}. It has the right type, so the refusal is about
             // its content, whereas the array row below is refused for its type even though it is
             // empty.
             c["stats"] = {{"a", 1}};
         }),
         false, false},
        {"stats an array", changed([](JSON& c) { c["stats"] = JSON::array(); }), false, false},
        {"an unknown top-level key", changed([](JSON& c) { c["api"] = JSON::object(); }), false, false},
        {"every allowed top-level key", changed([](JSON& c) {
             // Together with remarks, outbounds, routing and stats from the base, this puts eleven
             // top-level keys into one admitted document. A key outside this set, such as api in
             // the row above, is refused.
             for (const char* key : {"inbounds", "dns", "policy", "log", "burstObservatory", "observatory", "meta"}) {
                 c[key] = JSON::object();
             }
         }),
         false, true},
        {"no outbounds", changed([](JSON& c) { c.erase("outbounds"); }), false, false},
        {"outbounds empty", changed([](JSON& c) { c["outbounds"] = JSON::array(); }), false, false},
        {"an outbound not an object", changed([](JSON& c) { c["outbounds"].push_back("x"); }), false, false},
        {"no routing", changed([](JSON& c) { c.erase("routing"); }), false, false},
        {"routing an array", changed([](JSON& c) { c["routing"] = JSON::array(); }), false, false},
        {"a balancer", changed([](JSON& c) {
             // One balancer object is enough for a refusal. The next two rows show that an empty
             // array and even a string in the same place are admitted, so the rule is about
             // balancers being present, not about the type of the key.
             c["routing"]["balancers"] = {{{"tag", "b"}}};
         }),
         false, false},
        {"balancers empty", changed([](JSON& c) { c["routing"]["balancers"] = JSON::array(); }), false, true},
        {"balancers not an array", changed([](JSON& c) { c["routing"]["balancers"] = "x"; }), false, true},
        {"no rules", changed([](JSON& c) { c["routing"].erase("rules"); }), false, false},
        {"rules empty", changed([](JSON& c) { c["routing"]["rules"] = JSON::array(); }), false, true},
        {"a rule not an object", changed([](JSON& c) { c["routing"]["rules"].push_back(1); }), false, false},
        {"an outbound without a tag", changed([](JSON& c) { c["outbounds"][1].erase("tag"); }), false, false},
        {"a tag not a string", changed([](JSON& c) { c["outbounds"][1]["tag"] = 1; }), false, false},
        {"two outbounds with one tag", changed([](JSON& c) { c["outbounds"][2]["tag"] = "direct"; }), false, false},
        {"protocol dns", changed([](JSON& c) { c["outbounds"][2]["protocol"] = "dns"; }), false, true},
        {"protocol vmess", changed([](JSON& c) { c["outbounds"][2]["protocol"] = "vmess"; }), false, false},
        {"protocol in capitals", changed([](JSON& c) { c["outbounds"][2]["protocol"] = "Freedom"; }), false, false},
        {"no protocol", changed([](JSON& c) { c["outbounds"][2].erase("protocol"); }), false, false},
        {"proxySettings on freedom", changed([](JSON& c) { c["outbounds"][1]["proxySettings"] = JSON::object(); }),
         false, false},
        {"sendThrough on freedom", changed([](JSON& c) { c["outbounds"][1]["sendThrough"] = "0.0.0.0"; }), false,
         false},
        {"sockopt mark on freedom", changed([](JSON& c) {
             // The freedom outbound has no streamSettings of its own, so this assignment creates
             // them. The row shows that the socket options are checked on outbounds other than
             // VLESS too.
             c["outbounds"][1]["streamSettings"] = {{"sockopt", {{"mark", 1}}}};
         }),
         false, false},
        {"sockopt interface", changed([](JSON& c) {
             // Outbound 0 already has streamSettings, and writing just the sockopt key leaves its
             // network and security valid. Assigning the whole streamSettings object here would
             // lose them and bring a refusal for another reason.
             c["outbounds"][0]["streamSettings"]["sockopt"] = {{"interface", "eth0"}};
         }),
         false, false},
        {"sockopt dialerProxy", changed([](JSON& c) {
             c["outbounds"][0]["streamSettings"]["sockopt"] = {{"dialerProxy", "x"}};
         }),
         false, false},
        {"sockopt bindAddress", changed([](JSON& c) {
             c["outbounds"][0]["streamSettings"]["sockopt"] = {{"bindAddress", "x"}};
         }),
         false, false},
        {"sockopt bindPort", changed([](JSON& c) {
             c["outbounds"][0]["streamSettings"]["sockopt"] = {{"bindPort", 1}};
         }),
         false, false},
        {"other sockopt keys", changed([](JSON& c) {
             // The counterpart of the rows above: a sockopt object is admitted as such, and the
             // refusals depend on particular keys in it.
             c["outbounds"][0]["streamSettings"]["sockopt"] = {{"tcpFastOpen", true}};
         }),
         false, true},
        {"splithttp", changed([](JSON& c) { c["outbounds"][0]["streamSettings"]["network"] = "splithttp"; }), false,
         true},
        {"tcp", changed([](JSON& c) { c["outbounds"][0]["streamSettings"]["network"] = "tcp"; }), false, false},
        {"no network", changed([](JSON& c) { c["outbounds"][0]["streamSettings"].erase("network"); }), false, false},
        {"tls security", changed([](JSON& c) { c["outbounds"][0]["streamSettings"]["security"] = "tls"; }), false,
         false},
        {"no stream settings", changed([](JSON& c) { c["outbounds"][0].erase("streamSettings"); }), false, false},
        {"no settings", changed([](JSON& c) { c["outbounds"][0].erase("settings"); }), false, false},
        {"settings empty", changed([](JSON& c) { c["outbounds"][0]["settings"] = JSON::object(); }), false, false},
        {"two servers", changed([](JSON& c) {
             // The second server is a copy of the first. Both are valid taken singly, so the
             // refusal can come from their number alone.
             auto& vnext = c["outbounds"][0]["settings"]["vnext"];
             vnext.push_back(vnext[0]);
         }),
         false, false},
        {"a host name as server (ordinary)",
         changed([](JSON& c) { c["outbounds"][0]["settings"]["vnext"][0]["address"] = "vpn.example"; }), false, false},
        {"an IPv6 server",
         changed([](JSON& c) { c["outbounds"][0]["settings"]["vnext"][0]["address"] = "2001:db8::1"; }), false, true},
        {"a bracketed IPv6 server",
         changed([](JSON& c) { c["outbounds"][0]["settings"]["vnext"][0]["address"] = "[2001:db8::1]"; }), false,
         false},
        {"an IPv4 server cut by NUL", changed([](JSON& c) {
             // The length is given because a std::string made from a plain literal ends at the
             // first NUL, which would leave the valid address 203.0.113.5. The count is 11
             // characters of address, 1 NUL and 5 for ".evil", 17 in total.
             c["outbounds"][0]["settings"]["vnext"][0]["address"] = std::string("203.0.113.5\0.evil", 17);
         }),
         false, false},
        {"no users", changed([](JSON& c) { c["outbounds"][0]["settings"]["vnext"][0].erase("users"); }), false, false},
        {"two users", changed([](JSON& c) {
             // Like the two servers above, the second user is a valid duplicate, which leaves the
             // count as the fault.
             auto& users = c["outbounds"][0]["settings"]["vnext"][0]["users"];
             users.push_back(users[0]);
         }),
         false, false},
        {"no VLESS outbound", changed([](JSON& c) { c["outbounds"].erase(0); }), false, false},
        {"two VLESS outbounds (ordinary)",
         changed([](JSON& c) { c["outbounds"].push_back(realityOutbound("second", "203.0.113.6")); }), false, true},
        {"two VLESS outbounds (restricted)",
         changed([](JSON& c) { c["outbounds"].push_back(realityOutbound("second", "203.0.113.6")); }), true, false},
        {"the CDN-fronted profile (restricted)", cdnProfileRoute, true, true},
        {"the CDN-fronted profile (ordinary)", cdnProfileRoute, false, false},
        {"the profile with two users (restricted)",
         changed(
             [](JSON& c) {
                 // The unchanged profile is admitted as restricted, so the added user is what
                 // turns this row into a refusal.
                 auto& users = c["outbounds"][0]["settings"]["vnext"][0]["users"];
                 users.push_back(users[0]);
             },
             cdnProfileRoute),
         true, false},
        {"a rule with balancerTag", changed([](JSON& c) { c["routing"]["rules"][0]["balancerTag"] = "b"; }), false,
         false},
        {"a rule without outboundTag", changed([](JSON& c) { c["routing"]["rules"][0].erase("outboundTag"); }), false,
         false},
        {"a rule naming an unknown outbound",
         changed([](JSON& c) { c["routing"]["rules"][0]["outboundTag"] = "elsewhere"; }), false, false},
        {"not an object", [] { return JSON::array(); }, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built outside the checked lambda, so a mistake in a row's change fails the test as an
        // exception and cannot be mistaken for a verdict.
        const JSON configuration = row.configuration();
        // The refusal is wrapped in std::optional because the two branches need a common type:
        // nullopt converts to std::optional<Code>, but not to a bare Code.
        EXPECT_EQ(routingErrorOf([&] { validateNativeRouteConfiguration(configuration, row.restricted); }),
                  row.admitted ? std::nullopt : std::optional(Code::format));
    }
}

TEST(NativeRouteConfigurationTest, Identifiers) {
    struct Row {
        const char* name;
        // Optional so that a row can stand for a missing value, which differs from an empty
        // string. Both are refused.
        std::optional<StrictValue> value;
        bool accepted;
    };
    // The first and third rows fix the length limit: 64 bytes pass and 65 do not. The second holds
    // both ends of the letter and digit ranges plus the hyphen, dot and underscore. The number row
    // shows that a value of another type is refused and not converted to text.
    const Row rows[] = {
        {"64 bytes", StrictValue(std::string(64, 'a')), true},
        {"every allowed character", StrictValue(std::string("AZaz09-._")), true},
        {"65 bytes", StrictValue(std::string(65, 'a')), false},
        {"empty", StrictValue(std::string()), false},
        {"a slash", StrictValue(std::string("a/b")), false},
        {"a space", StrictValue(std::string("a b")), false},
        {"non-ASCII", StrictValue(std::string("ру")), false},
        {"a number", StrictValue(StrictNumber("1", 1)), false},
        {"absent", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string identifier;
        // Passes a pointer into the row, or nullptr for the absent value, so nativeIdentifier has
        // to cope with null by throwing the format error.
        const auto error = routingErrorOf([&] { identifier = nativeIdentifier(row.value ? &*row.value : nullptr); });
        EXPECT_EQ(error, row.accepted ? std::nullopt : std::optional(Code::format));
        // Accepted rows hold a value, so the dereference below is valid. For refused rows the
        // identifier was not assigned and there is nothing to compare.
        if (row.accepted) {
            EXPECT_EQ(identifier, row.value->asString());
        }
    }
}

TEST(NativeRouteConfigurationTest, IPAddressLiterals) {
    struct Row {
        // A std::string and not a C string, because the last row has a NUL inside and its length
        // would otherwise be lost.
        std::string text;
        bool literal;
    };
    // A literal is the bare address and nothing around it: a port, brackets or a leading space
    // make it false. The last row counts 7 characters, 1 NUL and 1 letter, 9 in total, and shows
    // that text after a NUL is not overlooked.
    const Row rows[] = {
        {"203.0.113.5", true},
        {"2001:db8::1", true},
        {"::ffff:203.0.113.5", true},
        {"vpn.example", false},
        {"203.0.113.5:443", false},
        {"[2001:db8::1]", false},
        {"", false},
        {"203.0.113", false},
        {" 203.0.113.5", false},
        {std::string("1.2.3.4\0x", 9), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(isIPAddressLiteral(row.text), row.literal);
    }
}

TEST(NativeRouteConfigurationTest, RealityServerName) {
    struct Row {
        const char* name;
        JSON configuration;
        std::optional<std::string> serverName; // none: format
    };
    JSON laterVLESS = ordinaryRoute();
    // Puts a freedom outbound that is also tagged proxy in front. JSON::object makes the argument
    // one element, since a bare brace list could match the insert overload that takes a list of
    // elements.
    laterVLESS["outbounds"].insert(laterVLESS["outbounds"].begin(),
                                   JSON::object({{"tag", "proxy"}, {"protocol", "freedom"}}));
    // After the insertion the VLESS outbound is at index 1, no longer 0. Finding its name requires
    // passing over the first outbound with the right tag, so the protocol must count as well as
    // the tag.
    laterVLESS["outbounds"][1]["streamSettings"]["realitySettings"]["serverName"] = "later.example";
    JSON withoutReality = ordinaryRoute();
    withoutReality["outbounds"][0]["streamSettings"].erase("realitySettings");
    JSON emptyName = ordinaryRoute();
    // An empty name is still a string, and the lookup returns it unchanged. A caller that needs a
    // usable name has to check for emptiness itself.
    emptyName["outbounds"][0]["streamSettings"]["realitySettings"]["serverName"] = "";
    JSON otherTag = ordinaryRoute();
    otherTag["outbounds"][0]["tag"] = "main";
    JSON nameNotString = ordinaryRoute();
    nameNotString["outbounds"][0]["streamSettings"]["realitySettings"]["serverName"] = 1;
    const Row rows[] = {
        {"the proxy outbound", ordinaryRoute(), "reality.example"},
        {"a later VLESS proxy outbound", laterVLESS, "later.example"},
        {"without realitySettings", withoutReality, std::nullopt},
        {"an empty name is returned", emptyName, ""},
        {"no outbound tagged proxy", otherTag, std::nullopt},
        {"a name that is not a string", nameNotString, std::nullopt},
        {"no outbounds", JSON::object(), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string name;
        // The function takes text, so the document is serialised first and read again by the
        // strict reader.
        const auto error = routingErrorOf([&] { name = nativeRealityServerName(row.configuration.dump()); });
        // Tests whether a name is expected, not whether it is empty, so the row with "" belongs to
        // this branch.
        if (row.serverName) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(name, *row.serverName);
        } else {
            EXPECT_EQ(error, Code::format);
        }
    }
    // The strict reader's own errors pass on.
    EXPECT_THROW(nativeRealityServerName("{\"outbounds\": nope}"), StrictJSONError);
}

// Gives an ordinary route a label. The list cases need nothing else to tell their elements apart.
JSON labelled(std::string remarks) {
    JSON configuration = ordinaryRoute();
    configuration["remarks"] = std::move(remarks);
    return configuration;
}

TEST(NativeRouteConfigurationTest, WhitelistBypassConfiguration) {
    struct Row {
        const char* name;
        JSON body;
        std::optional<JSON> selected;
        std::optional<Code> error;
    };
    JSON cdnLabelled = labelled("Обход БС");
    // The label matches but the outbound is the CDN profile. The row expects no selection and no
    // error, so such an element is passed over as though it had no label.
    cdnLabelled["outbounds"][0] = CDNTransportPolicy::profileOutbound("proxy", userID);
    JSON many = JSON::array();
    // 127 unlabelled elements and one labelled at the end make 128, the largest accepted list.
    // With the match in last place, a search that stopped early would miss it. tooMany adds one
    // more, 129, and is refused although it contains the same match.
    for (int index = 0; index < 127; ++index) {
        many.push_back(labelled("Германия"));
    }
    many.push_back(labelled("Whitelist Bypass"));
    JSON tooMany = many;
    tooMany.push_back(labelled("Германия"));
    // The markers are matched without regard to case, in Cyrillic as well as Latin, and may stand
    // inside a longer label. No match is a normal result without an error, but two matches are
    // refused rather than settled by order.
    const Row rows[] = {
        {"the English marker in capitals",
         {labelled("DE"), labelled("WHITELIST BYPASS 1")},
         labelled("WHITELIST BYPASS 1"),
         std::nullopt},
        {"a Cyrillic marker with capitals",
         {labelled("Обход Белых Списков"), labelled("NL")},
         labelled("Обход Белых Списков"),
         std::nullopt},
        {"the short marker", {labelled("🇷🇺 обход бс")}, labelled("🇷🇺 обход бс"), std::nullopt},
        {"a labelled CDN-fronted element is ignored", {cdnLabelled}, std::nullopt, std::nullopt},
        {"none labelled", {labelled("DE"), labelled("NL")}, std::nullopt, std::nullopt},
        {"remarks not a string", {{{"remarks", 1}}}, std::nullopt, std::nullopt},
        {"two labelled", {labelled("обход бс"), labelled("whitelist bypass")}, std::nullopt, Code::format},
        {"128 elements", many, labelled("Whitelist Bypass"), std::nullopt},
        {"129 elements", tooMany, std::nullopt, Code::format},
        {"an object", labelled("обход бс"), std::nullopt, Code::format},
        {"an array of strings", {"обход бс"}, std::nullopt, Code::format},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string> result;
        // If the call throws, the assignment does not take place and result stays empty, which is
        // why the error rows expect no selection.
        EXPECT_EQ(routingErrorOf([&] { result = whitelistBypassConfigurations(row.body.dump()); }), row.error);
        if (row.selected) {
            // An assertion rather than an expectation, because the next line dereferences result.
            // A failure here ends the whole test, including the remaining rows.
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, row.selected->dump()); // compact, keys sorted
        } else {
            EXPECT_EQ(result, std::nullopt);
        }
    }
    // Text made of spaces is not valid JSON either, yet the expected outcome is the format code
    // and not a parse error. The size is therefore judged before parsing, and moving that check
    // behind the parser would break this line.
    EXPECT_EQ(routingErrorOf([] { whitelistBypassConfigurations(std::string(10'000'001, ' ')); }), Code::format);
    // Broken JSON surfaces as the parse error of nlohmann json, unlike nativeRealityServerName,
    // which lets a StrictJSONError through.
    EXPECT_THROW(whitelistBypassConfigurations("[{]"), JSON::parse_error);
    // Valid JSON whose top level is a string is refused even though the string contains a marker.
    EXPECT_EQ(routingErrorOf([] { whitelistBypassConfigurations("\"обход бс\""); }), Code::format);
}

} // namespace
} // namespace quenvar

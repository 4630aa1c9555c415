/*
 * Runs whole configuration documents through the helper validator and checks which are refused,
 * under which rule name, and which pass. The table-driven tests build a fresh accepted document
 * for each row, let the row's lambda edit it in place, then serialize it, because the validator
 * takes bytes and not a parsed tree. Refusals are checked through two calls: one returns the rule
 * name, the other throws an error that does not carry it. The strict-parsing test edits text
 * directly for inputs a JSON tree cannot express, and the last test swaps the global debug sink to
 * see what a refusal logs.
 */
#include "QuenvarCore/config/HelperConfiguration.h"

#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "tests/unit/config/LocationFixtures.h"

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;

// A start configuration as the builder writes it, then changed by one row.
json builtDocument() {
    // Parsing the builder's text gives an independent tree per call, so a row's edit cannot leak
    // into the next. Rows address this tree by position: outbound 0 is the vless proxy and
    // outbound 1 the freedom outbound, so a change in the builder's order would make rows test
    // something else.
    return json::parse(
        makeRuntimeConfiguration(fixtures::realityXHTTPLocation().dump(),
                                 {ConnectionBackend::singBoxTUN, AppRoutingMode::bypass, {"/usr/bin/firefox"}},
                                 {{SiteRoutingRule::Kind::domain, "example.org", true}}));
}

// The one refusal every rule gives, and the rule that gave it.
void expectRefused(const std::string& bytes, std::string_view rule) {
    // The rule name is available only here; the exception below is the same for all rules, so
    // without this check a row could pass by being refused for the wrong reason.
    EXPECT_EQ(refusedHelperConfigurationRule(bytes), std::optional<std::string_view>(rule));
    try {
        validateHelperConfiguration(bytes);
        // Reached only when the validator returns normally. An exception of another type is not
        // caught here and fails the test through GoogleTest.
        ADD_FAILURE() << "accepted";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "QuenvarHelperConfiguration");
        EXPECT_EQ(error.code(), 1);
        EXPECT_STREQ(error.what(), "Системный компонент отклонил небезопасную конфигурацию.");
    }
}

// Returns a reference into the array, so it must not be kept across a push_back on outbounds,
// which may move the elements.
json& proxyOutbound(json& document) {
    return document["outbounds"][0];
}

// The non-const operator[] inserts a null for a missing key, and a later write turns that null
// into an object. Rows can therefore set nested keys without first checking that the parents
// exist.
json& proxyStream(json& document) {
    return proxyOutbound(document)["streamSettings"];
}

// The proxy's XHTTP download leg, at the place the core reads it first.
json& downloadLeg(json& document) {
    // A missing key shows up as null after operator[], so one test covers both absent and null. A
    // leg that already exists is kept, which lets a row call this repeatedly and edit the same
    // leg.
    json& leg = proxyStream(document)["xhttpSettings"]["downloadSettings"];
    if (leg.is_null()) {
        leg = fixtures::realityDownloadLeg("198.51.100.9");
    }
    return leg;
}

// A row whose edited document must still be accepted. The name appears in the failure trace, as
// the rows share one loop.
struct Change {
    const char* name;
    std::function<void(json&)> apply;
};

// A row whose edited document must be refused. The rule is compared as exact text, so renaming a
// rule in the validator means updating these tables.
struct Refusal {
    const char* name;
    const char* rule;
    std::function<void(json&)> apply;
};

TEST(HelperConfiguration, RefusesEveryRowOfTheAllowList) {
    // Fatal on purpose: if the unedited document were refused, the rows below would prove nothing
    // about their own change.
    ASSERT_NO_THROW(validateHelperConfiguration(builtDocument().dump()));

    // Where an edit breaks more than one rule, the expected name also pins which one is reported,
    // so reordering the validator's checks can fail rows here.
    const std::vector<Refusal> changes = {
        // inbounds
        {"a second inbound", "tunnel-inbound",
         [](json& d) {
             // The copy is identical to the accepted inbound, so this row fails on the number of
             // inbounds and not on their content.
             d["inbounds"].push_back(d["inbounds"][0]);
         }},
        {"a listening socks inbound instead", "tunnel-inbound",
         [](json& d) {
             // The expected tag is kept, which shows that a matching tag alone does not get an
             // inbound through.
             d["inbounds"][0] = {{"tag", "quenvar-tun"}, {"protocol", "socks"}, {"listen", "0.0.0.0"}, {"port", 1080}};
         }},
        {"the tunnel inbound listening", "tunnel-inbound",
         [](json& d) {
             d["inbounds"][0]["listen"] = "0.0.0.0";
         }},
        {"the tunnel inbound on a port", "tunnel-inbound",
         [](json& d) {
             d["inbounds"][0]["port"] = 1080;
         }},
        {"the tunnel inbound's port as a float", "tunnel-inbound",
         [](json& d) {
             // The library's == treats 0 and 0.0 as equal, so comparing with integer zero by value
             // would not notice this. The dump writes 0.0, so the float type survives into the
             // bytes.
             d["inbounds"][0]["port"] = 0.0;
         }},
        {"another tunnel tag", "tunnel-inbound",
         [](json& d) {
             d["inbounds"][0]["tag"] = "tun-in";
         }},
        {"another tunnel MTU", "tunnel-inbound",
         [](json& d) {
             d["inbounds"][0]["settings"]["mtu"] = 9000;
         }},
        {"another tunnel gateway", "tunnel-inbound",
         [](json& d) {
             // A braced list holding one string becomes a JSON array with one element, not a plain
             // string.
             d["inbounds"][0]["settings"]["gateway"] = {"10.0.0.1/30"};
         }},
        {"a tunnel name", "tunnel-inbound",
         [](json& d) {
             d["inbounds"][0]["settings"]["name"] = "eth0";
         }},
        {"an unknown sniffing key", "tunnel-inbound",
         [](json& d) {
             // The value is empty and has no effect of its own; the unknown key name is enough for
             // a refusal.
             d["inbounds"][0]["sniffing"]["excludePaths"] = json::array();
         }},
        {"no sniffing", "tunnel-inbound",
         [](json& d) {
             d["inbounds"][0].erase("sniffing");
         }},
        {"no inbound", "tunnel-inbound",
         [](json& d) {
             d["inbounds"] = json::array();
         }},
        // log
        {"a log file", "log-block",
         [](json& d) {
             d["log"]["access"] = "/tmp/quenvar-access.log";
         }},
        {"an error log file", "log-block",
         [](json& d) {
             d["log"]["error"] = "/etc/cron.d/quenvar";
         }},
        {"a debug log level", "log-block",
         [](json& d) {
             d["log"]["loglevel"] = "debug";
         }},
        // outbounds
        {"socket option dialerProxy", "no-interface-or-proxy",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["dialerProxy"] = "direct";
         }},
        {"socket option interface", "no-interface-or-proxy",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["interface"] = "eth0";
         }},
        {"socket option mark", "no-interface-or-proxy",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["mark"] = 255;
         }},
        {"socket option bindAddress", "no-interface-or-proxy",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["bindAddress"] = "192.0.2.5";
         }},
        {"socket option bindPort", "no-interface-or-proxy",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["bindPort"] = 5555;
         }},
        {"dialerProxy in other letter cases", "no-interface-or-proxy",
         [](json& d) {
             // Adds a separately spelt sockopt object next to any the builder wrote. Key matching
             // has to ignore letter case at both levels to find it.
             proxyOutbound(d)["streamSettings"]["SockOpt"]["DIALERPROXY"] = "direct";
         }},
        {"dialerProxy with a Kelvin sign in sockopt", "no-interface-or-proxy",
         [](json& d) {
             // U+212A folds to an ordinary k under Unicode case folding, so lowering ASCII letters
             // alone would not recognise this key as sockopt.
             proxyOutbound(d)["streamSettings"]["soc\u212Aopt"]["dialerProxy"] = "direct";
         }},
        {"dialerProxy on a freedom outbound", "no-interface-or-proxy",
         [](json& d) {
             // The socket option rule reaches beyond the vless proxy: the same key is refused on
             // an outbound of another protocol.
             d["outbounds"][1]["streamSettings"] = {{"sockopt", {{"dialerProxy", "proxy"}}}};
         }},
        {"proxySettings", "no-interface-or-proxy",
         [](json& d) {
             proxyOutbound(d)["proxySettings"] = {{"tag", "direct"}};
         }},
        {"sendThrough", "no-interface-or-proxy",
         [](json& d) {
             d["outbounds"][1]["sendThrough"] = "192.0.2.5";
         }},
        {"socket option customSockopt binding a device", "no-interface-or-proxy",
         [](json& d) {
             proxyStream(d)["sockopt"]["customSockopt"] = {
                 {{"system", "linux"}, {"type", "str"}, {"level", "1"}, {"opt", "25"}, {"value", "lo"}}};
         }},
        {"customSockopt setting a mark, spelt with a long s", "no-interface-or-proxy",
         [](json& d) {
             // U+017F folds to s, the other non-ASCII letter that folds into the ASCII range.
             proxyStream(d)["sockopt"]["Cu\u017FtomSockopt"] = {
                 {{"system", "linux"}, {"type", "int"}, {"level", "1"}, {"opt", "36"}, {"value", "255"}}};
         }},
        {"customSockopt on a freedom outbound", "no-interface-or-proxy",
         [](json& d) {
             // An empty list is refused as well, so the presence of the key decides and its
             // entries need not be understood.
             d["outbounds"][1]["streamSettings"] = {{"sockopt", {{"CUSTOMSOCKOPT", json::array()}}}};
         }},
        // XHTTP download legs: complete streams of their own
        {"a plain download leg that dials through another outbound", "vless-transports",
         [](json& d) {
             // This leg breaks two rules, an unaccepted security value and a dialerProxy. The
             // transport rule is the one reported; the REALITY row that follows has a valid
             // transport and so reaches the socket option rule.
             proxyStream(d)["xhttpSettings"]["downloadSettings"] = {{"address", "198.51.100.9"},
                                                                    {"port", 80},
                                                                    {"network", "xhttp"},
                                                                    {"security", "none"},
                                                                    {"sockopt", {{"dialerProxy", "direct"}}}};
         }},
        {"a REALITY download leg with dialerProxy", "no-interface-or-proxy",
         [](json& d) {
             downloadLeg(d)["sockopt"] = {{"dialerProxy", "direct"}};
         }},
        {"a REALITY download leg with its own interface", "no-interface-or-proxy",
         [](json& d) {
             downloadLeg(d)["sockopt"] = {{"interface", "lo"}};
         }},
        {"a REALITY download leg with customSockopt", "no-interface-or-proxy",
         [](json& d) {
             downloadLeg(d)["sockopt"] = {{"customSockopt", json::array()}};
         }},
        {"a download leg under extra with dialerProxy", "no-interface-or-proxy",
         [](json& d) {
             json leg = fixtures::realityDownloadLeg("198.51.100.9");
             leg["sockopt"] = {{"dialerProxy", "direct"}};
             // A leg can also sit under extra, so looking only at xhttpSettings.downloadSettings
             // would miss it.
             proxyStream(d)["xhttpSettings"]["extra"] = {{"downloadSettings", leg}};
         }},
        {"a download leg spelt DownloadSettings under Extra", "no-interface-or-proxy",
         [](json& d) {
             // Three keys on the path are spelt in another case here: Extra, DownloadSettings and
             // SockOpt. Missing a single one would hide the dialerProxy.
             json leg = fixtures::realityDownloadLeg("198.51.100.9");
             leg["SockOpt"] = {{"dialerProxy", "direct"}};
             proxyStream(d)["xhttpSettings"]["Extra"] = {{"DownloadSettings", leg}};
         }},
        {"a download leg under splithttpSettings", "no-interface-or-proxy",
         [](json& d) {
             json leg = fixtures::realityDownloadLeg("198.51.100.9");
             leg["sockopt"] = {{"mark", 255}};
             // The settings block has a second accepted name, and legs under it are searched too.
             proxyStream(d)["splithttpSettings"] = {{"downloadSettings", leg}};
         }},
        {"the download leg of a download leg", "no-interface-or-proxy",
         [](json& d) {
             // The outer leg is valid and only the inner one carries the option, so the search has
             // to recurse into legs instead of stopping after the first.
             json inner = fixtures::realityDownloadLeg("198.51.100.10");
             inner["sockopt"] = {{"dialerProxy", "direct"}};
             downloadLeg(d)["xhttpSettings"]["downloadSettings"] = inner;
         }},
        {"a download leg over tcp", "vless-transports",
         [](json& d) {
             downloadLeg(d)["network"] = "tcp";
         }},
        {"a download leg over TLS", "vless-transports",
         [](json& d) {
             downloadLeg(d)["security"] = "tls";
         }},
        {"a download leg without security", "vless-transports",
         [](json& d) {
             downloadLeg(d).erase("security");
         }},
        {"a download leg of the CDN profile", "vless-transports",
         [](json& d) {
             d["outbounds"].push_back(CDNTransportPolicy::profileOutbound("cdn", fixtures::userID));
             // back() is read after the push_back, since the append may move the array. The same
             // REALITY leg is accepted under the proxy outbound, so it is the CDN outbound around
             // it that makes the difference.
             d["outbounds"].back()["streamSettings"]["xhttpSettings"]["downloadSettings"] =
                 fixtures::realityDownloadLeg("198.51.100.9");
         }},
        {"downloadSettings a string", "vless-transports",
         [](json& d) {
             proxyStream(d)["xhttpSettings"]["downloadSettings"] = "198.51.100.9";
         }},
        {"extra an array", "vless-transports",
         [](json& d) {
             proxyStream(d)["xhttpSettings"]["extra"] = json::array({fixtures::realityDownloadLeg("198.51.100.9")});
         }},
        {"xhttpSettings a string on a freedom outbound", "no-interface-or-proxy",
         [](json& d) {
             // The transport rule covers vless outbounds, so a block of the wrong type on a
             // freedom outbound is refused by the socket option rule: a shape that cannot be
             // searched is not passed over.
             d["outbounds"][1]["streamSettings"] = {{"xhttpSettings", "downloadSettings"}};
         }},
        {"VLESS in capitals", "vless-outbound",
         [](json& d) {
             // Protocol names are matched exactly, so the document now counts as having no vless
             // outbound. The next row keeps the real proxy and adds a second one in capitals, and
             // there the protocol rule answers instead.
             proxyOutbound(d)["protocol"] = "VLESS";
         }},
        {"a second vless outbound spelt VLESS", "lower-case-protocols",
         [](json& d) {
             d["outbounds"].push_back(fixtures::realityOutbound("second", "xhttp"));
             d["outbounds"].back()["protocol"] = "VLESS";
         }},
        {"Freedom in capitals", "lower-case-protocols",
         [](json& d) {
             d["outbounds"][1]["protocol"] = "Freedom";
         }},
        {"a socks outbound", "lower-case-protocols",
         [](json& d) {
             // The name is already lower case, so this rule is also a list of permitted protocols;
             // loopback, by contrast, is accepted in a later test.
             d["outbounds"].push_back({{"tag", "s"}, {"protocol", "socks"}});
         }},
        {"an outbound without protocol", "lower-case-protocols",
         [](json& d) {
             d["outbounds"][1].erase("protocol");
         }},
        {"vless over tcp", "vless-transports",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["network"] = "tcp";
         }},
        {"vless over TLS that is not the CDN profile", "vless-transports",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["security"] = "tls";
         }},
        {"no vless outbound", "vless-outbound",
         [](json& d) {
             // Removes the proxy and shifts the freedom outbound to index 0.
             d["outbounds"].erase(0);
         }},
        {"an outbound that is not an object", "vless-outbound",
         [](json& d) {
             // The proxy is still present and valid; one element of the wrong type is enough to
             // refuse the list.
             d["outbounds"].push_back("direct");
         }},
        {"outbounds an object", "vless-outbound",
         [](json& d) {
             d["outbounds"] = json::object();
         }},
        // backend block
        {"an unknown mode", "backend-block",
         [](json& d) {
             d["quenvarBackend"]["mode"] = "tun";
         }},
        {"a mode in another case", "backend-block",
         [](json& d) {
             d["quenvarBackend"]["mode"] = "XrayTUN";
         }},
        {"an unknown filterMode", "backend-block",
         [](json& d) {
             d["quenvarBackend"]["filterMode"] = "none";
         }},
        {"filterMode a number", "backend-block",
         [](json& d) {
             d["quenvarBackend"]["filterMode"] = 1;
         }},
        {"excludedPaths a string", "backend-block",
         [](json& d) {
             d["quenvarBackend"]["excludedPaths"] = "/usr/bin/firefox";
         }},
        {"excludedPaths with a number", "backend-block",
         [](json& d) {
             // The paths already in the list stay valid, so the check has to look at each
             // element's type, not only at the container.
             d["quenvarBackend"]["excludedPaths"].push_back(7);
         }},
        {"an extra backend key", "backend-block",
         [](json& d) {
             d["quenvarBackend"]["physicalInterface"] = "eth0";
         }},
        {"no excludedPaths", "backend-block",
         [](json& d) {
             d["quenvarBackend"].erase("excludedPaths");
         }},
        {"the backend block an array", "backend-block",
         [](json& d) {
             d["quenvarBackend"] = json::array();
         }},
        // top level
        {"an unknown top-level key", "top-level-keys",
         [](json& d) {
             d["api"] = {{"tag", "api"}};
         }},
        {"top-level stats", "top-level-keys",
         [](json& d) {
             d["stats"] = json::object();
         }},
        {"a forbidden key deep in the routing", "sanitize",
         [](json& d) {
             // The top-level routing key is permitted, so this is caught only by a search through
             // nested objects. The forbidden key sits three levels below the rule.
             d["routing"]["rules"][2]["balancers"] = {{"tls", {{"masterKeyLog", "/root/keys"}}}};
         }},
        {"a routing rule with a webhook", "sanitize",
         [](json& d) {
             d["routing"]["rules"][2]["webhook"] = {{"url", "https://hooks.example/x"}};
         }},
        {"a forbidden key inside a policy level", "sanitize",
         [](json& d) {
             d["policy"] = {{"levels", {{"0", {{"sendThrough", "192.0.2.5"}}}}}};
         }},
        {"customSockopt outside any sockopt", "sanitize",
         [](json& d) {
             // The same key inside a stream's sockopt gives no-interface-or-proxy; outside one,
             // the general key search reports it as sanitize.
             d["routing"]["rules"][2]["customSockopt"] = json::array();
         }},
        {"a certificate file", "sanitize",
         [](json& d) {
             // The nested braces produce an array holding one object with the certificateFile key.
             proxyOutbound(d)["streamSettings"]["tlsSettings"] = {
                 {"certificates", {{{"certificateFile", "/etc/shadow"}}}}};
         }},
        {"no outbounds", "vless-outbound",
         [](json& d) {
             // A missing section gives the same rule as a malformed one, here the one also used
             // when outbounds is an object.
             d.erase("outbounds");
         }},
        {"no inbounds", "tunnel-inbound",
         [](json& d) {
             d.erase("inbounds");
         }},
        {"no log", "log-block",
         [](json& d) {
             d.erase("log");
         }},
        {"no backend block", "backend-block",
         [](json& d) {
             d.erase("quenvarBackend");
         }},
    };
    for (const Refusal& change : changes) {
        SCOPED_TRACE(change.name);
        // Built anew for each row, so edits do not add up and a failure belongs to the named row
        // alone.
        json document = builtDocument();
        change.apply(document);
        expectRefused(document.dump(), change.rule);
    }
}

TEST(HelperConfiguration, RefusesBytesThatAreNotOneStrictObject) {
    std::string duplicate = builtDocument().dump();
    const std::string rule = R"("outboundTag":"dns-out")";
    // Stops the test if the builder's text no longer holds this fragment; replace would otherwise
    // throw on npos.
    ASSERT_NE(duplicate.find(rule), std::string::npos);
    // Yields "outboundTag":"dns-out","OutboundTag":"direct" in a single rule. The keys differ only
    // in case, so a reader that ignores case could take either value.
    duplicate.replace(duplicate.find(rule), rule.size(), rule + R"(,"OutboundTag":"direct")");
    std::string deep = builtDocument().dump();
    // Position 1 is just after the opening brace. The root object is level 1 and the 32 brackets
    // add levels 2 to 33.
    deep.insert(1, R"("dns":)" + std::string(32, '[') + std::string(32, ']') + ",");
    // These are raw byte strings because the library cannot produce most of them: dump, for one,
    // throws on invalid UTF-8. In that row C3 opens a two-byte sequence, but 28 is not a
    // continuation byte.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", builtDocument().dump().substr(0, 40)},
        {"an array", "[" + builtDocument().dump() + "]"},
        {"a rule key repeated in another case", duplicate},
        {"nesting 33 deep", deep},
        {"invalid UTF-8", "{\"outbounds\":\"\xC3\x28\"}"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        expectRefused(bytes, "strict-json-object");
    }
}

// These rows mark where the validator stops: it checks the type and shape of such values but not
// their meaning, so making it stricter here would break the split with the helper.
TEST(HelperConfiguration, LeavesTheHelpersOwnChecksToTheHelper) {
    const std::vector<Change> accepted = {
        {"a relative excluded path",
         [](json& d) {
             d["quenvarBackend"]["excludedPaths"] = {"firefox"};
         }},
        {"129 excluded paths",
         [](json& d) {
             // The list constructor repeats one path 129 times, so neither the length nor the
             // duplicates cause a refusal.
             d["quenvarBackend"]["excludedPaths"] = std::vector<std::string>(129, "/usr/bin/firefox");
         }},
        {"an outbound tagged with the system-DNS tag",
         [](json& d) {
             d["outbounds"][1]["tag"] = "quenvar-system-dns";
         }},
        {"a rule naming the health inbound",
         [](json& d) {
             d["routing"]["rules"][0]["inboundTag"] = {"quenvar-health"};
         }},
        {"splithttp in capitals",
         [](json& d) {
             // Transport names ignore case and splithttp counts as xhttp, unlike protocol names,
             // where capitals are refused.
             proxyOutbound(d)["streamSettings"]["network"] = "SPLITHTTP";
         }},
        {"a loopback outbound",
         [](json& d) {
             d["outbounds"].push_back({{"tag", "l"}, {"protocol", "loopback"}});
         }},
        {"harmless socket options",
         [](json& d) {
             // Replaces the whole sockopt object, showing that the block itself is allowed and
             // only particular keys in it are refused.
             proxyOutbound(d)["streamSettings"]["sockopt"] = {{"tcpFastOpen", true}, {"domainStrategy", "UseIP"}};
         }},
        {"no dns, routing or policy",
         [](json& d) {
             // These sections may be absent, whereas a missing log, inbounds, outbounds or backend
             // block is refused.
             d.erase("dns");
             d.erase("routing");
         }},
    };
    for (const Change& change : accepted) {
        SCOPED_TRACE(change.name);
        json document = builtDocument();
        change.apply(document);
        EXPECT_NO_THROW(validateHelperConfiguration(document.dump()));
    }
}

// Guards against refusing too much: key names that are forbidden as settings must pass where the
// key is user data, such as a host name or a header.
TEST(HelperConfiguration, AcceptsDownloadLegsItCanJudgeAndMapKeysThatNameFields) {
    const std::vector<Change> accepted = {
        {"a REALITY download leg",
         [](json& d) {
             // Called for its side effect alone: it inserts the fixture leg, which is valid
             // unedited.
             downloadLeg(d);
         }},
        {"a REALITY download leg over splithttp under extra with harmless socket options",
         [](json& d) {
             json leg = fixtures::realityDownloadLeg("198.51.100.9");
             leg["network"] = "splithttp";
             leg["sockopt"] = {{"tcpFastOpen", true}};
             proxyStream(d)["xhttpSettings"]["extra"] = {{"downloadSettings", leg}, {"xmux", {{"maxConcurrency", 16}}}};
         }},
        {"downloadSettings and extra null",
         [](json& d) {
             // Null is treated as absent, while a string or an array in the same places is
             // refused.
             proxyStream(d)["xhttpSettings"]["downloadSettings"] = nullptr;
             proxyStream(d)["xhttpSettings"]["extra"] = nullptr;
         }},
        {"hosts named mark and interface",
         [](json& d) {
             // The keys of hosts are names chosen by the user, so the search must not read mark
             // and interface here as socket options.
             d["dns"]["hosts"] = {{"mark", "192.0.2.1"}, {"interface", {"192.0.2.2", "192.0.2.3"}}};
         }},
        {"an XHTTP header named interface, also on the download leg",
         [](json& d) {
             proxyStream(d)["xhttpSettings"]["headers"] = {{"interface", "eth0"}};
             // The exemption for headers has to hold again inside the leg, which is searched as a
             // stream of its own.
             downloadLeg(d)["xhttpSettings"]["headers"] = {{"Mark", "1"}};
         }},
        {"a rule attribute named sendThrough",
         [](json& d) {
             // sendThrough is refused inside a policy level but is only an attribute name here, so
             // the exemption depends on the path and not on the key.
             d["routing"]["rules"][2]["attrs"] = {{"sendThrough", "1"}};
         }},
        {"policy levels",
         [](json& d) {
             d["policy"] = {{"levels", {{"0", {{"handshake", 4}}}, {"1", {{"connIdle", 300}}}}}};
         }},
    };
    for (const Change& change : accepted) {
        SCOPED_TRACE(change.name);
        json document = builtDocument();
        change.apply(document);
        // Both entry points are checked so that they cannot drift apart on what they accept.
        EXPECT_EQ(refusedHelperConfigurationRule(document.dump()), std::nullopt);
        EXPECT_NO_THROW(validateHelperConfiguration(document.dump()));
    }
}

TEST(HelperConfiguration, ARefusalWritesOneDebugLineNamingItsRule) {
    std::vector<std::pair<DebugLog::Component, std::string>> lines;
    // The sink receives a string_view, and emplace_back copies it into a std::string, so the
    // recorded text does not depend on the caller's buffer.
    DebugLog::setSink(
        [&lines](DebugLog::Component component, std::string_view line) { lines.emplace_back(component, line); });
    json document = builtDocument();
    // This accepted call comes first and should log nothing; a line from it would shift the
    // comparison at the end.
    validateHelperConfiguration(document.dump());
    proxyStream(document)["sockopt"]["customSockopt"] = json::array();
    // Non-fatal expectations keep the test running to the sink reset even if no exception is
    // thrown.
    EXPECT_THROW(validateHelperConfiguration(document.dump()), SystemError);
    EXPECT_THROW(validateHelperConfiguration("[]"), SystemError);
    // The sink holds a reference to the local vector, so it must be removed before the vector goes
    // out of scope, or later logging would write through a dangling reference.
    DebugLog::setSink({});

    const std::vector<std::pair<DebugLog::Component, std::string>> expected = {
        {DebugLog::Component::mac, "helper-configuration.refused; rule=no-interface-or-proxy"},
        {DebugLog::Component::mac, "helper-configuration.refused; rule=strict-json-object"},
    };
    // Exact equality covers order, count and wording: two refusals give two lines, and each holds
    // the rule name but no value from the configuration.
    EXPECT_EQ(lines, expected);
}

} // namespace
} // namespace quenvar

#include "QuenvarCore/config/HelperConfiguration.h"

#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "tests/unit/config/LocationFixtures.h"

#include <functional>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;

// A start configuration as the builder writes it, then changed by one row.
json builtDocument() {
    return json::parse(
        makeRuntimeConfiguration(fixtures::realityXHTTPLocation().dump(),
                                 {ConnectionBackend::singBoxTUN, AppRoutingMode::bypass, {"/usr/bin/firefox"}},
                                 {{SiteRoutingRule::Kind::domain, "example.org", true}}));
}

void expectRefused(const std::string& bytes) {
    try {
        validateHelperConfiguration(bytes);
        ADD_FAILURE() << "accepted";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "QuenvarHelperConfiguration");
        EXPECT_EQ(error.code(), 1);
        EXPECT_STREQ(error.what(), "Системный компонент отклонил небезопасную конфигурацию.");
    }
}

json& proxyOutbound(json& document) {
    return document["outbounds"][0];
}

struct Change {
    const char* name;
    std::function<void(json&)> apply;
};

TEST(HelperConfiguration, RefusesEveryRowOfTheAllowList) {
    ASSERT_NO_THROW(validateHelperConfiguration(builtDocument().dump()));

    const std::vector<Change> changes = {
        // inbounds
        {"a second inbound",
         [](json& d) {
             d["inbounds"].push_back(d["inbounds"][0]);
         }},
        {"a listening socks inbound instead",
         [](json& d) {
             d["inbounds"][0] = {{"tag", "quenvar-tun"}, {"protocol", "socks"}, {"listen", "0.0.0.0"}, {"port", 1080}};
         }},
        {"the tunnel inbound listening",
         [](json& d) {
             d["inbounds"][0]["listen"] = "0.0.0.0";
         }},
        {"the tunnel inbound on a port",
         [](json& d) {
             d["inbounds"][0]["port"] = 1080;
         }},
        {"the tunnel inbound's port as a float",
         [](json& d) {
             d["inbounds"][0]["port"] = 0.0;
         }},
        {"another tunnel tag",
         [](json& d) {
             d["inbounds"][0]["tag"] = "tun-in";
         }},
        {"another tunnel MTU",
         [](json& d) {
             d["inbounds"][0]["settings"]["mtu"] = 9000;
         }},
        {"another tunnel gateway",
         [](json& d) {
             d["inbounds"][0]["settings"]["gateway"] = {"10.0.0.1/30"};
         }},
        {"a tunnel name",
         [](json& d) {
             d["inbounds"][0]["settings"]["name"] = "eth0";
         }},
        {"an unknown sniffing key",
         [](json& d) {
             d["inbounds"][0]["sniffing"]["excludePaths"] = json::array();
         }},
        {"no sniffing",
         [](json& d) {
             d["inbounds"][0].erase("sniffing");
         }},
        {"no inbound",
         [](json& d) {
             d["inbounds"] = json::array();
         }},
        // log
        {"a log file",
         [](json& d) {
             d["log"]["access"] = "/tmp/quenvar-access.log";
         }},
        {"an error log file",
         [](json& d) {
             d["log"]["error"] = "/etc/cron.d/quenvar";
         }},
        {"a debug log level",
         [](json& d) {
             d["log"]["loglevel"] = "debug";
         }},
        // outbounds
        {"socket option dialerProxy",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["dialerProxy"] = "direct";
         }},
        {"socket option interface",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["interface"] = "eth0";
         }},
        {"socket option mark",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["mark"] = 255;
         }},
        {"socket option bindAddress",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["bindAddress"] = "192.0.2.5";
         }},
        {"socket option bindPort",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"]["bindPort"] = 5555;
         }},
        {"dialerProxy in other letter cases",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["SockOpt"]["DIALERPROXY"] = "direct";
         }},
        {"dialerProxy with a Kelvin sign in sockopt",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["soc\u212Aopt"]["dialerProxy"] = "direct";
         }},
        {"dialerProxy on a freedom outbound",
         [](json& d) {
             d["outbounds"][1]["streamSettings"] = {{"sockopt", {{"dialerProxy", "proxy"}}}};
         }},
        {"proxySettings",
         [](json& d) {
             proxyOutbound(d)["proxySettings"] = {{"tag", "direct"}};
         }},
        {"sendThrough",
         [](json& d) {
             d["outbounds"][1]["sendThrough"] = "192.0.2.5";
         }},
        {"VLESS in capitals",
         [](json& d) {
             proxyOutbound(d)["protocol"] = "VLESS";
         }},
        {"Freedom in capitals",
         [](json& d) {
             d["outbounds"][1]["protocol"] = "Freedom";
         }},
        {"a socks outbound",
         [](json& d) {
             d["outbounds"].push_back({{"tag", "s"}, {"protocol", "socks"}});
         }},
        {"an outbound without protocol",
         [](json& d) {
             d["outbounds"][1].erase("protocol");
         }},
        {"vless over tcp",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["network"] = "tcp";
         }},
        {"vless over TLS that is not the CDN profile",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["security"] = "tls";
         }},
        {"no vless outbound",
         [](json& d) {
             d["outbounds"].erase(0);
         }},
        {"an outbound that is not an object",
         [](json& d) {
             d["outbounds"].push_back("direct");
         }},
        {"outbounds an object",
         [](json& d) {
             d["outbounds"] = json::object();
         }},
        // backend block
        {"an unknown mode",
         [](json& d) {
             d["quenvarBackend"]["mode"] = "tun";
         }},
        {"a mode in another case",
         [](json& d) {
             d["quenvarBackend"]["mode"] = "XrayTUN";
         }},
        {"an unknown filterMode",
         [](json& d) {
             d["quenvarBackend"]["filterMode"] = "none";
         }},
        {"filterMode a number",
         [](json& d) {
             d["quenvarBackend"]["filterMode"] = 1;
         }},
        {"excludedPaths a string",
         [](json& d) {
             d["quenvarBackend"]["excludedPaths"] = "/usr/bin/firefox";
         }},
        {"excludedPaths with a number",
         [](json& d) {
             d["quenvarBackend"]["excludedPaths"].push_back(7);
         }},
        {"an extra backend key",
         [](json& d) {
             d["quenvarBackend"]["physicalInterface"] = "eth0";
         }},
        {"no excludedPaths",
         [](json& d) {
             d["quenvarBackend"].erase("excludedPaths");
         }},
        {"the backend block an array",
         [](json& d) {
             d["quenvarBackend"] = json::array();
         }},
        // top level
        {"an unknown top-level key",
         [](json& d) {
             d["api"] = {{"tag", "api"}};
         }},
        {"top-level stats",
         [](json& d) {
             d["stats"] = json::object();
         }},
        {"a forbidden key deep in the routing",
         [](json& d) {
             d["routing"]["rules"][2]["attrs"] = {{"masterKeyLog", "/root/keys"}};
         }},
        {"a certificate file",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["tlsSettings"] = {
                 {"certificates", {{{"certificateFile", "/etc/shadow"}}}}};
         }},
        {"no outbounds",
         [](json& d) {
             d.erase("outbounds");
         }},
        {"no inbounds",
         [](json& d) {
             d.erase("inbounds");
         }},
        {"no log",
         [](json& d) {
             d.erase("log");
         }},
        {"no backend block",
         [](json& d) {
             d.erase("quenvarBackend");
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        json document = builtDocument();
        change.apply(document);
        expectRefused(document.dump());
    }
}

TEST(HelperConfiguration, RefusesBytesThatAreNotOneStrictObject) {
    std::string duplicate = builtDocument().dump();
    const std::string rule = R"("outboundTag":"dns-out")";
    ASSERT_NE(duplicate.find(rule), std::string::npos);
    duplicate.replace(duplicate.find(rule), rule.size(), rule + R"(,"OutboundTag":"direct")");
    std::string deep = builtDocument().dump();
    deep.insert(1, R"("dns":)" + std::string(32, '[') + std::string(32, ']') + ",");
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
        expectRefused(bytes);
    }
}

TEST(HelperConfiguration, LeavesTheHelpersOwnChecksToTheHelper) {
    const std::vector<Change> accepted = {
        {"a relative excluded path",
         [](json& d) {
             d["quenvarBackend"]["excludedPaths"] = {"firefox"};
         }},
        {"129 excluded paths",
         [](json& d) {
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
             proxyOutbound(d)["streamSettings"]["network"] = "SPLITHTTP";
         }},
        {"a loopback outbound",
         [](json& d) {
             d["outbounds"].push_back({{"tag", "l"}, {"protocol", "loopback"}});
         }},
        {"harmless socket options",
         [](json& d) {
             proxyOutbound(d)["streamSettings"]["sockopt"] = {{"tcpFastOpen", true}, {"domainStrategy", "UseIP"}};
         }},
        {"no dns, routing or policy",
         [](json& d) {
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

} // namespace
} // namespace quenvar

/*
 * Feeds whole JSON documents through three steps that prepare a core configuration:
 * hardenSubscriptionDNS, addHealthInbound and addBackupDNSServers. Each takes serialised text, so
 * the tests change a copy of receivedDocument, dump it, and then parse the result or check the
 * error's domain, code and message. In the tables an empty refusal stands for acceptance. The
 * steps build on each other: addBackupDNSServers needs the routing rule that addHealthInbound puts
 * first, so its inputs come mostly from healthDocument, and the servers it adds are passed back
 * through hardenSubscriptionDNS.
 */
#include "helper/ConfigurationHardening.h"

#include "tests/unit/helper/HelperTestSupport.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;
using test::expectSystemError;
using test::receivedDocument;

// The messages expected with code 1, the first five in the domain QuenvarDNS and healthFailure in
// QuenvarHealth. missingDNS also stands for wrong shapes outside dns, such as absent outbounds or
// a routing value that is no object.
constexpr std::string_view missingDNS = "В подписке не задан DNS для VPN. Обновите подписку и повторите подключение.";
constexpr std::string_view invalidServer = "Некорректный DNS-сервер в подписке. Обновите подписку.";
constexpr std::string_view loop =
    "DNS подписки обращается к системному DNS. Нужна подписка с явными DNS-серверами, чтобы избежать зацикливания.";
constexpr std::string_view conflict = "Подписка конфликтует с внутренним DNS приложения. Обновите подписку.";
constexpr std::string_view invalidRules = "Некорректные правила DNS в подписке.";
constexpr std::string_view healthFailure = "Не удалось подготовить защищённую проверку VPN.";

// 72 characters from the permitted alphabet, well within the accepted 32 to 128, so a refusal in a
// test that uses it must have another cause.
const std::string password = std::string(36, 'A') + std::string(36, '-');

void expectDNSRefusal(const json& document, std::string_view message) {
    expectSystemError([&] { hardenSubscriptionDNS(document.dump()); }, "QuenvarDNS", 1, message);
}

// Replaces only dns.servers and leaves the rest of an accepted document as it is, so that the
// servers alone decide the result.
json withServers(json servers) {
    json document = receivedDocument();
    document["dns"]["servers"] = std::move(servers);
    return document;
}

struct ServerCase {
    const char* name;
    json server;
    std::string_view refusal; // empty: accepted
};

TEST(HardenSubscriptionDNS, JudgesEveryServerAddress) {
    const std::vector<ServerCase> cases = {
        {"public IPv4 resolver", "1.1.1.1", {}},
        {"DNS over HTTPS to an address", "https://8.8.8.8/dns-query", {}},
        {"TCP DNS URL in an object", {{"address", "tcp://9.9.9.9:53"}, {"domains", {"geosite:google"}}}, {}},
        {"DNS over HTTPS by name", "https://dns.google/dns-query", {}},
        {"link-local outside the tunnel's range", "169.254.1.1", {}},
        {"public IPv6 resolver with a port", "[2606:4700:4700::1111]:53", {}},
        {"a name that only looks numeric", "1270.0.0.1", {}},

        {"IPv4 loopback", "127.0.0.1", loop},
        {"localhost", "localhost", loop},
        {"localhost in capitals with a dot", "LocalHost.", loop},
        {"localhost as a DoH host", "https://LOCALHOST/dns-query", loop},
        {"IPv6 loopback in brackets with a port", "[::1]:53", loop},
        {"IPv4-mapped loopback in brackets", "[::ffff:127.0.0.1]", loop},
        {"dns URL to the stub resolver", "dns://127.0.0.53", loop},
        {"tunnel gateway", "169.254.77.1", loop},
        {"tunnel gateway over local DoH", "https+local://169.254.77.1/dns-query", loop},
        {"IPv4 unspecified", "0.0.0.0", loop},
        {"IPv4 unspecified over TCP", "tcp://0.0.0.0:53", loop},
        {"IPv6 unspecified", "::", loop},
        {"IPv6 unspecified in brackets", "[::]:53", loop},
        {"IPv6 loopback written out", "0:0:0:0:0:0:0:1", loop},
        {"IPv6 loopback written out in a DoH URL", "https://[0:0:0:0:0:0:0:1]/dns-query", loop},
        {"IPv4-mapped loopback in hexadecimal", "::ffff:7f00:1", loop},
        {"IPv4-mapped tunnel address in hexadecimal", "::ffff:a9fe:4d02", loop},
        {"IPv4-mapped unspecified", "::ffff:0.0.0.0", loop},
        {"IPv6 loopback with a zone", "[::1%25lo]:53", loop},
        {"loopback behind user information", "tcp://user@127.0.0.2:53", loop},

        // Names the system resolver answers with a loopback address itself.
        {"a name under localhost", "dns.localhost", loop},
        {"a name under localhost in capitals with a dot", "DNS.LocalHost.", loop},
        {"a name under localhost as a DoH host", "https://resolver.localhost/dns-query", loop},
        {"localhost with two dots", "localhost..", loop},
        {"localhost.localdomain", "localhost.localdomain", loop},
        {"localhost.localdomain in capitals with a dot", "LOCALHOST.LOCALDOMAIN.", loop},
        {"ip6-localhost", "ip6-localhost", loop},
        {"ip6-loopback over TCP", "tcp://IP6-Loopback:53", loop},
        {"a name that only ends like localhost", "notlocalhost", {}},
        {"a name beginning with localhost", "localhost.example.com", {}},
        {"a name that only ends like ip6-loopback", "myip6-loopback", {}},

        // The inet_aton forms, by the address they denote.
        {"loopback in octal", "0177.0.0.1", loop},
        {"loopback in hexadecimal", "0x7f.0.0.1", loop},
        {"loopback as one number", "2130706433", loop},
        {"loopback in two parts over TCP", "tcp://0x7f.1:53", loop},
        {"unspecified as one number", "0", loop},
        {"tunnel gateway with a leading zero", "169.254.077.1", loop},
        {"tunnel gateway with leading zeros over DoH", "https://169.254.0077.001/dns-query", loop},
        {"link-local that octal makes of nothing local", "169.254.63.1", {}},
        {"public resolver as one number", "16843009", {}},

        // Without brackets the core splits host and port at the last colon.
        {"unbracketed IPv6 loopback with a port", "tcp+local://0:0:0:0:0:0:0:1:53", loop},
        {"unbracketed IPv6 unspecified with a port", "tcp+local://:::53", loop},
        {"unbracketed IPv4-mapped loopback with a port", "tcp://::ffff:127.0.0.1:53", loop},
        {"unbracketed IPv6 loopback with a port, no scheme", "0:0:0:0:0:0:0:1:53", loop},
        {"unbracketed IPv6 loopback without a port", "tcp://::1", loop},
        {"unbracketed public IPv6 resolver with a port", "tcp://2606:4700:4700::1111:53", {}},

        {"empty string", "", invalidServer},
        {"trailing blank", "1.1.1.1 ", invalidServer},
        {"no-break space inside", "1.1.1.1\u00a0", invalidServer},
        {"line break inside", "https://1.1.1.1/\ndns-query", invalidServer},
        {"a number", 53, invalidServer},
        {"an object without address", {{"domains", {"geosite:google"}}}, invalidServer},
        {"an object whose address is a number", {{"address", 53}}, invalidServer},
        {"an array", json::array({"1.1.1.1"}), invalidServer},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A good server first: every element is judged, not only the first.
        const json document = withServers(json::array({"8.8.4.4", row.server}));
        if (row.refusal.empty()) {
            EXPECT_NO_THROW(hardenSubscriptionDNS(document.dump()));
        } else {
            expectDNSRefusal(document, row.refusal);
        }
    }
}

struct DocumentCase {
    const char* name;
    std::function<void(json&)> change;
    std::string_view refusal; // empty: accepted
};

TEST(HardenSubscriptionDNS, RefusesDocumentsWithoutUsableDNSOrWithTheReservedTag) {
    // The changes index rules 0 to 2 and outbound 3, so receivedDocument must keep at least three
    // rules and four outbounds. Past its end a non-const json array pads itself with nulls, and
    // such a row would then test a different fault from the one it names.
    const std::vector<DocumentCase> cases = {
        {"no dns", [](json& d) { d.erase("dns"); }, missingDNS},
        {"empty dns object", [](json& d) { d["dns"] = json::object(); }, missingDNS},
        {"dns without servers",
         [](json& d) {
             d["dns"] = {{"queryStrategy", "UseIPv4"}};
         },
         missingDNS},
        {"empty servers", [](json& d) { d["dns"]["servers"] = json::array(); }, missingDNS},
        {"servers not an array", [](json& d) { d["dns"]["servers"] = "1.1.1.1"; }, missingDNS},
        {"no outbounds", [](json& d) { d.erase("outbounds"); }, missingDNS},
        {"an outbound that is no object", [](json& d) { d["outbounds"].push_back("direct"); }, missingDNS},
        {"routing not an object", [](json& d) { d["routing"] = json::array(); }, missingDNS},

        {"rule routing to the system-DNS tag",
         [](json& d) { d["routing"]["rules"][0]["outboundTag"] = "quenvar-system-dns"; }, conflict},
        {"outbound tagged with it", [](json& d) { d["outbounds"][3]["tag"] = "quenvar-system-dns"; }, conflict},
        {"rule naming it among inbound tags",
         [](json& d) {
             d["routing"]["rules"][1]["inboundTag"] = {"quenvar-tun", "quenvar-system-dns"};
         },
         conflict},
        {"rule with it as balancer", [](json& d) { d["routing"]["rules"][2]["balancerTag"] = "quenvar-system-dns"; },
         conflict},
        {"a DNS server called so", [](json& d) { d["dns"]["servers"].push_back("quenvar-system-dns"); }, {}},
        {"a domain value", [](json& d) { d["routing"]["rules"][1]["domain"] = {"quenvar-system-dns"}; }, {}},

        {"rules not an array", [](json& d) { d["routing"]["rules"] = json::object(); }, invalidRules},
        {"a rule that is no object", [](json& d) { d["routing"]["rules"].push_back("direct"); }, invalidRules},
    };
    // The reserved tag is a conflict where routing would act on it: as an outbound's own tag, or
    // as the outbound, balancer or inbound tag of a rule. The same text as a DNS server or a
    // domain value is only data and passes. A list of inbound tags is searched beyond its first
    // element, since the conflicting row has the tag second.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        json document = receivedDocument();
        row.change(document);
        if (row.refusal.empty()) {
            EXPECT_NO_THROW(hardenSubscriptionDNS(document.dump()));
        } else {
            expectDNSRefusal(document, row.refusal);
        }
    }
}

TEST(HardenSubscriptionDNS, PutsThePort53RuleFirstAndTheDNSOutboundLast) {
    const json port53Rule = {{"type", "field"}, {"inboundTag", {"quenvar-tun"}}, {"ip", {"169.254.77.1/32"}},
                             {"port", "53"},    {"network", "tcp,udp"},          {"outboundTag", "quenvar-system-dns"}};
    const json dnsOutbound = {{"protocol", "dns"}, {"tag", "quenvar-system-dns"}, {"settings", json::object()}};

    const json received = receivedDocument();
    const json hardened = json::parse(hardenSubscriptionDNS(received.dump()));
    // Xray takes the first rule that matches, so a subscription rule standing before this one
    // could send the DNS traffic elsewhere.
    EXPECT_EQ(hardened["routing"]["rules"][0], port53Rule);
    EXPECT_EQ(hardened["routing"]["rules"].size(), received["routing"]["rules"].size() + 1);
    // Xray sends traffic that no rule matches to the first outbound, so the new one has to go to
    // the end.
    EXPECT_EQ(hardened["outbounds"].back(), dnsOutbound);
    EXPECT_EQ(hardened["dns"], received["dns"]);

    // A missing routing section is created, unlike one of the wrong type, which is refused with
    // missingDNS. The exact comparison shows that it gets the rules key and nothing else.
    json withoutRouting = received;
    withoutRouting.erase("routing");
    const json gained = json::parse(hardenSubscriptionDNS(withoutRouting.dump()));
    EXPECT_EQ(gained["routing"], json({{"rules", json::array({port53Rule})}}));
}

struct HealthArgumentsCase {
    const char* name;
    std::string password;
    int port;
    bool accepted;
};

TEST(AddHealthInbound, ChecksPasswordAndPort) {
    // Limits are tested on both sides: 32 and 128 characters pass, 31 and 129 fail; ports 1024 and
    // 65535 pass, 1023 and 65536 fail. The two rows with a wrong character have 41 characters
    // each, so their length is fine and only the alphabet of ASCII letters, digits and hyphens can
    // refuse them.
    const std::vector<HealthArgumentsCase> cases = {
        {"72 letters, digits and hyphens", "0123456789ABCDEF-abcdef-" + std::string(48, 'Z'), 10890, true},
        {"32 characters", std::string(32, 'a'), 10890, true},
        {"128 characters", std::string(128, '9'), 10890, true},
        {"31 characters", std::string(31, 'a'), 10890, false},
        {"129 characters", std::string(129, 'a'), 10890, false},
        {"an underscore", std::string(40, 'a') + "_", 10890, false},
        {"a non-ASCII letter", std::string(40, 'a') + "ж", 10890, false},
        {"lowest port", password, 1024, true},
        {"highest port", password, 65535, true},
        {"privileged port", password, 1023, false},
        {"port beyond range", password, 65536, false},
    };
    const std::string document = receivedDocument().dump();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.accepted) {
            EXPECT_NO_THROW(addHealthInbound(document, row.password, row.port));
        } else {
            expectSystemError([&] { addHealthInbound(document, row.password, row.port); }, "QuenvarHealth", 1,
                              healthFailure);
        }
    }
}

TEST(AddHealthInbound, RefusesDocumentsItCannotServe) {
    // The protocol name is matched in its exact case, and outbound 0 has to be the document's only
    // VLESS outbound for the first two rows to hold. The health tag is refused where it names an
    // inbound, in an inbound's tag or a rule's inboundTag; as an outboundTag it clashes with
    // nothing.
    const std::vector<DocumentCase> cases = {
        {"no VLESS outbound", [](json& d) { d["outbounds"][0]["protocol"] = "freedom"; }, healthFailure},
        {"VLESS in capitals only", [](json& d) { d["outbounds"][0]["protocol"] = "VLESS"; }, healthFailure},
        {"inbound already tagged quenvar-health", [](json& d) { d["inbounds"][0]["tag"] = "quenvar-health"; },
         healthFailure},
        {"rule naming the health inbound", [](json& d) { d["routing"]["rules"][0]["inboundTag"] = {"quenvar-health"}; },
         healthFailure},
        {"inbounds missing", [](json& d) { d.erase("inbounds"); }, healthFailure},
        {"balancers not objects", [](json& d) { d["routing"]["balancers"] = {"location"}; }, healthFailure},
        {"routing not an object", [](json& d) { d["routing"] = "direct"; }, healthFailure},
        {"health tag as an outbound tag only",
         [](json& d) { d["routing"]["rules"][0]["outboundTag"] = "quenvar-health"; },
         {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        json document = receivedDocument();
        row.change(document);
        if (row.refusal.empty()) {
            EXPECT_NO_THROW(addHealthInbound(document.dump(), password, 10890));
        } else {
            expectSystemError([&] { addHealthInbound(document.dump(), password, 10890); }, "QuenvarHealth", 1,
                              row.refusal);
        }
    }
}

TEST(AddHealthInbound, AddsThePasswordInboundLast) {
    const json result = json::parse(addHealthInbound(receivedDocument().dump(), password, 10890));
    // The listener is bound to the loopback address and asks for the user quenvar-health with the
    // given password. In the nested braces the outermost pair after accounts makes an array, which
    // holds one object with user and pass.
    EXPECT_EQ(result["inbounds"].back(), json({{"tag", "quenvar-health"},
                                               {"protocol", "socks"},
                                               {"listen", "127.0.0.1"},
                                               {"port", 10890},
                                               {"settings",
                                                {{"udp", false},
                                                 {"auth", "password"},
                                                 {"accounts", {{{"user", "quenvar-health"}, {"pass", password}}}}}}}));
}

TEST(AddHealthInbound, TagsAnUntaggedVLESSOutboundPastTheTakenNames) {
    // A rule can name an outbound only by its tag, so an untagged VLESS outbound must get one. The
    // suffix -1 is appended until the name is free: quenvar-health-proxy and
    // quenvar-health-proxy-1 are taken, which gives quenvar-health-proxy-1-1 and not
    // quenvar-health-proxy-2.
    json document = receivedDocument();
    document["outbounds"][0].erase("tag");
    document["outbounds"][1]["tag"] = "quenvar-health-proxy";
    document["outbounds"][2]["tag"] = "quenvar-health-proxy-1";
    document["routing"]["rules"].erase(2); // the catch-all named the old tag

    const json result = json::parse(addHealthInbound(document.dump(), password, 10890));
    EXPECT_EQ(result["outbounds"][0]["tag"], "quenvar-health-proxy-1-1");
    EXPECT_EQ(
        result["routing"]["rules"][0],
        json({{"type", "field"}, {"inboundTag", {"quenvar-health"}}, {"outboundTag", "quenvar-health-proxy-1-1"}}));
}

struct BalancerCase {
    const char* name;
    std::vector<std::string> balancerTags;
    const char* key;
    const char* target;
};

TEST(AddHealthInbound, FollowsThePreferredBalancer) {
    // location wins even when Super_Balancer stands before it in the list, and a balancer with
    // another name, such as fastest, is passed over in favour of the outbound tagged proxy.
    const std::vector<BalancerCase> cases = {
        {"both balancers", {"Super_Balancer", "location"}, "balancerTag", "location"},
        {"only Super_Balancer", {"Super_Balancer"}, "balancerTag", "Super_Balancer"},
        {"another balancer", {"fastest"}, "outboundTag", "proxy"},
        {"no balancer", {}, "outboundTag", "proxy"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        json document = receivedDocument();
        for (const std::string& tag : row.balancerTags) {
            document["routing"]["balancers"].push_back({{"tag", tag}, {"selector", {"proxy"}}});
        }
        const json rule = json::parse(addHealthInbound(document.dump(), password, 10890))["routing"]["rules"][0];
        // The whole rule is compared, so it may carry balancerTag or outboundTag but not both.
        EXPECT_EQ(rule, json({{"type", "field"}, {"inboundTag", {"quenvar-health"}}, {row.key, row.target}}));
    }
}

// Gives the input of the backup step: a document that has already been through addHealthInbound.
// The change comes afterwards, when the health rule is rules[0] and each received rule has moved
// up by one index, so rules[2] here was rules[1] in receivedDocument.
std::string healthDocument(const std::function<void(json&)>& change = {}) {
    json document = json::parse(addHealthInbound(receivedDocument().dump(), password, 10890));
    if (change) {
        change(document);
    }
    return document.dump();
}

TEST(AddBackupDNSServers, LeavesADocumentWithFallbackOffUnchanged) {
    // The number 1 turns fallback off as well, so the check is not limited to JSON booleans.
    const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
        {"disableFallback true",
         [](json& d) {
             d["dns"]["disableFallback"] = true;
         }},
        {"disableFallbackIfMatch true",
         [](json& d) {
             d["dns"]["disableFallbackIfMatch"] = true;
         }},
        {"disableFallback as the number 1",
         [](json& d) {
             d["dns"]["disableFallback"] = 1;
         }},
        // The backup tag is not even looked for when nothing is added.
        {"fallback off and the backup tag present",
         [](json& d) {
             d["dns"]["disableFallback"] = true;
             d["dns"]["servers"].push_back("quenvar-dns-backup");
         }},
    };
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        const std::string input = healthDocument(change);
        // Text is compared, not parsed JSON: the input has to come back byte for byte, without
        // being serialised again.
        EXPECT_EQ(addBackupDNSServers(input), input);
    }
}

TEST(AddBackupDNSServers, AddsTwoServersAndARuleLikeTheHealthRule) {
    // An explicit false leaves fallback on, so the mere presence of the key must not stop the
    // step.
    const std::string input = healthDocument([](json& d) { d["dns"]["disableFallback"] = false; });
    const json result = json::parse(addBackupDNSServers(input));
    const json& rules = result["routing"]["rules"];
    // The backup rule goes in front of the health rule and copies its target, here the outbound
    // proxy.
    EXPECT_EQ(rules[0], json({{"type", "field"}, {"inboundTag", {"quenvar-dns-backup"}}, {"outboundTag", "proxy"}}));
    EXPECT_EQ(rules[1], json({{"type", "field"}, {"inboundTag", {"quenvar-health"}}, {"outboundTag", "proxy"}}));
    const json& servers = result["dns"]["servers"];
    ASSERT_EQ(servers.size(), 3u);
    for (std::size_t index = 1; index < 3; ++index) {
        EXPECT_EQ(servers[index]["tag"], "quenvar-dns-backup");
        EXPECT_EQ(servers[index]["timeoutMs"], 4500);
        // Reaching a backup server must need no name resolution, and hardening must accept it.
        EXPECT_NO_THROW(hardenSubscriptionDNS(withServers(json::array({servers[index]})).dump()));
    }
}

TEST(AddBackupDNSServers, RefusesWithCodesThreeAndFour) {
    // Code 3 means that the document lacks the expected shape, code 4 that the backup tag is
    // already in use. Both texts contain the typographic apostrophe, which an ASCII one would not
    // match.
    const std::string shape = "The operation couldn’t be completed. (QuenvarDNS error 3.)";
    const std::string taken = "The operation couldn’t be completed. (QuenvarDNS error 4.)";
    // The health rule counts only if quenvar-health is its sole inbound tag, so a rule that also
    // serves quenvar-tun is refused like a missing one.
    const std::vector<std::pair<const char*, std::string>> shapeCases = {
        {"no health rule", receivedDocument().dump()},
        {"no servers", healthDocument([](json& d) { d["dns"].erase("servers"); })},
        {"no routing", healthDocument([](json& d) { d.erase("routing"); })},
        {"health rule with a second inbound tag",
         healthDocument([](json& d) { d["routing"]["rules"][0]["inboundTag"].push_back("quenvar-tun"); })},
    };
    for (const auto& [name, input] : shapeCases) {
        SCOPED_TRACE(name);
        expectSystemError([&] { addBackupDNSServers(input); }, "QuenvarDNS", 3, shape);
    }
    // Here even a domain value inside a rule counts as use of the tag, whereas
    // hardenSubscriptionDNS lets its own reserved tag pass as a domain or a DNS server.
    const std::vector<std::pair<const char*, std::function<void(json&)>>> takenCases = {
        {"as a DNS server",
         [](json& d) {
             d["dns"]["servers"].push_back("quenvar-dns-backup");
         }},
        {"deep inside a rule",
         [](json& d) {
             d["routing"]["rules"][2]["domain"] = {"quenvar-dns-backup"};
         }},
    };
    for (const auto& [name, change] : takenCases) {
        SCOPED_TRACE(name);
        const std::string input = healthDocument(change);
        expectSystemError([&] { addBackupDNSServers(input); }, "QuenvarDNS", 4, taken);
    }
    // A key of that name is no use of the tag.
    EXPECT_NO_THROW(addBackupDNSServers(healthDocument([](json& d) { d["policy"]["quenvar-dns-backup"] = 1; })));
}

} // namespace
} // namespace quenvar

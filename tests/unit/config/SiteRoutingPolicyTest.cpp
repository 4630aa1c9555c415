#include "QuenvarCore/config/SiteRoutingPolicy.h"

#include "QuenvarCore/platform/JSONFileKeyValueStore.h"
#include "tests/support/TempDirectory.h"

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using Code = SiteRoutingError::Code;
using Kind = SiteRoutingRule::Kind;

SiteRoutingRule rule(Kind kind, std::string value, bool enabled = true) {
    return {kind, std::move(value), enabled};
}

// The error code a call throws, or none.
template <typename Call>
std::optional<Code> errorOf(Call call) {
    try {
        call();
    } catch (const SiteRoutingError& error) {
        return error.code();
    }
    return std::nullopt;
}

std::string padded(std::string text, std::size_t bytes, char filler) {
    text.resize(bytes, filler);
    return text;
}

// --- parseRule ---------------------------------------------------------------------------------------------------

struct ParseRow {
    const char* name;
    std::string text;
    bool includeSubdomains;
    std::optional<SiteRoutingRule> rule;
    std::optional<Code> error;
};

ParseRow ok(const char* name, std::string text, bool flag, Kind kind, std::string value) {
    return {name, std::move(text), flag, rule(kind, std::move(value)), std::nullopt};
}

ParseRow refused(const char* name, std::string text, bool flag, Code code) {
    return {name, std::move(text), flag, std::nullopt, code};
}

std::vector<ParseRow> parseRows() {
    const std::string label63(63, 'a');
    // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes, the longest DNS name.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::string link2048 = padded("https://example.com/", 2048, 'p');
    const std::string mask253 = "*." + std::string(59, 'a') + "." + label63 + "." + label63 + "." + label63;
    return {
        ok("domain with the flag", "example.com", true, Kind::domain, "example.com"),
        ok("domain without the flag", "example.com", false, Kind::host, "example.com"),
        ok("trimmed, lower-cased, trailing dot dropped", " \t Git.Example.COM.\n\r", true, Kind::domain,
           "git.example.com"),
        ok("one label is always a host", "intranet", true, Kind::host, "intranet"),
        ok("underscore label", "_acme.example.com", true, Kind::domain, "_acme.example.com"),
        ok("longest name", name253, true, Kind::domain, name253),
        refused("name too long", "c" + name253, true, Code::address),
        ok("longest label", label63 + ".com", true, Kind::domain, label63 + ".com"),
        refused("label too long", label63 + "a.com", true, Code::address),
        refused("two trailing dots", "example.com..", true, Code::address),
        refused("leading dot", ".example.com", true, Code::address),
        refused("empty label", "example..com", true, Code::address),
        refused("leading hyphen", "-example.com", true, Code::address),
        refused("trailing hyphen", "example-.com", true, Code::address),
        refused("numeric top-level label", "1.2.3.256", true, Code::address),
        refused("port without a scheme", "example.com:443", true, Code::address),
        refused("path without a scheme", "example.com/path", true, Code::address),
        refused("bracketed address without a scheme", "[2001:db8::1]", true, Code::address),

        ok("exact host", "=git.example.com", true, Kind::host, "git.example.com"),
        ok("exact host of a link", "=https://Git.Example.com/x", true, Kind::host, "git.example.com"),
        ok("exact address stays an address", "=192.0.2.1", true, Kind::ip, "192.0.2.1"),
        refused("exact host with a mask", "=*.example.com", true, Code::mask),
        refused("exact host of nothing", "=", true, Code::address),
        refused("two equals signs", "==example.com", true, Code::address),

        ok("mask of any subdomain", "*.Example.com.", false, Kind::wildcard, "*.example.com"),
        ok("mask inside the first label", "git-*.corp.example.com", true, Kind::wildcard, "git-*.corp.example.com"),
        ok("mask in mid-label", "a*b.example.com", true, Kind::wildcard, "a*b.example.com"),
        ok("two masked labels", "*.git-*.example.com", true, Kind::wildcard, "*.git-*.example.com"),
        refused("mask over two labels", "*.example", true, Code::mask),
        refused("mask in the second-to-last label", "git.exa*mple.com", true, Code::mask),
        refused("mask in the last label", "git.example.c*m", true, Code::mask),
        refused("double star", "**.example.com", true, Code::mask),
        refused("mask with a leading hyphen", "-*.example.com", true, Code::mask),
        refused("mask with an empty label", "*..example.com", true, Code::mask),
        refused("mask in a link", "https://*.example.com/", true, Code::mask),
        ok("mask of 253 bytes", mask253, true, Kind::wildcard, mask253),
        // The byte limit is on the text as written, trailing dot included.
        refused("mask of 254 bytes", mask253 + ".", true, Code::mask),

        ok("link with port, path, query and fragment", "https://Git.Example.com:8443/a/b?q=1#top", true, Kind::domain,
           "git.example.com"),
        ok("link without the flag", "http://example.com", false, Kind::host, "example.com"),
        ok("scheme in capitals", "HTTPS://example.com/", true, Kind::domain, "example.com"),
        ok("highest port", "https://example.com:65535/", true, Kind::domain, "example.com"),
        ok("empty port", "https://example.com:/", true, Kind::domain, "example.com"),
        ok("link to an IPv4 address", "http://192.0.2.1:8080/", true, Kind::ip, "192.0.2.1"),
        ok("link to an IPv6 address", "https://[2001:DB8:0::1]:443/x", true, Kind::ip, "2001:db8::1"),
        refused("port zero", "https://example.com:0/", true, Code::address),
        refused("port over 65535", "https://example.com:65536/", true, Code::address),
        refused("port not a number", "https://example.com:8o/", true, Code::address),
        refused("link with a user and password", "https://user:secret@example.com/", true, Code::address),
        refused("link with a user", "https://user@example.com/", true, Code::address),
        refused("link with an empty user", "https://@example.com/", true, Code::address),
        refused("other scheme", "ftp://example.com/", true, Code::address),
        refused("scheme missing", "://example.com/", true, Code::address),
        refused("link without a host", "https:///path", true, Code::address),
        refused("unclosed bracket", "https://[2001:db8::1/", true, Code::address),
        refused("IPv4 in brackets", "https://[192.0.2.1]/", true, Code::address),
        refused("percent-encoded host", "https://ex%61mple.com/", true, Code::address),
        refused("link inside a path", "example.com/?next=https://example.org", true, Code::address),
        ok("2048 bytes", link2048, true, Kind::domain, "example.com"),
        refused("2049 bytes", link2048 + "p", true, Code::address),
        ok("2048 bytes after trimming", std::string(3000, ' ') + link2048 + "\n\n", true, Kind::domain, "example.com"),

        ok("IPv4 address", "192.0.2.1", true, Kind::ip, "192.0.2.1"),
        ok("IPv6 address in its short form", "2001:0DB8:0000:0000:0000:0000:0000:0001", false, Kind::ip, "2001:db8::1"),
        ok("IPv4-mapped address", "::FFFF:192.0.2.1", true, Kind::ip, "::ffff:192.0.2.1"),
        refused("IPv4 with a leading zero", "192.0.2.01", true, Code::address),
        refused("IPv6 with a zone", "fe80::1%eth0", true, Code::address),
        ok("IPv4 subnet", "10.20.0.0/16", true, Kind::ip, "10.20.0.0/16"),
        ok("single-address subnet", "192.0.2.1/32", true, Kind::ip, "192.0.2.1/32"),
        ok("IPv6 subnet", "2001:DB8:0::/32", true, Kind::ip, "2001:db8::/32"),
        ok("prefix with a leading zero", "10.20.0.0/016", true, Kind::ip, "10.20.0.0/16"),
        refused("IPv4 host bits", "10.20.0.1/16", true, Code::network),
        refused("IPv6 host bits", "2001:db8::1/64", true, Code::network),
        refused("zero prefix", "0.0.0.0/0", true, Code::network),
        refused("IPv6 zero prefix", "::/0", true, Code::network),
        refused("prefix over 32", "10.0.0.0/33", true, Code::network),
        refused("prefix over 128", "2001:db8::/129", true, Code::network),
        refused("prefix not a number", "10.0.0.0/x", true, Code::network),
        refused("prefix missing", "10.0.0.0/", true, Code::network),
        refused("negative prefix", "10.0.0.0/-8", true, Code::network),
        refused("second slash", "10.0.0.0/8/8", true, Code::network),

        refused("empty", "", true, Code::address),
        refused("white space only", " \n\t\u3000", true, Code::address),
        refused("space inside", "exa mple.com", true, Code::address),
        refused("tab inside", "example.com\tx", true, Code::address),
        refused("no-break space inside", "example\u00a0.com", true, Code::address),
        refused("control character", "example\x01.com", true, Code::address),
        refused("NUL", std::string("example\0.com", 12), true, Code::address),
        refused("format character", "exam\u200bple.com", true, Code::address),
        refused("ill-formed UTF-8", "ex\xffmple.com", true, Code::address),
        refused("truncated UTF-8", "example.\xd1", true, Code::address),

        ok("internationalized domain", "пример.рф", true, Kind::domain, "xn--e1afmkfd.xn--p1ai"),
        ok("internationalized domain in capitals", "ПРИМЕР.РФ", false, Kind::host, "xn--e1afmkfd.xn--p1ai"),
        ok("internationalized link", "https://пример.рф/путь", true, Kind::domain, "xn--e1afmkfd.xn--p1ai"),
        ok("internationalized mask", "*.пример.рф", true, Kind::wildcard, "*.xn--e1afmkfd.xn--p1ai"),
        ok("A-labels as typed", "XN--E1AFMKFD.xn--p1ai", true, Kind::domain, "xn--e1afmkfd.xn--p1ai"),
        refused("mask inside an internationalized label", "п*.example.com", true, Code::mask),
        refused("internationalized top-level domain alone with a leading dot", ".рф", true, Code::address),
        refused("symbol no name may hold", "☃!.example.com", true, Code::address),
    };
}

TEST(SiteRoutingPolicyParseRule, EveryForm) {
    for (const auto& row : parseRows()) {
        SCOPED_TRACE(row.name);
        if (row.rule) {
            SiteRoutingRule parsed;
            try {
                parsed = SiteRoutingPolicy::parseRule(row.text, row.includeSubdomains);
            } catch (const SiteRoutingError& error) {
                ADD_FAILURE() << "refused: " << error.what();
                continue;
            }
            EXPECT_EQ(parsed, *row.rule);
            // What is stored must read back as itself, or validate refuses it as saved.
            EXPECT_EQ(SiteRoutingPolicy::parseRule(parsed.value, parsed.kind == Kind::domain), parsed);
        } else {
            EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::parseRule(row.text, row.includeSubdomains); }), row.error);
        }
    }
}

// --- validate ----------------------------------------------------------------------------------------------------

std::vector<SiteRoutingRule> numberedRules(int count, int first = 0) {
    std::vector<SiteRoutingRule> rules;
    for (int index = first; index < first + count; ++index) {
        rules.push_back(rule(Kind::domain, "site" + std::to_string(index) + ".example.com"));
    }
    return rules;
}

TEST(SiteRoutingPolicyValidate, AcceptsCanonicalRulesUnchanged) {
    const std::vector<SiteRoutingRule> rules = {
        rule(Kind::domain, "example.com"),
        rule(Kind::host, "example.com", false),
        rule(Kind::host, "intranet"),
        rule(Kind::wildcard, "git-*.example.com"),
        rule(Kind::ip, "192.0.2.1"),
        rule(Kind::ip, "2001:db8::/32"),
        rule(Kind::domain, "xn--e1afmkfd.xn--p1ai"),
    };
    EXPECT_EQ(SiteRoutingPolicy::validate(rules), rules);
    EXPECT_EQ(SiteRoutingPolicy::validate(numberedRules(128)).size(), 128u);
}

// The result outlives a temporary argument (a reference to the argument would dangle here; the address sanitizer
// preset shows it).
TEST(SiteRoutingPolicyValidate, TheResultOfATemporaryListStaysValid) {
    const auto& validated = SiteRoutingPolicy::validate(numberedRules(3, 7));
    ASSERT_EQ(validated.size(), 3u);
    EXPECT_EQ(validated.back().value, "site9.example.com");
}

TEST(SiteRoutingPolicyValidate, Refusals) {
    struct Row {
        const char* name;
        std::vector<SiteRoutingRule> rules;
        Code error;
    };
    auto tooMany = numberedRules(129);
    auto tooManyAndBroken = numberedRules(128);
    tooManyAndBroken.push_back(rule(Kind::domain, "Broken"));
    const Row rows[] = {
        {"129 rules", tooMany, Code::limit},
        {"limit before any rule is read", tooManyAndBroken, Code::limit},
        {"same identity, other enabled flag",
         {rule(Kind::domain, "example.com"), rule(Kind::domain, "example.com", false)},
         Code::duplicate},
        {"upper case", {rule(Kind::domain, "Example.com")}, Code::saved},
        {"trailing dot", {rule(Kind::host, "example.com.")}, Code::saved},
        {"host stored with its equals sign", {rule(Kind::host, "=example.com")}, Code::saved},
        {"one-label domain", {rule(Kind::domain, "intranet")}, Code::saved},
        {"host that reads as a domain", {rule(Kind::domain, "https://example.com/")}, Code::saved},
        {"address stored as a host", {rule(Kind::host, "192.0.2.1")}, Code::saved},
        {"long IPv6 form", {rule(Kind::ip, "2001:0db8::1")}, Code::saved},
        {"Unicode name", {rule(Kind::domain, "пример.рф")}, Code::saved},
        {"mask stored as a domain", {rule(Kind::domain, "*.example.com")}, Code::saved},
        {"subnet with host bits", {rule(Kind::ip, "10.20.0.1/16")}, Code::network},
        {"empty value", {rule(Kind::host, "")}, Code::address},
        {"first failure in list order",
         {rule(Kind::host, "a.example.com"), rule(Kind::host, "a.example.com"), rule(Kind::host, "B.example.com")},
         Code::duplicate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::validate(row.rules); }), row.error);
    }
}

// --- stored form -------------------------------------------------------------------------------------------------

TEST(SiteRoutingPolicySaved, EncodesSortedCompactAndDecodesBack) {
    const std::vector<SiteRoutingRule> rules = {rule(Kind::domain, "example.com"),
                                                rule(Kind::ip, "10.20.0.0/16", false)};
    const std::string bytes = SiteRoutingPolicy::encodeForSaving(rules);
    EXPECT_EQ(bytes, R"([{"enabled":true,"kind":"domain","value":"example.com"},)"
                     R"({"enabled":false,"kind":"ip","value":"10.20.0.0/16"}])");
    EXPECT_EQ(SiteRoutingPolicy::decodeSaved(bytes), rules);
    EXPECT_EQ(SiteRoutingPolicy::decodeSaved("[]"), std::vector<SiteRoutingRule>{});

    const auto full = numberedRules(128);
    EXPECT_EQ(SiteRoutingPolicy::decodeSaved(SiteRoutingPolicy::encodeForSaving(full)), full);
}

TEST(SiteRoutingPolicySaved, EncodingValidatesFirst) {
    EXPECT_EQ(
        errorOf([] {
            SiteRoutingPolicy::encodeForSaving({rule(Kind::host, "example.com"), rule(Kind::host, "example.com")});
        }),
        Code::duplicate);
    EXPECT_EQ(errorOf([] { SiteRoutingPolicy::encodeForSaving(numberedRules(129)); }), Code::limit);
}

TEST(SiteRoutingPolicySaved, SizeLimitIsInclusive) {
    const std::string document = R"([{"enabled":true,"kind":"domain","value":"example.com"}])";
    const std::string atLimit = padded(document, SiteRoutingPolicy::maximumSavedBytes, ' ');
    EXPECT_EQ(SiteRoutingPolicy::decodeSaved(atLimit).size(), 1u);
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::decodeSaved(atLimit + " "); }), Code::saved);
}

TEST(SiteRoutingPolicySaved, EveryOtherValueIsSaved) {
    std::string overCount = "[";
    for (int index = 0; index < 129; ++index) {
        overCount += (index ? "," : "") + std::string(R"({"enabled":true,"kind":"host","value":"h)") +
                     std::to_string(index) + R"(.example.com"})";
    }
    overCount += "]";
    const std::pair<const char*, std::string> rows[] = {
        {"empty data", ""},
        {"not JSON", "[{"},
        {"trailing text", R"([] [])"},
        {"object at the top", R"({"kind":"domain","value":"example.com","enabled":true})"},
        {"element not an object", R"([1])"},
        {"enabled as text", R"([{"enabled":"true","kind":"domain","value":"example.com"}])"},
        {"enabled as number", R"([{"enabled":1,"kind":"domain","value":"example.com"}])"},
        {"value as number", R"([{"enabled":true,"kind":"domain","value":7}])"},
        {"unknown kind", R"([{"enabled":true,"kind":"regexp","value":"example.com"}])"},
        {"missing key", R"([{"kind":"domain","value":"example.com"}])"},
        {"extra key", R"([{"enabled":true,"id":"x","kind":"domain","value":"example.com"}])"},
        {"ill-formed UTF-8", "[{\"enabled\":true,\"kind\":\"host\",\"value\":\"\xff\"}]"},
        {"duplicate rules",
         R"([{"enabled":true,"kind":"host","value":"example.com"},{"enabled":false,"kind":"host","value":"example.com"}])"},
        {"repeated key", R"([{"enabled":true,"kind":"host","value":"a.example","value":"b.example"}])"},
        {"nested past the limit", std::string(33, '[') + std::string(33, ']')},
        {"not canonical", R"([{"enabled":true,"kind":"host","value":"Example.com"}])"},
        {"unreadable value", R"([{"enabled":true,"kind":"ip","value":"10.20.0.1/16"}])"},
        {"129 rules", overCount},
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::decodeSaved(bytes); }), Code::saved);
    }
}

// The rules live in the user defaults as data; a value of another kind is damage, not absence.
TEST(SiteRoutingPolicySaved, StoresAndLoadsThroughTheUserDefaults) {
    test::TempDirectory directory;
    const std::vector<SiteRoutingRule> rules = {rule(Kind::wildcard, "*.corp.example"), rule(Kind::ip, "::1", false)};
    {
        JSONFileKeyValueStore defaults(directory.path("settings.json"));
        EXPECT_EQ(SiteRoutingPolicy::loadSaved(defaults), std::vector<SiteRoutingRule>{});
        SiteRoutingPolicy::save(rules, defaults);
    }
    JSONFileKeyValueStore reopened(directory.path("settings.json"));
    EXPECT_EQ(SiteRoutingPolicy::loadSaved(reopened), rules);

    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::save(numberedRules(129), reopened); }), Code::limit);
    EXPECT_EQ(SiteRoutingPolicy::loadSaved(reopened), rules);

    const std::string text = SiteRoutingPolicy::encodeForSaving(rules);
    reopened.set("directSiteRulesV1", text);
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::loadSaved(reopened); }), Code::saved);
    reopened.set("directSiteRulesV1", SettingBytes{'[', '1', ']'});
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::loadSaved(reopened); }), Code::saved);
}

// --- parseList ---------------------------------------------------------------------------------------------------

// The ListError a call throws: {line, reason}.
template <typename Call>
std::optional<std::pair<int, std::string>> listErrorOf(Call call) {
    try {
        call();
    } catch (const SiteRoutingPolicy::ListError& error) {
        EXPECT_EQ(error.reason(), error.what());
        return std::pair(error.line(), error.reason());
    }
    return std::nullopt;
}

std::string description(Code code) {
    return std::string(SiteRoutingError::description(code));
}

TEST(SiteRoutingPolicyParseList, MergesSkipsAndCountsDuplicates) {
    const std::vector<SiteRoutingRule> current = {rule(Kind::domain, "a.example.com", false)};
    const auto result = SiteRoutingPolicy::parseList(
        "a.example.com\nb.example.com\nB.Example.com.\n=a.example.com\n192.0.2.1\n", current, true);
    EXPECT_EQ(result.rules, (std::vector<SiteRoutingRule>{
                                rule(Kind::domain, "a.example.com", false), rule(Kind::domain, "b.example.com"),
                                rule(Kind::host, "a.example.com"), rule(Kind::ip, "192.0.2.1")}));
    EXPECT_EQ(result.skippedDuplicates, 2);
}

TEST(SiteRoutingPolicyParseList, BlankLinesAndCommentsAddNothing) {
    const auto result = SiteRoutingPolicy::parseList(
        "# work sites\n\n \t \n\u3000# indented comment\n\u00a0example.com\t\n#example.org", {}, false);
    EXPECT_EQ(result.rules, (std::vector<SiteRoutingRule>{rule(Kind::host, "example.com")}));
    EXPECT_EQ(result.skippedDuplicates, 0);

    const auto onlyComments = SiteRoutingPolicy::parseList("# nothing\n#", {}, true);
    EXPECT_TRUE(onlyComments.rules.empty());
    EXPECT_EQ(onlyComments.skippedDuplicates, 0);
}

TEST(SiteRoutingPolicyParseList, LineNumbersCountEveryNewlineCharacter) {
    struct Row {
        const char* name;
        std::string text;
        int line;
        Code error;
    };
    const Row rows[] = {
        {"third line", "a.example.com\nb.example.com\n*.example", 3, Code::mask},
        {"CR LF", "a.example.com\r\nbad entry\r\n", 3, Code::address},
        {"lone CR", "a.example.com\rbad entry", 2, Code::address},
        {"vertical tab and form feed", "a.example.com\v\fbad entry", 3, Code::address},
        {"NEL, line and paragraph separators", "a.example.com\u0085b.example.com\u2028\u2029bad entry", 4,
         Code::address},
        {"blank and comment lines count", "\n# c\n\n10.20.0.1/16", 4, Code::network},
        {"first failure wins", "ftp://example.com\n10.0.0.0/0", 1, Code::address},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = listErrorOf([&] { SiteRoutingPolicy::parseList(row.text, {}, true); });
        EXPECT_EQ(error, std::pair(row.line, description(row.error)));
    }
}

TEST(SiteRoutingPolicyParseList, ALineFailureWinsOverTheCountLimit) {
    std::string text;
    for (int index = 0; index < 130; ++index) {
        text += "site" + std::to_string(index) + ".example.com\n";
    }
    text += "bad entry";
    EXPECT_EQ(listErrorOf([&] { SiteRoutingPolicy::parseList(text, {}, true); }),
              std::pair(131, description(Code::address)));
}

TEST(SiteRoutingPolicyParseList, Limits) {
    const std::string atLimit = padded("example.com\n#", SiteRoutingPolicy::maximumListBytes, '#');
    EXPECT_EQ(SiteRoutingPolicy::parseList(atLimit, {}, true).rules.size(), 1u);
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::parseList(atLimit + "#", {}, true); }), Code::limit);

    std::string newRules;
    for (const auto& added : numberedRules(29, 100)) {
        newRules += added.value + "\n";
    }
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::parseList(newRules, numberedRules(100), true); }), Code::limit);
    EXPECT_EQ(SiteRoutingPolicy::parseList(newRules, numberedRules(99), true).rules.size(), 128u);
    // Duplicates do not count towards the limit.
    EXPECT_EQ(SiteRoutingPolicy::parseList(newRules + newRules, numberedRules(99), true).skippedDuplicates, 29);
}

TEST(SiteRoutingPolicyParseList, CurrentRulesAreCheckedFirst) {
    const std::vector<SiteRoutingRule> duplicated = {rule(Kind::host, "example.com"), rule(Kind::host, "example.com")};
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::parseList("bad entry", duplicated, true); }), Code::duplicate);
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::parseList("", {rule(Kind::host, "Example.com")}, true); }), Code::saved);
}

// --- apply -------------------------------------------------------------------------------------------------------

nlohmann::json locationConfiguration() {
    return nlohmann::json::parse(R"({
        "dns": {"servers": ["1.1.1.1"]},
        "inbounds": [{
            "tag": "quenvar-tun", "port": 0, "protocol": "tun",
            "settings": {"name": "", "mtu": 1500},
            "sniffing": {"enabled": true, "destOverride": ["http", "quic"], "routeOnly": true}
        }],
        "outbounds": [
            {"tag": "proxy", "protocol": "vless",
             "settings": {"vnext": [{"address": "198.51.100.7", "port": 443,
                                     "users": [{"id": "6f1c1f0e-0000-4000-8000-000000000001", "encryption": "none"}]}]},
             "streamSettings": {"network": "xhttp", "security": "reality",
                                "realitySettings": {"serverName": "www.example.com", "publicKey": "k", "shortId": "01"}}},
            {"tag": "direct", "protocol": "freedom"},
            {"tag": "block", "protocol": "blackhole"}
        ],
        "routing": {
            "domainStrategy": "AsIs",
            "rules": [
                {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
                {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}
            ]
        }
    })");
}

TEST(SiteRoutingPolicyApply, AddsTheDirectRoutesBeforeTheLocationRules) {
    const std::vector<SiteRoutingRule> rules = {
        rule(Kind::domain, "example.com"),     rule(Kind::ip, "192.0.2.0/24"),
        rule(Kind::host, "git.example.org"),   rule(Kind::domain, "off.example.com", false),
        rule(Kind::wildcard, "*.example.net"), rule(Kind::wildcard, "git-*.corp.example.net"),
        rule(Kind::ip, "2001:db8::1"),
    };
    nlohmann::json expected = locationConfiguration();
    expected["inbounds"][0]["sniffing"]["destOverride"] = {"http", "quic", "tls"};
    expected["outbounds"].push_back({{"tag", "quenvar-user-direct"}, {"protocol", "freedom"}});
    expected["routing"]["rules"].insert(
        expected["routing"]["rules"].begin(),
        {
            {{"type", "field"},
             {"domain",
              {"domain:example.com", "full:git.example.org", R"(regexp:^(?:[^.]+\.)+example\.net$)",
               R"(regexp:^git-[^.]*\.corp\.example\.net$)"}},
             {"outboundTag", "quenvar-user-direct"}},
            {{"type", "field"}, {"ip", {"192.0.2.0/24", "2001:db8::1"}}, {"outboundTag", "quenvar-user-direct"}},
        });
    EXPECT_EQ(SiteRoutingPolicy::apply(rules, locationConfiguration()), expected);
}

TEST(SiteRoutingPolicyApply, WithoutEnabledRulesNothingChanges) {
    nlohmann::json unusual = locationConfiguration();
    unusual["routing"] = "not an object";
    EXPECT_EQ(SiteRoutingPolicy::apply({}, unusual), unusual);
    EXPECT_EQ(SiteRoutingPolicy::apply({rule(Kind::domain, "example.com", false)}, unusual), unusual);
}

TEST(SiteRoutingPolicyApply, AddressRulesLeaveSniffingAlone) {
    nlohmann::json location = locationConfiguration();
    location["inbounds"][0]["sniffing"] = {{"enabled", true}, {"metadataOnly", true}};
    const auto applied = SiteRoutingPolicy::apply({rule(Kind::ip, "10.20.0.0/16")}, location);
    EXPECT_EQ(applied["inbounds"], location["inbounds"]);
    EXPECT_EQ(applied["routing"]["rules"][0],
              nlohmann::json({{"type", "field"}, {"ip", {"10.20.0.0/16"}}, {"outboundTag", "quenvar-user-direct"}}));
    EXPECT_EQ(applied["routing"]["rules"].size(), 3u);
}

TEST(SiteRoutingPolicyApply, SwitchesSniffingOnForEveryInbound) {
    nlohmann::json location = locationConfiguration();
    location["inbounds"] = nlohmann::json::parse(R"([
        {"tag": "a", "protocol": "tun"},
        {"tag": "b", "protocol": "socks", "sniffing": {"enabled": false, "destOverride": ["quic"], "routeOnly": false}},
        {"tag": "c", "protocol": "socks", "sniffing": {"enabled": true, "destOverride": ["tls"], "routeOnly": false}}
    ])");
    const auto applied = SiteRoutingPolicy::apply({rule(Kind::host, "example.com")}, location);
    EXPECT_EQ(applied["inbounds"], nlohmann::json::parse(R"([
        {"tag": "a", "protocol": "tun", "sniffing": {"enabled": true, "destOverride": ["http", "tls"], "routeOnly": true}},
        {"tag": "b", "protocol": "socks", "sniffing": {"enabled": true, "destOverride": ["quic", "http", "tls"], "routeOnly": true}},
        {"tag": "c", "protocol": "socks", "sniffing": {"enabled": true, "destOverride": ["tls", "http"], "routeOnly": false}}
    ])"));
}

TEST(SiteRoutingPolicyApply, MissingRoutingPartsAreCreated) {
    const auto applied = SiteRoutingPolicy::apply({rule(Kind::ip, "192.0.2.1")},
                                                  nlohmann::json::parse(R"({"outbounds": [{"tag": "proxy"}]})"));
    EXPECT_EQ(applied, nlohmann::json::parse(R"({
        "outbounds": [{"tag": "proxy"}, {"tag": "quenvar-user-direct", "protocol": "freedom"}],
        "routing": {"rules": [{"type": "field", "ip": ["192.0.2.1"], "outboundTag": "quenvar-user-direct"}]}
    })"));
}

TEST(SiteRoutingPolicyApply, Refusals) {
    struct Row {
        const char* name;
        const char* pointer;
        nlohmann::json value;
        std::vector<SiteRoutingRule> rules;
        Code error;
    };
    const std::vector<SiteRoutingRule> name = {rule(Kind::domain, "example.com")};
    const std::vector<SiteRoutingRule> address = {rule(Kind::ip, "192.0.2.1")};
    const Row rows[] = {
        {"routing not an object", "/routing", "direct", address, Code::config},
        {"rules not an array", "/routing/rules", nlohmann::json::object(), address, Code::config},
        {"outbounds not an array", "/outbounds", nlohmann::json::object(), address, Code::config},
        {"tag already taken", "/outbounds/2/tag", "quenvar-user-direct", address, Code::config},
        {"inbounds not an array", "/inbounds", "tun", name, Code::config},
        {"inbound not an object", "/inbounds/0", 1, name, Code::config},
        {"sniffing not an object", "/inbounds/0/sniffing", true, name, Code::config},
        {"destOverride not an array", "/inbounds/0/sniffing/destOverride", "http", name, Code::config},
        {"metadata only", "/inbounds/0/sniffing/metadataOnly", true, name, Code::sniffing},
        {"domains excluded", "/inbounds/0/sniffing/domainsExcluded", {"example.org"}, name, Code::sniffing},
        {"domains excluded under a mask rule",
         "/inbounds/0/sniffing/domainsExcluded",
         {"example.org"},
         {rule(Kind::wildcard, "*.example.com")},
         Code::sniffing},
        {"invalid rule list",
         "/dns",
         nlohmann::json::object(),
         {rule(Kind::ip, "192.0.2.1"), rule(Kind::ip, "192.0.2.1")},
         Code::duplicate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nlohmann::json location = locationConfiguration();
        location[nlohmann::json::json_pointer(row.pointer)] = row.value;
        EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::apply(row.rules, location); }), row.error);
    }
    EXPECT_EQ(errorOf([&] { SiteRoutingPolicy::apply(address, nlohmann::json::array()); }), Code::config);

    nlohmann::json notRestricting = locationConfiguration();
    notRestricting["inbounds"][0]["sniffing"]["domainsExcluded"] = nlohmann::json::array();
    notRestricting["inbounds"][0]["sniffing"]["metadataOnly"] = false;
    EXPECT_NO_THROW(SiteRoutingPolicy::apply(name, notRestricting));
}

// The pattern apply writes for a mask, without its "regexp:" prefix.
std::string patternFor(const std::string& mask) {
    const auto applied = SiteRoutingPolicy::apply({rule(Kind::wildcard, mask)}, locationConfiguration());
    const std::string entry = applied["routing"]["rules"][0]["domain"][0].get<std::string>();
    EXPECT_EQ(entry.rfind("regexp:", 0), 0u);
    return entry.substr(7);
}

TEST(SiteRoutingPolicyApply, MaskPatternsMatchAsTheHelpSays) {
    struct Row {
        const char* mask;
        const char* host;
        bool matches;
    };
    const Row rows[] = {
        {"*.example.com", "example.com", false},
        {"*.example.com", "a.example.com", true},
        {"*.example.com", "a.b.example.com", true},
        {"*.example.com", "aexample.com", false},
        {"*.example.com", "a.exampleXcom", false},
        {"*.example.com", "a.example.com.evil.org", false},
        {"*.example.com", "a.example.community", false},
        {"git-*.example.com", "git-work.example.com", true},
        {"git-*.example.com", "git-.example.com", true},
        {"git-*.example.com", "git-a.b.example.com", false},
        {"git-*.example.com", "x.git-work.example.com", false},
        {"git-*.example.com", "work.example.com", false},
        {"a*b.example.com", "a-long-b.example.com", true},
        {"a*b.example.com", "a.b.example.com", false},
        {"*.git-*.example.com", "x.y.git-z.example.com", true},
        {"*.git-*.example.com", "git-z.example.com", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mask) + " / " + row.host);
        // Test-only use of std::regex: the pattern and the hosts are this test's own.
        const std::regex pattern(patternFor(row.mask), std::regex::ECMAScript);
        EXPECT_EQ(std::regex_search(std::string(row.host), pattern), row.matches);
    }
}

} // namespace
} // namespace quenvar

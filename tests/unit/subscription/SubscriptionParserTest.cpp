/*
 * Feeds subscription bodies to SubscriptionParser::locations and checks what comes out: an ordered
 * list of locations, each with an id, a name, a few flags and a JSON configuration, or a
 * ClientFailure with a code. One table of link forms drives the main tests, which compare each
 * configuration with a golden file, hand it to the runtime builder and read it back through the
 * location reader. The later tests use small tables of their own, built around one link known to
 * be read, to pin malformed, oversized, repeated and oddly encoded input. The failure codes set
 * the outcomes apart: a malformed link is skipped and becomes a format failure only when no link
 * is left, while a repeated parameter or an oversized body fails the whole body.
 */
#include "QuenvarCore/subscription/SubscriptionParser.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/config/LocationText.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/subscription/VLESSLink.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using nlohmann::json;

// Both values hold only letters, digits and hyphens, so they go into a link without
// percent-escaping.
constexpr std::string_view uuid = "5b0c8f7e-3f7a-4b9e-9c1d-2a6e4f8b1c3d";
constexpr std::string_view publicKey = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";

// Joins the parts as they stand, with no escaping and no separator. The rest must therefore bring
// its own leading "?", "/" or "#", and the malformed rows below can pass a broken host or port
// through unchanged.
std::string link(std::string_view hostAndPort, std::string_view rest) {
    return "vless://" + std::string(uuid) + "@" + std::string(hostAndPort) + std::string(rest);
}

// One link of each form, with what the location reader must find in its configuration.
struct LinkForm {
    std::string name;
    std::string link;
    // Name of a file in the golden directory, compared as parsed JSON.
    std::string golden;
    std::string locationName;
    // Empty when the name starts with no flag. The globe in the CDN form's name stays in the name
    // but is not reported as a flag.
    std::string flag;
    std::optional<OutboundEndpoint> endpoint; // of a usable outbound; none when the builder refuses the link
    // Left empty for the CDN form as well: its outbound uses TLS, so there is no REALITY server
    // name to find although the endpoint is set.
    std::optional<std::string> realityServerName;
    bool cdn = false;
};

// Builds the table afresh on each call, so a caller that indexes it or takes its size relies on
// the order of the rows being constant. Rows leave out the last field unless the link is the CDN
// profile. The two forms without an endpoint, flow and plain tcp, must still parse; it is the
// runtime builder that turns them down.
std::vector<LinkForm> linkForms() {
    return {
        {"REALITY over xhttp",
         link("203.0.113.10:443",
              "?encryption=none&type=xhttp&security=reality&sni=www.microsoft.com&pbk=" + std::string(publicKey) +
                  "&sid=6ba85179e30d4fc2&fp=chrome&spx=%2F&path=%2Fapi%2Fv2%2Fstream&host="
                  "front.example.com&mode=auto&headerType=none"
                  "#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt"),
         "reality_xhttp.json", "🇩🇪 Frankfurt", "🇩🇪", OutboundEndpoint{"203.0.113.10", 443}, "www.microsoft.com"},
        {"REALITY over splithttp with extra",
         link("nl1.example.net:2053/",
              "?type=splithttp&security=reality&sni=www.apple.com&pbk=" + std::string(publicKey) +
                  "&sid=ab&fp=firefox&path=%2Fsplit&mode=stream-up&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%2C"
                  "%22xmux%22%3A%7B%22maxConcurrency%22%3A%2216-32%22%2C%22cMaxReuseTimes%22%3A64%7D%7D"
                  "#Amsterdam"),
         "reality_splithttp_extra.json", "Amsterdam", "", OutboundEndpoint{"nl1.example.net", 2053}, "www.apple.com"},
        {"CDN profile",
         link("edge.quenvar.net:443", "?encryption=none&type=xhttp&security=tls&sni=edge.quenvar.net&fp=chrome"
                                      "&alpn=h2%2Chttp%2F1.1&host=edge.quenvar.net&path=%2Fquenvar-edge&mode=packet-up"
                                      "#%F0%9F%8C%90%20CDN"),
         "cdn_profile.json", "🌐 CDN", "", OutboundEndpoint{"edge.quenvar.net", 443}, std::nullopt, true},
        {"IPv6 host",
         link("[2001:db8::10]:8443", "/?type=xhttp&security=reality&sni=www.samsung.com&pbk=" + std::string(publicKey) +
                                         "&sid=01&fp=safari#IPv6"),
         "ipv6_host.json", "IPv6", "", OutboundEndpoint{"2001:db8::10", 8443}, "www.samsung.com"},
        {"flow",
         link("203.0.113.11:443", "?type=tcp&security=reality&flow=xtls-rprx-vision&sni=www.microsoft.com&pbk=" +
                                      std::string(publicKey) + "&sid=6ba85179e30d4fc2&fp=chrome#Vision"),
         "flow.json", "Vision", "", std::nullopt, std::nullopt},
        {"tcp as given",
         link("203.0.113.12:80", "?type=tcp&security=none&headerType=http&path=%2Fignored&host=ignored.example"
                                 "#Plain%20TCP"),
         "tcp_as_given.json", "Plain TCP", "", std::nullopt, std::nullopt},
        {"name with emoji and Cyrillic",
         link("203.0.113.13:443",
              "?type=xhttp&security=reality&sni=www.microsoft.com&pbk=" + std::string(publicKey) +
                  "&sid=6ba85179e30d4fc2#%F0%9F%87%B7%F0%9F%87%BA%20%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0%20%F0%9F%9A%80"
                  "%20%D0%91%D1%8B%D1%81%D1%82%D1%80%D1%8B%D0%B9"),
         "emoji_cyrillic_name.json", "🇷🇺 Москва 🚀 Быстрый", "🇷🇺", OutboundEndpoint{"203.0.113.13", 443},
         "www.microsoft.com"},
    };
}

// A missing file is reported with its path and then read as an empty string. The caller's
// json::parse throws on that, so the test cannot pass by comparing nothing. EXPECT is used because
// ASSERT cannot return from a function that has a result.
std::string readGolden(const std::string& name) {
    const auto path = std::filesystem::path(QUENVAR_TEST_SOURCE_DIR) / "unit" / "subscription" / "golden" / name;
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// An empty result means the body was read. Only ClientFailure is turned into a value; another
// exception type leaves the helper and fails the calling test.
std::optional<ClientFailureCode> failureOf(std::string_view body) {
    try {
        SubscriptionParser::locations(body);
        return std::nullopt;
    } catch (const ClientFailure& failure) {
        return failure.code();
    }
}

// The locations' names, or the failure's raw value.
std::vector<std::string> namesOf(std::string_view body) {
    std::vector<std::string> names;
    // The parser returns its whole list before the loop starts, so a failure leaves exactly one
    // entry, the failure text, and not a partial list followed by it. A failed comparison then
    // shows the code.
    try {
        for (const Location& location : SubscriptionParser::locations(body)) {
            names.push_back(location.name);
        }
    } catch (const ClientFailure& failure) {
        names.push_back("failure " + std::string(rawValue(failure.code())));
    }
    return names;
}

// Lets a ClientFailure through, so callers use it for bodies they expect to be read. They take the
// first entry with at(0), which throws on an empty list where an index would be undefined.
std::vector<std::string> configurations(std::string_view body) {
    std::vector<std::string> result;
    for (const Location& location : SubscriptionParser::locations(body)) {
        result.push_back(location.configuration);
    }
    return result;
}

// Returns a reference into the argument. Passing a temporary is fine while the result is used
// within the same full expression, as in the calls to matchesProfile, but the reference must not
// be stored from one.
const json& proxyOutbound(const json& configuration) {
    return configuration.at("outbounds").at(0);
}

TEST(SubscriptionParser, EachLinkFormGivesItsGoldenConfiguration) {
    for (const LinkForm& form : linkForms()) {
        SCOPED_TRACE(form.name);
        const auto locations = SubscriptionParser::locations(form.link);
        // Stops here on any other count, since the checks below index the first location.
        ASSERT_EQ(locations.size(), 1u);
        const std::string& bytes = locations[0].configuration;
        // Compares parsed values, so the golden files may be indented and ordered freely. The
        // exact bytes are pinned by the next check.
        EXPECT_EQ(json::parse(bytes), json::parse(readGolden(form.golden)));
        // Compact with sorted keys, as a JSON writer gives it, and within the strict pre-scan.
        EXPECT_EQ(bytes, json::parse(bytes).dump());
        EXPECT_NO_THROW(validateJSONStructure(bytes));
        EXPECT_EQ(locations[0].id, "0");
        EXPECT_EQ(locations[0].name, form.locationName);
        EXPECT_EQ(locations[0].flag, form.flag);
        EXPECT_FALSE(locations[0].automatic);
        EXPECT_FALSE(locations[0].mobile);
        // The policy is asked twice, once with the whole document's text and once with its first
        // outbound, and both answers must agree with the table.
        EXPECT_EQ(CDNTransportPolicy::isCDNConfiguration(bytes), form.cdn);
        EXPECT_EQ(CDNTransportPolicy::matchesProfile(proxyOutbound(json::parse(bytes))), form.cdn);
    }
}

// One body is written out in plain text and in six base64 shapes, and each shape must give the
// same locations as the plain text.
TEST(SubscriptionParser, PlainAndBase64BodiesGiveEqualLocations) {
    // The first line's bytes, at the start of a group of three, encode to "+" and "/" (or "-" and "_").
    std::string plain = std::string(3, '?') + ">>>\r\n# exported subscription\r\n\r\n";
    for (const LinkForm& form : linkForms()) {
        // Spaces around the link, CRLF and blank lines must all be passed over, and the vmess line
        // after each link must be skipped without using up an id.
        plain += "  " + form.link + " \r\n";
        plain += "vmess://eyJhZGQiOiIyMDMuMC4xMTMuOSJ9\n\n";
    }
    // The last line has no line break. The filler added below only lengthens this line's name, and
    // as the scheme is not read, the expected locations do not change.
    plain += "trojan://secret@203.0.113.9:443#other";
    // One byte past whole groups of three, so that the padded forms end in "==".
    while (plain.size() % 3 != 1) {
        plain += "x";
    }

    // A separate encoder for the test, so that the parser's decoder is not checked against itself.
    // A line length of 0 means no wrapping.
    auto encode = [](const std::string& text, bool urlSafe, bool padded, std::size_t lineLength) {
        const std::string alphabet =
            std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") + (urlSafe ? "-_" : "+/");
        std::string encoded;
        unsigned group = 0;
        int bits = 0;
        for (unsigned char byte : text) {
            // The group is not cleared between bytes. Old bits move up and out of the unsigned
            // value, and the 0x3F mask picks the six wanted ones. For "M", 0x4D, the first digit
            // is 010011, or 19, which is "T", and two bits wait for the next byte.
            group = (group << 8) | byte;
            bits += 8;
            while (bits >= 6) {
                bits -= 6;
                encoded.push_back(alphabet[(group >> bits) & 0x3F]);
            }
        }
        // Two or four bits are left when the text is not a multiple of three bytes. They are moved
        // to the top of a last digit and filled with zeros: a lone "x", 0x78, gives 30 and 0, so
        // "eA".
        if (bits > 0) {
            encoded.push_back(alphabet[(group << (6 - bits)) & 0x3F]);
        }
        // Padding fills the last group up to four symbols: "eA" becomes "eA==".
        while (padded && encoded.size() % 4 != 0) {
            encoded.push_back('=');
        }
        if (lineLength == 0) {
            return encoded;
        }
        std::string wrapped;
        // The last piece may be shorter, as substr stops at the end of the text. Every line, the
        // last one included, ends in CRLF.
        for (std::size_t offset = 0; offset < encoded.size(); offset += lineLength) {
            wrapped += encoded.substr(offset, lineLength) + "\r\n";
        }
        return wrapped;
    };

    const std::string standard = encode(plain, false, true, 0);
    // The body must exercise both alphabets and the padding.
    for (char symbol : std::string("+/")) {
        ASSERT_NE(standard.find(symbol), std::string::npos) << symbol;
    }
    for (char symbol : std::string("-_")) {
        ASSERT_NE(encode(plain, true, true, 0).find(symbol), std::string::npos) << symbol;
    }
    // Two padding symbols follow from the body's length of one byte past a multiple of three. With
    // no padding, the padded and unpadded rows would test the same thing.
    ASSERT_EQ(standard.substr(standard.size() - 2), "==");

    const auto expected = SubscriptionParser::locations(plain);
    // Each form must appear exactly once, which also makes the indexing below valid for both
    // lists.
    ASSERT_EQ(expected.size(), linkForms().size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        // A link in a longer body gives the same configuration as it does alone, and ids count the
        // accepted links, not the lines: the second link has id "1" although a vmess line and a
        // blank one come before it.
        EXPECT_EQ(expected[index].configuration, configurations(linkForms()[index].link).at(0));
        EXPECT_EQ(expected[index].id, std::to_string(index));
    }

    // The wrapped rows put line breaks between digits, and the last one adds blanks before the
    // first digit and leaves the padding out, so several allowances have to work together.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"standard, padded", standard},
        {"URL-safe, padded", encode(plain, true, true, 0)},
        {"standard, unpadded", encode(plain, false, false, 0)},
        {"URL-safe, unpadded", encode(plain, true, false, 0)},
        {"standard, 76-column lines", encode(plain, false, true, 76)},
        {"URL-safe, unpadded, 64-column lines", "\n  " + encode(plain, true, false, 64) + "\n"},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        // Compares whole locations and not just the configurations, so names, flags and ids must
        // survive the encoding too.
        EXPECT_EQ(SubscriptionParser::locations(body), expected);
    }
    // One digit of the other alphabet makes the body no base64 at all, and as plain text it holds no link.
    for (const auto& [from, to] : {std::pair{'+', '-'}, std::pair{'/', '_'}}) {
        std::string mixed = standard;
        // Only the first such symbol changes, and find cannot fail because both were asserted
        // above. Swapping "+" for "-" leaves the "/" in place, so digits of both alphabets stand
        // in one body.
        mixed[mixed.find(from)] = to;
        EXPECT_EQ(failureOf(mixed), ClientFailureCode::format);
    }
}

// Parsing and building are separate steps: all forms parse, but only those with an endpoint can be
// built. The rest must be refused under every backend.
TEST(SubscriptionParser, RealityAndCDNConfigurationsBuildForEveryBackend) {
    for (const LinkForm& form : linkForms()) {
        SCOPED_TRACE(form.name);
        const std::string configuration = configurations(form.link).at(0);
        for (ConnectionBackend mode : allConnectionBackends) {
            SCOPED_TRACE(std::string(rawValue(mode)));
            const HelperBackendSettings backend{mode, AppRoutingMode::all, {}};
            if (!form.endpoint) {
                try {
                    makeRuntimeConfiguration(configuration, backend, {});
                    // Reached only when the builder accepts a configuration it should refuse;
                    // without this line such a case would pass silently.
                    ADD_FAILURE() << "built";
                } catch (const ClientError& error) {
                    // The Russian text says that a VLESS + XHTTP + REALITY configuration is
                    // required. It is compared exactly, so rewording the message means changing it
                    // here and in the CDN profile test.
                    EXPECT_STREQ(error.what(), "Требуется VLESS + XHTTP + REALITY конфигурация.");
                }
                continue;
            }
            std::string built;
            // ASSERT and not EXPECT, because after a throw the string would still be empty and the
            // validation below would report a second, misleading failure.
            ASSERT_NO_THROW(built = makeRuntimeConfiguration(configuration, backend, {}));
            EXPECT_NO_THROW(validateHelperConfiguration(built));
        }
    }
}

// The REALITY server name as route matching reads it: the first vless outbound tagged "proxy".
std::optional<std::string> realityServerName(const json& configuration) {
    for (const json& outbound : configuration.at("outbounds")) {
        if (outbound.value("tag", "") == "proxy" && outbound.value("protocol", "") == "vless") {
            // The first matching outbound decides. If it has no server name, or one that is not a
            // string, the result is empty and later outbounds are not looked at.
            const json* name = findPath(outbound, {"streamSettings", "realitySettings", "serverName"});
            if (name != nullptr && name->is_string()) {
                return name->get<std::string>();
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Checks that the reader's own functions find in a generated configuration what the link said,
// without using the fields the parser already filled in.
TEST(SubscriptionParser, TheLocationReaderFindsNameEndpointAndServerName) {
    for (const LinkForm& form : linkForms()) {
        SCOPED_TRACE(form.name);
        const json configuration = json::parse(configurations(form.link).at(0));
        // Points into the configuration above, so it is valid only within this pass of the loop.
        // It stays null when no outbound is usable, which is what the forms without an endpoint
        // must give.
        const json* usable = nullptr;
        for (const json& outbound : configuration.at("outbounds")) {
            // The CDN form has an endpoint in the table, so this check must accept its TLS
            // outbound too, in spite of the function's name.
            if (isRealityXHTTPStream(outbound)) {
                usable = &outbound;
                break;
            }
        }
        if (!form.endpoint) {
            EXPECT_EQ(usable, nullptr);
            continue;
        }
        ASSERT_NE(usable, nullptr);
        // The fallback means "Server 1". Every form has a name, so seeing the fallback here would
        // mean that the name was lost on the way into the configuration.
        EXPECT_EQ(profileDisplayName(configuration, *usable, "Сервер 1"), form.locationName);
        EXPECT_EQ(outboundEndpoint(*usable), form.endpoint);
        EXPECT_EQ(realityServerName(configuration), form.realityServerName);
        EXPECT_EQ(RuntimeConfiguration::primaryProxyTag(configuration), "proxy");
    }
}

// The link ends in a bare "#", so its name is present but empty. That must be treated as no name,
// not as a malformed link.
TEST(SubscriptionParser, ALinkWithoutANameFallsBackToTheReadersName) {
    const auto locations = SubscriptionParser::locations(link(
        "203.0.113.10:443", "?type=xhttp&security=reality&sni=www.microsoft.com&pbk=" + std::string(publicKey) + "#"));
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].name, "");
    const json configuration = json::parse(locations[0].configuration);
    // An empty "remarks" is left out and not written as "", and the reader then takes the fallback
    // passed by its caller.
    EXPECT_FALSE(configuration.contains("remarks"));
    EXPECT_EQ(profileDisplayName(configuration, proxyOutbound(configuration), "Сервер 1"), "Сервер 1");
}

// A parameter left out counts as the profile's own value, but one given with another value takes
// the link out of the profile. So bare transport and security match, while alpn=h2 alone, or even
// an empty extra object, does not.
TEST(SubscriptionParser, TheCDNProfileShapeOnlyForALinkThatIsTheProfile) {
    struct Row {
        std::string name;
        std::string link;
        bool profile;
    };
    const std::string cdn = "edge.quenvar.net:443";
    const std::vector<Row> rows = {
        {"every parameter as the profile has it",
         link(cdn, "?type=xhttp&security=tls&sni=edge.quenvar.net&fp=chrome&alpn=h2,http/1.1&host=edge.quenvar.net"
                   "&path=/quenvar-edge&mode=packet-up&encryption=none"),
         true},
        {"only the transport and security", link(cdn, "?type=xhttp&security=tls"), true},
        {"letter case of host, type and security", link("EDGE.Quenvar.NET:443", "?type=XHTTP&security=TLS"), true},
        {"another path", link(cdn, "?type=xhttp&security=tls&path=/other"), false},
        {"another port", link("edge.quenvar.net:8443", "?type=xhttp&security=tls"), false},
        {"another server name", link(cdn, "?type=xhttp&security=tls&sni=www.example.com"), false},
        {"another fingerprint", link(cdn, "?type=xhttp&security=tls&fp=firefox"), false},
        {"another upload mode", link(cdn, "?type=xhttp&security=tls&mode=stream-one"), false},
        {"one ALPN protocol", link(cdn, "?type=xhttp&security=tls&alpn=h2"), false},
        {"a flow", link(cdn, "?type=xhttp&security=tls&flow=xtls-rprx-vision"), false},
        {"an extra object", link(cdn, "?type=xhttp&security=tls&extra=%7B%7D"), false},
        {"another host over TLS", link("www.example.com:443", "?type=xhttp&security=tls"), false},
        {"splithttp", link(cdn, "?type=splithttp&security=tls"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string configuration = configurations(row.link).at(0);
        EXPECT_EQ(CDNTransportPolicy::matchesProfile(proxyOutbound(json::parse(configuration))), row.profile);
        if (row.profile) {
            // Default backend settings are enough here; the test before last goes through each
            // backend.
            EXPECT_NO_THROW(makeRuntimeConfiguration(configuration, {}, {}));
            continue;
        }
        // Written as given: a TLS vless outbound that is not the profile is refused by the builder.
        try {
            // The link itself was read without a failure above, so a refusal can only come from
            // the builder.
            makeRuntimeConfiguration(configuration, {}, {});
            ADD_FAILURE() << "built";
        } catch (const ClientFailure& failure) {
            // Two kinds of refusal are accepted, a ClientFailure with the format code or a
            // ClientError with the exact text, because the rows differ from the profile in
            // different ways.
            EXPECT_EQ(failure.code(), ClientFailureCode::format);
        } catch (const ClientError& error) {
            EXPECT_STREQ(error.what(), "Требуется VLESS + XHTTP + REALITY конфигурация.");
        }
    }
}

// Nests `levels` objects: {"a":{"a":...{}}}.
std::string nestedObjects(std::size_t levels) {
    // The result is already percent-escaped, ready to follow "extra=". One level gives {} and two
    // give {"a":{}}: the loops run one time fewer than the count, since the innermost object is
    // added between them.
    std::string text;
    for (std::size_t level = 1; level < levels; ++level) {
        text += "%7B%22a%22%3A";
    }
    text += "%7B%7D";
    for (std::size_t level = 1; level < levels; ++level) {
        text += "%7D";
    }
    return text;
}

// Has a query but no "#", so a test can append "&name=value" to add a parameter or "#name" to name
// the location. Text added after a name would become part of that name.
const std::string goodLink =
    link("203.0.113.20:443", "?type=xhttp&security=reality&sni=www.microsoft.com&pbk=" + std::string(publicKey));

// Each bad line is tried twice: alone, where nothing is left and the body fails, and before a good
// link, where only the bad line is lost.
TEST(SubscriptionParser, MalformedLinksAreSkippedAndALoneOneIsAFormatFailure) {
    const std::string reality = "?type=xhttp&security=reality&sni=www.microsoft.com&pbk=" + std::string(publicKey);
    // Two rows depend on how C++ reads literals. The address with a NUL gives its length, 20,
    // since the string would otherwise end at the NUL and lose the bracket and port. The raw
    // override is split in two literals because "\xAE" directly followed by "b" would be read as
    // one longer hex escape. The row with a key twice uses "a" and "A", so keys of extra that
    // differ only in letter case count as the same key.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"no user id", "vless://203.0.113.10:443" + reality},
        {"user id not a UUID", "vless://not-a-uuid@203.0.113.10:443" + reality},
        {"user id one digit short", "vless://5b0c8f7e-3f7a-4b9e-9c1d-2a6e4f8b1c3@203.0.113.10:443" + reality},
        {"no port", link("203.0.113.10", reality)},
        {"empty port", link("203.0.113.10:", reality)},
        {"port 0", link("203.0.113.10:0", reality)},
        {"port 65536", link("203.0.113.10:65536", reality)},
        {"port with a letter", link("203.0.113.10:44x", reality)},
        {"IPv6 without brackets", link("2001:db8::1:443", reality)},
        {"IPv6 bracket not closed", link("[2001:db8::1:443", reality)},
        {"not an address in brackets", link("[edge.example]:443", reality)},
        {"IPv6 zone", link("[fe80::1%25eth0]:443", reality)},
        {"IPv6 address cut by NUL", link(std::string("[2001:db8::10\0\xff]:443", 20), reality)},
        {"space in the host", link("exa mple.com:443", reality)},
        {"empty label", link("a..example.com:443", reality)},
        {"percent in the host", link("host%2Eexample.com:443", reality)},
        {"empty host", link(":443", reality)},
        {"a path", link("203.0.113.10:443/path", reality)},
        {"name with a cut escape", link("203.0.113.10:443", reality + "#100%")},
        {"name with a bad escape", link("203.0.113.10:443", reality + "#%zz")},
        {"name not UTF-8", link("203.0.113.10:443", reality + "#%E0%A4")},
        {"name with a line break", link("203.0.113.10:443", reality + "#one%0Atwo")},
        {"name with DEL", link("203.0.113.10:443", reality + "#one%7F")},
        {"name with a C1 control", link("203.0.113.10:443", reality + "#one%C2%85")},
        {"raw tab in the name", link("203.0.113.10:443", reality + "#one\ttwo")},
        {"parameter with a bad escape", link("203.0.113.10:443", reality + "&sni=%G1")},
        {"parameter with NUL", link("203.0.113.10:443", reality + "&path=%2F%00")},
        {"extra not JSON", link("203.0.113.10:443", reality + "&extra=%7Bnot")},
        {"extra an array", link("203.0.113.10:443", reality + "&extra=%5B%5D")},
        {"extra with a key twice", link("203.0.113.10:443", reality + "&extra=%7B%22a%22%3A1%2C%22A%22%3A2%7D")},
        {"extra nested past the document's limit", link("203.0.113.10:443", reality + "&extra=" + nestedObjects(28))},
        // The core cannot start a REALITY outbound without its server's key and name.
        {"REALITY without a public key", link("203.0.113.10:443", "?type=xhttp&security=reality&sni=a.example")},
        {"REALITY with an empty public key",
         link("203.0.113.10:443", "?type=xhttp&security=reality&sni=a.example&pbk=")},
        {"REALITY without a server name", link("203.0.113.10:443", "?type=xhttp&security=reality&pbk=k")},
        {"REALITY with neither", link("203.0.113.1:443", "?type=xhttp&security=reality#X")},
        {"REALITY in capitals without a server name", link("203.0.113.10:443", "?type=tcp&security=REALITY&pbk=k")},
        // Shown or written, these reorder the text around them or break its line.
        {"name with a right-to-left override", link("203.0.113.10:443", reality + "#%E2%80%AEgnp.exe")},
        {"name with a left-to-right embedding", link("203.0.113.10:443", reality + "#a%E2%80%AAb")},
        {"name with a pop directional formatting", link("203.0.113.10:443", reality + "#a%E2%80%ACb")},
        {"name with a first strong isolate", link("203.0.113.10:443", reality + "#a%E2%81%A8b")},
        {"name with a pop directional isolate", link("203.0.113.10:443", reality + "#a%E2%81%A9b")},
        {"name with a line separator", link("203.0.113.10:443", reality + "#a%E2%80%A8b")},
        {"name with a paragraph separator", link("203.0.113.10:443", reality + "#a%E2%80%A9b")},
        {"raw override in the name", link("203.0.113.10:443", reality + "#a\xE2\x80\xAE"
                                                                        "b")},
        {"parameter with an isolate", link("203.0.113.10:443", reality + "&path=%2F%E2%81%A6")},
    };
    for (const auto& [name, line] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(line), ClientFailureCode::format);
        const auto locations = SubscriptionParser::locations(line + "\n" + goodLink);
        EXPECT_EQ(locations.size(), 1u);
        // The good link gets id "0", so a skipped line uses up no number. at(0) also throws on an
        // empty list, before back() below would be undefined.
        EXPECT_EQ(locations.at(0).id, "0");
        EXPECT_EQ(locations.back().configuration, configurations(goodLink).at(0));
    }
    // The deepest extra object the document's nesting limit admits.
    const auto deepest = configurations(link("203.0.113.10:443", reality + "&extra=" + nestedObjects(27))).at(0);
    // 27 levels are read and the row above with 28 is refused, which fixes the boundary from both
    // sides.
    EXPECT_NO_THROW(validateJSONStructure(deepest));
}

// A text field of a link longer than its bound makes the link malformed; a field of exactly the bound is read.
TEST(SubscriptionParser, EachTextOfALinkHasAByteBound) {
    const std::string reality = "?type=xhttp&security=reality&sni=www.microsoft.com&pbk=" + std::string(publicKey);
    // A JSON object of exactly `bytes` bytes.
    const auto extraOf = [](std::size_t bytes) {
        // The shell is 20 bytes, so an extra of 65536 bytes holds 65516 digits. Asking for fewer
        // than 20 bytes would wrap the unsigned subtraction round to a huge length.
        const std::string shell = "{\"xPaddingBytes\":\"\"}";
        return "{\"xPaddingBytes\":\"" + std::string(bytes - shell.size(), '1') + "\"}";
    };
    struct Row {
        std::string name;
        std::string link;
        bool read;
    };
    // The bounds count bytes after the escapes are decoded: 512 letters written as "%D0%96" take
    // 3072 bytes in the link but 1024 in the name, and are read. In the same way "%2F" with 8191
    // letters makes a path of exactly 8192 bytes. The very long name has 9,000,000 bytes, which
    // keeps the body under its own limit, so the refusal is a format failure and not one of size.
    const std::vector<Row> rows = {
        {"name of 1 KiB", link("203.0.113.10:443", reality + "#" + std::string(1024, 'n')), true},
        {"name one byte past 1 KiB", link("203.0.113.10:443", reality + "#" + std::string(1025, 'n')), false},
        {"name of 512 two-byte letters, escaped",
         link(
             "203.0.113.10:443", reality + "#" +
                                     [] {
                                         std::string name;
                                         for (int letter = 0; letter < 512; ++letter) {
                                             // Six bytes in the link, two once decoded.
                                             name += "%D0%96";
                                         }
                                         return name;
                                     }()),
         true},
        {"name of ten megabytes", link("203.0.113.10:443", reality + "#" + std::string(9'000'000, 'n')), false},
        {"path of 8 KiB", link("203.0.113.10:443", reality + "&path=%2F" + std::string(8191, 'p')), true},
        {"path one byte past 8 KiB", link("203.0.113.10:443", reality + "&path=%2F" + std::string(8192, 'p')), false},
        {"server name of 8 KiB",
         link("203.0.113.10:443", "?type=xhttp&security=reality&pbk=k&sni=" + std::string(8192, 's')), true},
        {"server name one byte past 8 KiB",
         link("203.0.113.10:443", "?type=xhttp&security=reality&pbk=k&sni=" + std::string(8193, 's')), false},
        {"public key one byte past 8 KiB",
         link("203.0.113.10:443", "?type=xhttp&security=reality&sni=a.example&pbk=" + std::string(8193, 'k')), false},
        {"host header one byte past 8 KiB", link("203.0.113.10:443", reality + "&host=" + std::string(8193, 'h')),
         false},
        {"flow one byte past 8 KiB", link("203.0.113.10:443", reality + "&flow=" + std::string(8193, 'f')), false},
        {"extra of 64 KiB", link("203.0.113.10:443", reality + "&extra=" + extraOf(65536)), true},
        {"extra one byte past 64 KiB", link("203.0.113.10:443", reality + "&extra=" + extraOf(65537)), false},
        // A parameter this client does not read is not one of its texts.
        {"unknown parameter past 8 KiB", link("203.0.113.10:443", reality + "&headerType=" + std::string(20'000, 'x')),
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.read) {
            EXPECT_EQ(failureOf(row.link), ClientFailureCode::format);
            // An overlong link is dropped like any other malformed one and does not take its
            // neighbour with it.
            EXPECT_EQ(SubscriptionParser::locations(row.link + "\n" + goodLink).size(), 1u);
            continue;
        }
        EXPECT_EQ(failureOf(row.link), std::nullopt);
        // Texts at their full bound must still fit the limits of the strict pre-scan, or a link
        // that was read could not be used later.
        EXPECT_NO_THROW(validateJSONStructure(configurations(row.link).at(0)));
    }
}

// A pair without a name carries nothing this client could read: it is ignored, not counted as a repeated name.
TEST(SubscriptionParser, PairsWithoutANameAreIgnored) {
    // The last row repeats the good link's address and parameters with nameless pairs around them,
    // so its configuration can be compared with the good link's.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"two empty names", goodLink + "&pbk2=k&=a&=b"},
        {"a lone equals sign", goodLink + "&=&="},
        {"before the first parameter", link("203.0.113.20:443", "?=a&type=xhttp&security=reality&sni=www.microsoft.com"
                                                                "&pbk=" +
                                                                    std::string(publicKey) + "&=b")},
    };
    for (const auto& [name, line] : rows) {
        SCOPED_TRACE(name);
        const auto failure = failureOf(line);
        EXPECT_EQ(failure, std::nullopt);
        // configurations would throw on a failed row and end the test. With this check the failure
        // is recorded and the remaining rows still run.
        if (!failure) {
            EXPECT_EQ(configurations(line), configurations(goodLink));
        }
    }
    // Escapes are still checked in a pair that is ignored.
    EXPECT_EQ(failureOf(goodLink + "&=%zz"), ClientFailureCode::format);
}

// Quotes and backslashes anywhere in a text, next to multi-byte letters, are escaped in the document.
TEST(SubscriptionParser, TextsAreEscapedWhereverTheQuotesFall) {
    for (const std::string_view special : {"\"", "\\"}) {
        // Moves the special character through offsets 0 to 19 of the name, with the two-byte
        // letter right behind it. The total stays at 22 bytes, since the letters taken from the
        // end are added at the front.
        for (std::size_t at = 0; at < 20; ++at) {
            std::string name = std::string(at, 'n') + std::string(special) + "\u0416" + std::string(19 - at, 'n');
            SCOPED_TRACE(name);
            std::string escaped;
            // Unsigned, so that bytes above 0x7F give an index from 0 to 15; a negative char would
            // index before the table. 0xD0 becomes "%D0".
            for (unsigned char byte : name) {
                static constexpr char hex[] = "0123456789ABCDEF";
                escaped += std::string("%") + hex[byte >> 4] + hex[byte & 0xF];
            }
            // Each byte takes three characters when escaped, so the path gets the first at + 1
            // bytes and ends in the special character, before the two-byte letter can be cut. With
            // at = 2 and a quote, it takes "%6E%6E%22" and the path reads /nn".
            const auto locations =
                SubscriptionParser::locations(goodLink + "&path=%2F" + escaped.substr(0, 3 * (at + 1)) + "#" + escaped);
            ASSERT_EQ(locations.size(), 1u);
            const json configuration = json::parse(locations[0].configuration);
            EXPECT_EQ(configuration.at("remarks"), name);
            EXPECT_EQ(proxyOutbound(configuration).at("streamSettings").at("xhttpSettings").at("path"),
                      "/" + name.substr(0, at + 1));
            // The same text must also be escaped the way the JSON library writes it, not merely in
            // a form that parses back.
            EXPECT_EQ(locations[0].configuration, configuration.dump());
        }
    }
}

// Line breaks of every convention, and a byte-order mark before the text or inside the base64.
TEST(SubscriptionParser, LineBreaksAndAByteOrderMark) {
    // The three links are named A, B and C, so the list of names shows at once which lines were
    // found and in what order.
    const std::string first = goodLink + "#A";
    const std::string second =
        link("203.0.113.21:443", "?type=xhttp&security=reality&sni=www.apple.com&pbk=" + std::string(publicKey) + "#B");
    const std::string third = link(
        "[2001:db8::21]:443", "?type=xhttp&security=reality&sni=www.apple.com&pbk=" + std::string(publicKey) + "#C");
    const std::string bom = "\xEF\xBB\xBF";
    // Always padded and in the standard alphabet, as the variants are covered by the earlier
    // base64 test.
    const auto base64 = [](const std::string& text) {
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string encoded;
        for (std::size_t index = 0; index < text.size(); index += 3) {
            // Three bytes fill 24 bits from the top. Missing ones stay zero, which supplies the
            // zero filling of the last digit.
            unsigned group = static_cast<unsigned char>(text[index]) << 16;
            if (index + 1 < text.size()) {
                group |= static_cast<unsigned char>(text[index + 1]) << 8;
            }
            if (index + 2 < text.size()) {
                group |= static_cast<unsigned char>(text[index + 2]);
            }
            for (std::size_t digit = 0; digit < 4; ++digit) {
                // With one byte left, only digits 0 and 1 pass the comparison and the others
                // become "=": "A" gives "QQ==". With two bytes left, digit 2 passes as well.
                encoded += index + digit <= text.size() ? alphabet[(group >> (18 - 6 * digit)) & 0x3F] : '=';
            }
        }
        return encoded;
    };
    // The mark is tried on both sides of the encoding, inside the encoded text and in front of the
    // digits, so it has to be skipped both before and after decoding.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"LF", first + "\n" + second + "\n" + third + "\n"},
        {"CRLF", first + "\r\n" + second + "\r\n" + third},
        {"CR only", first + "\r" + second + "\r" + third + "\r"},
        {"all three mixed", first + "\r" + second + "\r\n" + third + "\n"},
        {"CR only, blank lines between", "\r\r" + first + "\r\r\r" + second + "\r \r" + third},
        {"byte-order mark, LF", bom + first + "\n" + second + "\n" + third + "\n"},
        {"byte-order mark, CR only", bom + first + "\r" + second + "\r" + third},
        {"byte-order mark inside base64", base64(bom + first + "\n" + second + "\n" + third + "\n")},
        {"byte-order mark before base64", bom + base64(first + "\r\n" + second + "\r\n" + third)},
        {"base64 of CR-only lines", base64(first + "\r" + second + "\r" + third)},
    };
    for (const auto& [name, body] : rows) {
        SCOPED_TRACE(name);
        // The extra parentheses are needed: the macro would otherwise take the commas between the
        // braces as separators of its own arguments.
        EXPECT_EQ(namesOf(body), (std::vector<std::string>{"A", "B", "C"}));
    }
    // Only one mark at the very start is skipped; a second one is a byte of the line.
    EXPECT_EQ(namesOf(bom + bom + first + "\n" + second), std::vector<std::string>{"B"});
}

// What the location record says of a location: its secondary text comes from the configuration (a link's has
// none), the automatic selection and the allow-list bypass from its name once the leading emoji and every snail
// are gone.
TEST(SubscriptionParser, LocationsCarryWhatTheLocationRecordSays) {
    struct Row {
        std::string name;
        bool automatic;
        bool mobile;
    };
    // The rows separate a match at the start from one anywhere. "Авто" (auto) counts only at the
    // start, but also as part of a longer word, as in "Автозаводская". The full phrase for an
    // allow-list bypass may stand after other text, while the short "Обход БС" must be the whole
    // name apart from a leading emoji and outer spaces, so adding "Москва" turns it off.
    const std::vector<Row> rows = {
        {"Frankfurt", false, false},
        {"Авто", true, false},
        {"АВТОвыбор", true, false},
        {"Automatic Europe", true, false},
        {"\U0001F310 Авто", true, false},
        {"\U0001F40C auto", true, false},
        {"Ав\U0001F40Cто", true, false},
        {"Стокгольм · авто", false, false},
        {"Автозаводская", true, false},
        {"Обход белых списков", false, true},
        {"\U0001F1F7\U0001F1FA Обход белых списков · Москва", false, true},
        {"  Обход БС  ", false, true},
        {"\U0001F1F7\U0001F1FA Обход БС", false, true},
        {"обход бc", false, true}, // the last letter Latin
        {"Обход БС Москва", false, false},
        {"Whitelist bypass NL", false, true},
        {"Allowlist Bypass", false, true},
        {"bypass", false, false},
        {"Авто · Обход белых списков", true, true},
        {"АВТО", true, false},
        {"ОБХОД БЕЛЫХ СПИСКОВ", false, true},
        {"ОБХОД БС", false, true},
        {"WHITELIST BYPASS", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every byte is escaped, so spaces and emoji reach the parser through its decoder whatever
        // the name contains.
        std::string escaped;
        for (unsigned char byte : row.name) {
            static constexpr char hex[] = "0123456789ABCDEF";
            escaped += std::string("%") + hex[byte >> 4] + hex[byte & 0xF];
        }
        const auto locations = SubscriptionParser::locations(goodLink + "#" + escaped);
        ASSERT_EQ(locations.size(), 1u);
        // Emoji, snails and outer spaces are removed only for deciding the two flags; the name
        // itself is kept exactly as the link gives it.
        EXPECT_EQ(locations[0].name, row.name);
        EXPECT_EQ(locations[0].automatic, row.automatic);
        EXPECT_EQ(locations[0].mobile, row.mobile);
        EXPECT_EQ(locations[0].detail,
                  profileDescription(json::parse(locations[0].configuration)).value_or(std::string()));
    }
}

TEST(SubscriptionParser, TheShortestLinkIsRead) {
    // 8 bytes of scheme, 36 of user id and 4 for "@a:1" make 48. A link needs no query and no name
    // to be read.
    const std::string shortest = "vless://" + std::string(uuid) + "@a:1";
    ASSERT_EQ(shortest.size(), VLESSLink::minimumLinkBytes);
    EXPECT_EQ(SubscriptionParser::locations(shortest).size(), 1u);
    // The same link twice gives two locations: equal links are not merged. A lone CR between them
    // is enough to part them.
    EXPECT_EQ(SubscriptionParser::locations(shortest + "\r" + shortest).size(), 2u);
}

// A body with nothing usable is a failure and not an empty list, so a caller that gets a list can
// count on at least one location.
TEST(SubscriptionParser, BodiesWithoutAUsableLinkAreFormatFailures) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"empty", ""},
        {"blank lines", "\n \r\n\t\n"},
        {"other schemes", "vmess://eyJhZGQiOiIxIn0=\ntrojan://secret@203.0.113.9:443\nss://YWVzOnB3@203.0.113.9:1"},
        {"scheme without slashes", "vless:" + goodLink.substr(8)},
        {"base64 of nothing usable", "dm1lc3M6Ly8="},
        {"not text", std::string("\xff\xfe\x00\x01", 4)},
    };
    for (const auto& [name, body] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(body), ClientFailureCode::format);
    }
}

TEST(SubscriptionParser, AParameterGivenTwiceIsAnAmbiguousProfile) {
    // Ignored parameters of many names, each once.
    std::string many;
    // Forty different names that the client does not use, each once, must not count as repeats of
    // one another.
    for (int index = 0; index < 40; ++index) {
        many += "&unknown" + std::to_string(index) + "=x";
    }
    EXPECT_EQ(failureOf(goodLink + many), std::nullopt);
    // Names are compared after decoding and without regard to letter case: "%70bk" is pbk,
    // "unknown%339" is unknown39 and UNKNOWN3 repeats unknown3. Several rows also lack a public
    // key or server name, which alone would make them malformed, so the repeat must take
    // precedence.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"type", link("203.0.113.10:443", "?type=xhttp&security=reality&type=tcp")},
        {"security", link("203.0.113.10:443", "?security=reality&type=xhttp&security=tls")},
        {"server name", link("203.0.113.10:443", "?type=xhttp&security=reality&sni=a.example&sni=b.example")},
        {"same value twice", link("203.0.113.10:443", "?type=xhttp&type=xhttp&security=reality")},
        {"empty then given", link("203.0.113.10:443", "?type=xhttp&security=reality&fp=&fp=chrome")},
        {"letter case differs", link("203.0.113.10:443", "?type=xhttp&security=reality&SNI=a.example&sni=a.example")},
        {"escaped name", link("203.0.113.10:443", "?type=xhttp&security=reality&pbk=a&%70bk=b")},
        {"unknown parameter", link("203.0.113.10:443", "?type=xhttp&security=reality&headerType=a&headerType=b")},
        {"unknown parameter in other letter case", goodLink + "&headerType=a&HEADERTYPE=b"},
        {"unknown parameter among many", goodLink + many + "&UNKNOWN3=y"},
        {"unknown parameter among many, escaped", goodLink + many + "&unknown%339=y"},
    };
    for (const auto& [name, line] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf(line), ClientFailureCode::ambiguousProfile);
        // Unlike a malformed link, a repeated parameter is not skipped: it fails the whole body
        // even between two good links.
        EXPECT_EQ(failureOf(goodLink + "\n" + line + "\n" + goodLink), ClientFailureCode::ambiguousProfile);
    }
}

TEST(SubscriptionParser, BodiesUpToTenMillionBytesAreRead) {
    // Fills a line that starts with "#" after the good link, so only the size varies and the
    // number of links stays one. The size asked for must be at least that of the opening part, or
    // the unsigned subtraction wraps round.
    const auto bodyOf = [](std::size_t bytes) {
        std::string body = goodLink + "\n#";
        body.append(bytes - body.size(), 'x');
        return body;
    };
    // A body of exactly the limit is read, and one byte more gives the size code, not the format
    // one.
    EXPECT_EQ(SubscriptionParser::locations(bodyOf(SubscriptionParser::maximumBodyBytes)).size(), 1u);
    EXPECT_EQ(failureOf(bodyOf(SubscriptionParser::maximumBodyBytes + 1)), ClientFailureCode::size);
    // The limit is on the body as received, before base64 is decoded.
    EXPECT_EQ(failureOf(std::string(SubscriptionParser::maximumBodyBytes + 1, 'A')), ClientFailureCode::size);
}

} // namespace
} // namespace quenvar

#include "QuenvarCore/subscription/SubscriptionParser.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/ServiceSettings.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/ScannedJSON.h"
#include "QuenvarCore/subscription/VLESSLink.h"

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using nlohmann::json;

constexpr std::string_view proxyTag = "proxy";

// Public resolvers by address, over HTTPS through the tunnel: the helper refuses a document without explicit DNS
// servers, and none of these leads back to the system resolver.
constexpr std::array<std::string_view, 2> dnsServers = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};

int base64Value(char character) noexcept {
    if (character >= 'A' && character <= 'Z') {
        return character - 'A';
    }
    if (character >= 'a' && character <= 'z') {
        return character - 'a' + 26;
    }
    if (character >= '0' && character <= '9') {
        return character - '0' + 52;
    }
    if (character == '+' || character == '-') {
        return 62;
    }
    if (character == '/' || character == '_') {
        return 63;
    }
    return -1;
}

// The decoded text when the whole body is base64 of one alphabet with white space anywhere and at most two "="
// at its end (which must then make whole groups of four); none for any other body, which is read as plain text.
std::optional<std::string> base64Decoded(std::string_view body) {
    std::string decoded;
    decoded.reserve(body.size() / 4 * 3 + 3);
    bool standard = false;
    bool urlSafe = false;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    unsigned accumulator = 0;
    int bits = 0;
    for (char character : body) {
        if (isAsciiWhiteSpace(character)) {
            continue;
        }
        if (character == '=') {
            ++padding;
            continue;
        }
        const int value = base64Value(character);
        if (value < 0 || padding != 0) {
            return std::nullopt;
        }
        standard = standard || character == '+' || character == '/';
        urlSafe = urlSafe || character == '-' || character == '_';
        ++symbols;
        accumulator = (accumulator << 6) | static_cast<unsigned>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    if (symbols == 0 || (standard && urlSafe) || symbols % 4 == 1 || padding > 2 ||
        (padding != 0 && (symbols + padding) % 4 != 0)) {
        return std::nullopt;
    }
    return decoded;
}

bool equalsIgnoringCase(const std::optional<std::string>& value, std::string_view expected) {
    return value && equalsIgnoringAsciiCase(*value, expected);
}

bool absentOr(const std::optional<std::string>& value, std::string_view expected) {
    return !value || *value == expected;
}

std::string hostWithoutTrailingDot(std::string_view host) {
    std::string lowered = asciiLowercased(host);
    if (!lowered.empty() && lowered.back() == '.') {
        lowered.pop_back();
    }
    return lowered;
}

// VLESS over xhttp with TLS to the CDN ingress host, and nothing the link gives differs from the profile: then the
// link is that profile (which the builder accepts over TLS and nothing else).
bool describesCDNProfile(const VLESSLink& link) {
    const CDNProfileSettings& profile = CDNProfileSettings::standard();
    if (!equalsIgnoringCase(link.type, "xhttp") || !equalsIgnoringCase(link.security, "tls") ||
        hostWithoutTrailingDot(link.host) != hostWithoutTrailingDot(profile.host) || link.port != profile.port) {
        return false;
    }
    std::string alpn;
    for (const std::string& protocol : profile.alpn) {
        alpn += (alpn.empty() ? "" : ",") + protocol;
    }
    const auto sameHost = [&](const std::optional<std::string>& value) {
        return !value || hostWithoutTrailingDot(*value) == hostWithoutTrailingDot(profile.host);
    };
    return sameHost(link.sni) && sameHost(link.hostHeader) && absentOr(link.fp, profile.fingerprint) &&
           absentOr(link.path, profile.path) && absentOr(link.mode, profile.xhttpMode) && absentOr(link.alpn, alpn) &&
           absentOr(link.encryption, "none") && !link.flow && !link.extra;
}

// The link's "extra" only as a JSON object that passes the strict pre-scan; none otherwise.
std::optional<json> extraObject(const std::string& text) {
    try {
        json value = parseScannedJSON(text);
        if (value.is_object()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Writes compact JSON straight into one string: a subscription holds tens of thousands of links, and building a
// value tree for each costs most of the time. Members are written in ascending key order, as a sorted dump would
// write them, so every configuration has one form whichever road made it.
class DocumentWriter {
public:
    explicit DocumentWriter(std::string& out)
        : out_(out) {}

    void open(char bracket) {
        out_.push_back(bracket);
        first_ = true;
    }
    void close(char bracket) {
        out_.push_back(bracket);
        first_ = false;
    }
    void key(std::string_view name) {
        separate();
        string(name);
        out_.push_back(':');
        first_ = true;
    }
    // The next element of an array.
    void element() {
        separate();
        first_ = true;
    }
    void string(std::string_view text) {
        first_ = false;
        out_.push_back('"');
        std::size_t plainFrom = 0;
        for (std::size_t index = 0; index < text.size(); ++index) {
            const auto byte = static_cast<unsigned char>(text[index]);
            if (byte >= 0x20 && byte != '"' && byte != '\\') {
                continue;
            }
            out_.append(text.substr(plainFrom, index - plainFrom));
            plainFrom = index + 1;
            if (byte == '"' || byte == '\\') {
                out_.push_back('\\');
                out_.push_back(static_cast<char>(byte));
            } else {
                static constexpr char hex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_.push_back(hex[byte >> 4]);
                out_.push_back(hex[byte & 0x0F]);
            }
        }
        out_.append(text.substr(plainFrom));
        out_.push_back('"');
    }
    void raw(std::string_view text) {
        first_ = false;
        out_ += text;
    }
    void member(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void memberWhenGiven(std::string_view name, const std::optional<std::string>& text) {
        if (text) {
            member(name, *text);
        }
    }

private:
    void separate() {
        if (!first_) {
            out_.push_back(',');
        }
    }

    std::string& out_;
    bool first_ = true;
};

// The outbound as the link writes it; false when its "extra" is not a JSON object.
bool writeLinkOutbound(DocumentWriter& writer, const VLESSLink& link) {
    const bool reality = equalsIgnoringCase(link.security, "reality");
    const bool tls = equalsIgnoringCase(link.security, "tls");
    const bool xhttp = equalsIgnoringCase(link.type, "xhttp") || equalsIgnoringCase(link.type, "splithttp");
    std::optional<json> extra;
    if (xhttp && link.extra) {
        extra = extraObject(*link.extra);
        if (!extra) {
            return false;
        }
    }

    writer.open('{');
    writer.member("protocol", "vless");
    writer.key("settings");
    writer.open('{');
    writer.key("vnext");
    writer.open('[');
    writer.element();
    writer.open('{');
    writer.member("address", link.host);
    writer.key("port");
    writer.raw(std::to_string(link.port));
    writer.key("users");
    writer.open('[');
    writer.element();
    writer.open('{');
    writer.member("encryption", link.encryption.value_or("none"));
    writer.memberWhenGiven("flow", link.flow);
    writer.member("id", link.id);
    writer.close('}');
    writer.close(']');
    writer.close('}');
    writer.close(']');
    writer.close('}');

    writer.key("streamSettings");
    writer.open('{');
    writer.memberWhenGiven("network", link.type);
    if (reality) {
        writer.key("realitySettings");
        writer.open('{');
        writer.memberWhenGiven("fingerprint", link.fp);
        writer.memberWhenGiven("publicKey", link.pbk);
        writer.memberWhenGiven("serverName", link.sni);
        writer.memberWhenGiven("shortId", link.sid);
        writer.memberWhenGiven("spiderX", link.spx);
        writer.close('}');
    }
    writer.memberWhenGiven("security", link.security);
    if (tls) {
        writer.key("tlsSettings");
        writer.open('{');
        writer.memberWhenGiven("fingerprint", link.fp);
        writer.memberWhenGiven("serverName", link.sni);
        writer.close('}');
    }
    if (xhttp) {
        writer.key("xhttpSettings");
        writer.open('{');
        if (extra) {
            writer.key("extra");
            writer.raw(extra->dump());
        }
        writer.memberWhenGiven("host", link.hostHeader);
        writer.memberWhenGiven("mode", link.mode);
        writer.memberWhenGiven("path", link.path);
        writer.close('}');
    }
    writer.close('}');

    writer.member("tag", proxyTag);
    writer.close('}');
    return true;
}

// The configuration of one link; none when the link cannot be written as a valid document.
std::optional<std::string> configuration(const VLESSLink& link) {
    std::string bytes;
    bytes.reserve(640 + (link.name ? link.name->size() : 0));
    DocumentWriter writer(bytes);
    writer.open('{');
    writer.key("dns");
    writer.open('{');
    writer.key("servers");
    writer.open('[');
    for (std::string_view server : dnsServers) {
        writer.element();
        writer.string(server);
    }
    writer.close(']');
    writer.close('}');

    writer.key("outbounds");
    writer.open('[');
    writer.element();
    if (describesCDNProfile(link)) {
        writer.raw(CDNTransportPolicy::profileOutbound(proxyTag, link.id).dump());
    } else if (!writeLinkOutbound(writer, link)) {
        return std::nullopt;
    }
    writer.element();
    writer.raw(R"({"protocol":"freedom","tag":"direct"})");
    writer.element();
    writer.raw(R"({"protocol":"blackhole","tag":"block"})");
    writer.close(']');

    writer.memberWhenGiven("remarks", link.name);
    writer.key("routing");
    writer.raw(R"({"rules":[{"network":"tcp,udp","outboundTag":"proxy","type":"field"}]})");
    writer.close('}');

    if (bytes.size() > SubscriptionParser::maximumBodyBytes) {
        return std::nullopt;
    }
    if (link.extra) {
        // The extra object sits five levels deep: the whole document must still pass the nesting limit.
        try {
            validateJSONStructure(bytes);
        } catch (const ClientFailure&) {
            return std::nullopt;
        }
    }
    return bytes;
}

// The name's first character when it is a flag (two regional-indicator letters).
std::string leadingFlag(std::string_view name) {
    const auto first = unicode::decodeFirst(name);
    if (first.length == 0 || !unicode::isRegionalIndicator(first.value)) {
        return {};
    }
    const auto second = unicode::decodeFirst(name.substr(first.length));
    if (second.length == 0 || !unicode::isRegionalIndicator(second.value)) {
        return {};
    }
    return std::string(name.substr(0, first.length + second.length));
}

} // namespace

std::vector<Location> SubscriptionParser::locations(std::string_view body) {
    if (body.size() > maximumBodyBytes) {
        throw ClientFailure(ClientFailureCode::size);
    }
    const std::optional<std::string> decoded = base64Decoded(body);
    std::string_view text = decoded ? std::string_view(*decoded) : body;

    std::vector<Location> result;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = trimmedAscii(text.substr(0, newline));
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (!VLESSLink::hasScheme(line)) {
            continue;
        }
        auto parsed = VLESSLink::parse(line);
        if (const auto* problem = std::get_if<VLESSLink::Problem>(&parsed)) {
            if (*problem == VLESSLink::Problem::repeatedParameter) {
                throw ClientFailure(ClientFailureCode::ambiguousProfile);
            }
            continue;
        }
        const VLESSLink& link = std::get<VLESSLink>(parsed);
        auto bytes = configuration(link);
        if (!bytes) {
            continue;
        }
        Location location;
        location.id = std::to_string(result.size());
        location.name = link.name.value_or(std::string());
        location.flag = leadingFlag(location.name);
        location.configuration = std::move(*bytes);
        result.push_back(std::move(location));
    }
    if (result.empty()) {
        throw ClientFailure(ClientFailureCode::format);
    }
    return result;
}

} // namespace quenvar

#include "QuenvarCore/subscription/VLESSLink.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/base/Unicode.h"

#include <arpa/inet.h>
#include <array>
#include <unordered_set>

namespace quenvar {
namespace {

constexpr std::string_view scheme = "vless://";
constexpr std::size_t maximumHostBytes = 253;

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            result.push_back(text[index]);
            continue;
        }
        if (index + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = asciiHexValue(text[index + 1]);
        const int low = asciiHexValue(text[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        result.push_back(static_cast<char>(high * 16 + low));
        index += 2;
    }
    return result;
}

// Valid UTF-8 without C0 or C1 control characters or DEL: the value goes into JSON and in front of the user.
bool isPlainText(std::string_view text) {
    if (!unicode::isValidUtf8(text)) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
        // U+0080...U+009F are C2 80...C2 9F.
        if (byte == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) <= 0x9F) {
            return false;
        }
    }
    return true;
}

// Letters, digits, "-" and "_" in dot-separated non-empty labels; IPv4 literals are such names too.
bool isHostName(std::string_view host) noexcept {
    if (host.empty() || host.size() > maximumHostBytes) {
        return false;
    }
    bool labelEmpty = true;
    for (char character : host) {
        if (character == '.') {
            if (labelEmpty) {
                return false;
            }
            labelEmpty = true;
            continue;
        }
        const char lower = asciiLowercased(character);
        if (!((lower >= 'a' && lower <= 'z') || (character >= '0' && character <= '9') || character == '-' ||
              character == '_')) {
            return false;
        }
        labelEmpty = false;
    }
    return !labelEmpty;
}

bool isIPv6Address(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    // inet_pton reads a C string: anything after a NUL would reach the configuration unchecked.
    for (char character : text) {
        if (asciiHexValue(character) < 0 && character != ':' && character != '.') {
            return false;
        }
    }
    const std::string terminated(text);
    std::array<unsigned char, 16> address{};
    return inet_pton(AF_INET6, terminated.c_str(), address.data()) == 1;
}

std::optional<std::uint16_t> portNumber(std::string_view text) noexcept {
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char character : text) {
        if (character < '0' || character > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(character - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// HOST:PORT with an IPv6 host in brackets.
bool readHostAndPort(std::string_view text, VLESSLink& link) {
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || !isIPv6Address(text.substr(1, close - 1))) {
            return false;
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos || !isHostName(text.substr(0, colon))) {
            return false;
        }
        host = text.substr(0, colon);
        rest = text.substr(colon);
    }
    if (rest.empty() || rest.front() != ':') {
        return false;
    }
    const auto port = portNumber(rest.substr(1));
    if (!port) {
        return false;
    }
    link.host = std::string(host);
    link.port = *port;
    return true;
}

std::optional<std::string>* knownParameter(VLESSLink& link, std::string_view name) {
    struct Known {
        std::string_view name;
        std::optional<std::string> VLESSLink::*member;
    };
    static constexpr std::array<Known, 14> known = {{
        {"type", &VLESSLink::type},
        {"security", &VLESSLink::security},
        {"encryption", &VLESSLink::encryption},
        {"flow", &VLESSLink::flow},
        {"sni", &VLESSLink::sni},
        {"fp", &VLESSLink::fp},
        {"pbk", &VLESSLink::pbk},
        {"sid", &VLESSLink::sid},
        {"spx", &VLESSLink::spx},
        {"alpn", &VLESSLink::alpn},
        {"path", &VLESSLink::path},
        {"host", &VLESSLink::hostHeader},
        {"mode", &VLESSLink::mode},
        {"extra", &VLESSLink::extra},
    }};
    for (const Known& entry : known) {
        if (entry.name == name) {
            return &(link.*entry.member);
        }
    }
    return nullptr;
}

// "name=value" pairs joined by "&"; empty pairs are skipped, a pair without "=" has an empty value.
std::optional<VLESSLink::Problem> readParameters(std::string_view query, VLESSLink& link) {
    std::unordered_set<std::string> seen;
    while (!query.empty()) {
        const auto ampersand = query.find('&');
        const std::string_view pair = query.substr(0, ampersand);
        query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
        if (pair.empty()) {
            continue;
        }
        const auto equals = pair.find('=');
        const auto name = percentDecoded(pair.substr(0, equals));
        const auto value =
            percentDecoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        if (!name || !value) {
            return VLESSLink::Problem::malformed;
        }
        std::string key = asciiLowercased(*name);
        std::optional<std::string>* member = knownParameter(link, key);
        if (!seen.insert(std::move(key)).second) {
            return VLESSLink::Problem::repeatedParameter;
        }
        if (member == nullptr) {
            continue;
        }
        if (!isPlainText(*value)) {
            return VLESSLink::Problem::malformed;
        }
        if (!value->empty()) {
            *member = std::move(*value);
        }
    }
    return std::nullopt;
}

} // namespace

bool VLESSLink::hasScheme(std::string_view line) noexcept {
    if (line.size() < scheme.size()) {
        return false;
    }
    for (std::size_t index = 0; index < scheme.size(); ++index) {
        if (asciiLowercased(line[index]) != scheme[index]) {
            return false;
        }
    }
    return true;
}

std::variant<VLESSLink, VLESSLink::Problem> VLESSLink::parse(std::string_view line) {
    if (!hasScheme(line)) {
        return Problem::malformed;
    }
    VLESSLink link;
    std::string_view rest = line.substr(scheme.size());

    std::string_view fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash) != "/") {
        return Problem::malformed;
    }
    const std::string_view authority = rest.substr(0, slash);

    const auto at = authority.find('@');
    if (at == std::string_view::npos) {
        return Problem::malformed;
    }
    auto id = percentDecoded(authority.substr(0, at));
    if (!id || !isCanonicalUUID(*id, UUIDLetters::eitherCase) || !readHostAndPort(authority.substr(at + 1), link)) {
        return Problem::malformed;
    }
    link.id = std::move(*id);

    if (auto problem = readParameters(query, link)) {
        return *problem;
    }

    auto name = percentDecoded(fragment);
    if (!name || !isPlainText(*name)) {
        return Problem::malformed;
    }
    if (!name->empty()) {
        link.name = std::move(*name);
    }
    return link;
}

} // namespace quenvar

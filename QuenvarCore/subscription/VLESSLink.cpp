/*
 * Parses one VLESS share link into a VLESSLink or tells which problem stopped it. VLESSLink::parse
 * cuts the line at its delimiters first and percent-decodes the pieces afterwards, so an escaped
 * "&", "=" or "#" stays data. One write pointer into the caller's buffer passes from the id
 * through the parameters to the name, so decoded pieces lie one after another and never overlap.
 * The resulting fields are views into the line or that buffer, so a link must be used up before
 * either changes, which includes parsing another line with the same buffer.
 */
#include "QuenvarCore/subscription/VLESSLink.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/base/Unicode.h"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <unordered_set>

namespace quenvar {
namespace {

// Must stay lower case: hasScheme folds only the line's letters before comparing.
constexpr std::string_view scheme = "vless://";
constexpr std::size_t maximumHostBytes = 253;

// The text percent-decoded: the text itself when it holds no escape, else its bytes decoded at `out`, which then
// moves past them. Decoding never lengthens a text, so a buffer of the line's size holds every part of it.
std::optional<std::string_view> percentDecoded(std::string_view text, char*& out) noexcept {
    // An empty view may hold a null pointer, which memchr must not be given even for zero bytes.
    const void* escape = text.empty() ? nullptr : std::memchr(text.data(), '%', text.size());
    if (escape == nullptr) {
        return text;
    }
    const auto plain = static_cast<std::size_t>(static_cast<const char*>(escape) - text.data());
    char* const start = out;
    std::memcpy(out, text.data(), plain);
    out += plain;
    for (std::size_t index = plain; index < text.size(); ++index) {
        if (text[index] != '%') {
            *out++ = text[index];
            continue;
        }
        // Both digits must lie inside the text: in "a%4" the escape is at 1 and 1 + 2 reaches the
        // size 3, so it fails. "+" has no special meaning here and is copied as it is.
        if (index + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = asciiHexValue(text[index + 1]);
        const int low = asciiHexValue(text[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        *out++ = static_cast<char>(high * 16 + low);
        index += 2;
    }
    return std::string_view(start, static_cast<std::size_t>(out - start));
}

// Letters, digits, "-" and "_" in dot-separated non-empty labels; IPv4 literals are such names too.
bool isHostName(std::string_view host) noexcept {
    if (host.empty() || host.size() > maximumHostBytes) {
        return false;
    }
    // Starting as true makes a leading dot fail like a doubled one, and the final check refuses a
    // trailing dot: ".a", "a..b" and "a." are all rejected.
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
    // INET6_ADDRSTRLEN counts the terminating NUL, so a shorter text leaves at least one zero byte
    // at the end of the zero-filled copy below.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    // inet_pton reads a C string: anything after a NUL would reach the configuration unchecked.
    for (char character : text) {
        if (asciiHexValue(character) < 0 && character != ':' && character != '.') {
            return false;
        }
    }
    std::array<char, INET6_ADDRSTRLEN> terminated{};
    std::memcpy(terminated.data(), text.data(), text.size());
    std::array<unsigned char, 16> address{};
    return inet_pton(AF_INET6, terminated.data(), address.data()) == 1;
}

std::optional<std::uint16_t> portNumber(std::string_view text) noexcept {
    // Five digits give at most 99999, so the sum cannot overflow before the range check. Leading
    // zeros pass: "00443" is 443.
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
        // The bracket at the front puts close at 1 or later, so close - 1 cannot wrap. "[]" yields
        // an empty address, which isIPv6Address refuses.
        if (close == std::string_view::npos || !isIPv6Address(text.substr(1, close - 1))) {
            return false;
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "::1:443" has
        // an empty host, and "fe80::1" leaves ":1" as the port text, which is not all digits.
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
    // Written only once both parts are valid. An IPv6 host is stored without its brackets.
    link.host = host;
    link.port = *port;
    return true;
}

// Ties a parameter name to the VLESSLink field that receives it and to the size limit of its
// decoded value.
struct KnownParameter {
    std::string_view name;
    std::optional<std::string_view> VLESSLink::*member;
    std::size_t maximumBytes = VLESSLink::maximumParameterBytes;
};

// An entry's position is also its bit in readParameters' seenKnown mask, so names must be unique
// and the table may not outgrow that mask.
constexpr std::array<KnownParameter, 14> knownParameters = {{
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
    {"extra", &VLESSLink::extra, VLESSLink::maximumExtraBytes},
}};

// The index in knownParameters of a name in any ASCII letter case; none for a parameter this client ignores.
std::optional<std::size_t> knownParameter(std::string_view name) noexcept {
    for (std::size_t index = 0; index < knownParameters.size(); ++index) {
        if (equalsIgnoringAsciiCase(name, knownParameters[index].name)) {
            return index;
        }
    }
    return std::nullopt;
}

// The names of the ignored parameters seen so far, compared in ASCII lower case; views into the line or the
// decoding buffer. A link names few, which are compared one by one; a set takes over once there are many, so that a
// line of thousands of names stays linear.
class IgnoredNames {
public:
    // False when the name was seen before.
    bool insert(std::string_view name) {
        // A non-empty set means the switch has happened; few_ is not consulted from then on
        // because its names were copied into the set.
        if (!many_.empty()) {
            return many_.insert(name).second;
        }
        for (std::size_t index = 0; index < count_; ++index) {
            if (equalsIgnoringAsciiCase(few_[index], name)) {
                return false;
            }
        }
        if (count_ < few_.size()) {
            few_[count_++] = name;
            return true;
        }
        // Reached by the 17th distinct name: the 16 stored ones move into the set, then the new
        // one joins them. The scan above has already ruled out a match among the 16.
        many_.insert(few_.begin(), few_.end());
        return many_.insert(name).second;
    }

private:
    // Folds letter case just as Equal does; names that compare equal must hash alike or the set
    // would miss a repeat such as "Foo" and "foo".
    struct Hash {
        std::size_t operator()(std::string_view name) const noexcept {
            std::size_t hash = 14695981039346656037u;
            for (char character : name) {
                hash = (hash ^ static_cast<unsigned char>(asciiLowercased(character))) * 1099511628211u;
            }
            return hash;
        }
    };
    struct Equal {
        bool operator()(std::string_view a, std::string_view b) const noexcept { return equalsIgnoringAsciiCase(a, b); }
    };

    std::array<std::string_view, 16> few_;
    std::size_t count_ = 0;
    std::unordered_set<std::string_view, Hash, Equal> many_;
};

// "name=value" pairs joined by "&"; empty pairs and pairs without a name are skipped, a pair without "=" has an
// empty value.
std::optional<VLESSLink::Problem> readParameters(std::string_view query, VLESSLink& link, char*& out) {
    static_assert(knownParameters.size() <= 32);
    std::uint32_t seenKnown = 0;
    IgnoredNames ignored;
    while (!query.empty()) {
        const auto ampersand = query.find('&');
        const std::string_view pair = query.substr(0, ampersand);
        query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" separates, so "a=b=c" has the value "b=c".
        const auto equals = pair.find('=');
        const auto name = percentDecoded(pair.substr(0, equals), out);
        const auto value =
            percentDecoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), out);
        // Checked before the name is looked up, so a broken escape spoils the link even in an
        // ignored or nameless parameter.
        if (!name || !value) {
            return VLESSLink::Problem::malformed;
        }
        // No reader takes a parameter without a name, so it cannot give a second profile either.
        if (name->empty()) {
            continue;
        }
        const std::optional<std::size_t> known = knownParameter(*name);
        if (!known) {
            if (!ignored.insert(*name)) {
                return VLESSLink::Problem::repeatedParameter;
            }
            continue;
        }
        const std::uint32_t bit = std::uint32_t(1) << *known;
        if ((seenKnown & bit) != 0) {
            return VLESSLink::Problem::repeatedParameter;
        }
        // Marked before the value is looked at, so an empty value counts as given: "sni=&sni=a" is
        // a repeat.
        seenKnown |= bit;
        if (value->size() > knownParameters[*known].maximumBytes || !unicode::isPlainText(*value)) {
            return VLESSLink::Problem::malformed;
        }
        // An empty value leaves the field unset, so later checks treat "pbk=" like a missing pbk.
        if (!value->empty()) {
            link.*(knownParameters[*known].member) = *value;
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

// Splits from the outside in: fragment, query, optional trailing slash, then id and address. The
// first failure decides the result, so a repeated parameter is reported even when the name after
// it is also bad.
std::variant<VLESSLink, VLESSLink::Problem> VLESSLink::parse(std::string_view line, std::string& buffer) {
    if (!hasScheme(line)) {
        return Problem::malformed;
    }
    // Must come before the write pointer is taken, as resizing can move the storage. The buffer
    // only grows, so one buffer can serve many lines.
    if (buffer.size() < line.size()) {
        buffer.resize(line.size());
    }
    char* out = buffer.data();
    VLESSLink link;
    std::string_view rest = line.substr(scheme.size());

    std::string_view fragment;
    // The fragment goes first because a "?" after "#" belongs to the name; cutting the query next
    // keeps a "/" in a parameter out of the path check.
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
    // A lone "/" after the port is accepted, any longer path is not.
    if (slash != std::string_view::npos && rest.substr(slash) != "/") {
        return Problem::malformed;
    }
    const std::string_view authority = rest.substr(0, slash);

    const auto at = authority.find('@');
    if (at == std::string_view::npos) {
        return Problem::malformed;
    }
    const auto id = percentDecoded(authority.substr(0, at), out);
    // The id is checked after decoding, while host and port are read undecoded, so a "%" in them
    // fails.
    if (!id || !isCanonicalUUID(*id, UUIDLetters::eitherCase) || !readHostAndPort(authority.substr(at + 1), link)) {
        return Problem::malformed;
    }
    link.id = *id;

    if (auto problem = readParameters(query, link, out)) {
        return *problem;
    }
    // Runs after all parameters are read, since their order in the link is free.
    if (link.security && equalsIgnoringAsciiCase(*link.security, "reality") && (!link.pbk || !link.sni)) {
        return Problem::malformed;
    }

    const auto name = percentDecoded(fragment, out);
    // The limit applies to the decoded bytes: "%41" counts as one. A missing or empty fragment
    // passes and leaves link.name untouched.
    if (!name || name->size() > maximumNameBytes || !unicode::isPlainText(*name)) {
        return Problem::malformed;
    }
    if (!name->empty()) {
        link.name = *name;
    }
    return link;
}

} // namespace quenvar

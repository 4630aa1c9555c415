#include "QuenvarCore/diagnostics/Redaction.h"

#include "QuenvarCore/base/Ascii.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenvar {
namespace {

// Every detector below is a forward scan that never revisits what an earlier match consumed, so one pass is linear
// in the text. The detectors run independently over the same text and the union of what they found is replaced;
// overlapping finds simply merge, which is how a secret-named key "wins": its value is covered whatever else
// matched inside or across it.

struct Span {
    std::size_t begin;
    std::size_t end;
};

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAlnum(char c) {
    return isAsciiDigit(c) || isAlpha(c);
}
bool isWordChar(char c) {
    return isAlnum(c) || c == '_';
}
bool isControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
bool isLineEnd(char c) {
    return c == '\n' || c == '\r';
}

// The tunnel's own addresses (its interface address and gateway, and sing-box's IPv6 tunnel address) are the same on
// every machine, say nothing about the user and are what a reader of the log looks for; they stay readable.
constexpr std::array<std::array<std::uint8_t, 4>, 2> tunnelIPv4 = {{{169, 254, 77, 1}, {169, 254, 77, 2}}};
constexpr std::array<std::array<std::uint8_t, 16>, 1> tunnelIPv6 = {
    {{0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

using IPv4 = std::array<std::uint8_t, 4>;
using IPv6 = std::array<std::uint8_t, 16>;

// Choice: besides loopback and the tunnel, the unspecified address stays ("0.0.0.0/0" and "::/0" are route
// texts of every configuration, not anybody's address).
bool keptIPv4(const IPv4& address) {
    if (address[0] == 127 || address == IPv4{0, 0, 0, 0}) {
        return true;
    }
    return std::find(tunnelIPv4.begin(), tunnelIPv4.end(), address) != tunnelIPv4.end();
}

bool keptIPv6(const IPv6& address) {
    if (std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; })) {
        const bool loopbackOrUnspecified = address[10] == 0 && address[11] == 0 && address[12] == 0 &&
                                           address[13] == 0 && address[14] == 0 &&
                                           (address[15] == 0 || address[15] == 1);
        if (loopbackOrUnspecified) {
            return true;
        }
        if (address[10] == 0xff && address[11] == 0xff) { // IPv4-mapped: kept when the IPv4 address is
            return keptIPv4(IPv4{address[12], address[13], address[14], address[15]});
        }
    }
    return std::find(tunnelIPv6.begin(), tunnelIPv6.end(), address) != tunnelIPv6.end();
}

// Strict dotted quad: four decimal parts of one to three digits, each at most 255.
std::optional<IPv4> parseIPv4(std::string_view text) {
    IPv4 address{};
    std::size_t position = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= text.size() || text[position] != '.') {
                return std::nullopt;
            }
            ++position;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (position < text.size() && isAsciiDigit(text[position]) && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[position] - '0');
            ++position;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return std::nullopt;
        }
        address[part] = static_cast<std::uint8_t>(value);
    }
    if (position != text.size()) {
        return std::nullopt;
    }
    return address;
}

// RFC 4291 text form: eight groups of one to four hex digits, one "::" standing for at least one zero group, and
// an optional dotted-quad tail in the place of the last two groups.
std::optional<IPv6> parseIPv6(std::string_view text) {
    if (text.size() < 2 || text.size() > 45) {
        return std::nullopt;
    }
    std::array<std::uint16_t, 8> groups{};
    std::size_t count = 0;
    std::optional<std::size_t> gap;
    std::size_t position = 0;
    if (text.substr(0, 2) == "::") {
        gap = 0;
        position = 2;
    } else if (text[0] == ':') {
        return std::nullopt;
    }
    while (position < text.size()) {
        std::size_t end = position;
        while (end < text.size() && isAsciiHexDigit(text[end])) {
            ++end;
        }
        if (end < text.size() && text[end] == '.') {
            const auto tail = parseIPv4(text.substr(position));
            if (!tail || count + 2 > 8) {
                return std::nullopt;
            }
            groups[count++] = static_cast<std::uint16_t>((*tail)[0] << 8 | (*tail)[1]);
            groups[count++] = static_cast<std::uint16_t>((*tail)[2] << 8 | (*tail)[3]);
            position = text.size();
            break;
        }
        if (end == position || end - position > 4 || count == 8) {
            return std::nullopt;
        }
        std::uint16_t value = 0;
        for (std::size_t i = position; i < end; ++i) {
            value = static_cast<std::uint16_t>(value << 4 | asciiHexValue(text[i]));
        }
        groups[count++] = value;
        if (end == text.size()) {
            position = end;
            break;
        }
        if (text[end] != ':') {
            return std::nullopt;
        }
        if (end + 1 < text.size() && text[end + 1] == ':') {
            if (gap) {
                return std::nullopt;
            }
            gap = count;
            position = end + 2;
        } else {
            position = end + 1;
            if (position == text.size()) {
                return std::nullopt;
            }
        }
    }
    if (gap ? count > 7 : count != 8) {
        return std::nullopt;
    }
    std::array<std::uint16_t, 8> expanded{};
    const std::size_t head = gap ? *gap : count;
    std::copy(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(head), expanded.begin());
    std::copy(groups.begin() + static_cast<std::ptrdiff_t>(head), groups.begin() + static_cast<std::ptrdiff_t>(count),
              expanded.end() - static_cast<std::ptrdiff_t>(count - head));
    IPv6 address{};
    for (std::size_t i = 0; i < 8; ++i) {
        address[2 * i] = static_cast<std::uint8_t>(expanded[i] >> 8);
        address[2 * i + 1] = static_cast<std::uint8_t>(expanded[i] & 0xff);
    }
    return address;
}

// How far the value of a secret-named key reaches when it is not quoted.
enum class ValueReach {
    word,   // up to white space or a separator
    phrase, // "Bearer abc": spaces included, up to ';', ',' or the line end
    line,   // cookies are ';'-separated pairs themselves: up to the line end
};

// Key names are compared lower-cased and without '-', '_' and '.', so "X-Subscription-Token", "auth_token" and
// "subscriptionToken" all end in "token".
struct SecretName {
    std::string_view name;
    bool suffix;
    ValueReach reach;
};

// Choice: "base64" covers the helper's "configBase64" and "controlBase64", which carry whole configurations, and
// "bearer" the routing API's session token; the short names of share links ("pbk", "sid") and the SOCKS account's
// "pass" only match exactly, so that "bypass" and the like survive. A suffix name also matches when more letters or
// digits follow it in the key's last segment ("passwords", "secretKey", "private_keys"), but not across a separator
// ("x-hwid-max-devices-reached" is a flag, not an identifier).
constexpr std::array<SecretName, 21> secretNames = {{
    {"password", true, ValueReach::word},   {"passwd", true, ValueReach::word},
    {"passphrase", true, ValueReach::word}, {"token", true, ValueReach::word},
    {"secret", true, ValueReach::word},     {"authorization", true, ValueReach::phrase},
    {"cookie", true, ValueReach::line},     {"installationid", true, ValueReach::word},
    {"hwid", true, ValueReach::word},       {"publickey", true, ValueReach::word},
    {"privatekey", true, ValueReach::word}, {"shortid", true, ValueReach::word},
    {"uuid", true, ValueReach::word},       {"credential", true, ValueReach::word},
    {"apikey", true, ValueReach::word},     {"base64", true, ValueReach::word},
    {"bearer", true, ValueReach::word},     {"pbk", false, ValueReach::word},
    {"sid", false, ValueReach::word},       {"pass", false, ValueReach::word},
    {"pwd", false, ValueReach::word},
}};

constexpr std::size_t longestSecretName = 14;

bool isKeySeparator(char c) {
    return c == '_' || c == '-' || c == '.';
}
bool isKeyChar(char c) {
    return isAlnum(c) || isKeySeparator(c);
}

// Scheme characters (RFC 3986) and what ends a URL: white space, quotes and closing brackets, as in running text.
bool isSchemeChar(char c) {
    return isAlnum(c) || c == '+' || c == '-' || c == '.';
}
bool endsUrl(char c) {
    switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '`':
    case '<':
    case '>':
    case ')':
    case ']':
    case '}':
    case '\\':
        return true;
    default:
        return isControl(c);
    }
}
bool isTrailingPunctuation(char c) {
    return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
}

bool isMailLocalChar(char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool isMailDomainChar(char c) {
    return isAlnum(c) || c == '.' || c == '-';
}
bool isAddressChar(char c) {
    return isAsciiHexDigit(c) || c == ':' || c == '.';
}
bool isZoneChar(char c) {
    return isAlnum(c) || c == '_' || c == '.' || c == '-';
}

class Scanner {
public:
    explicit Scanner(std::string_view text)
        : text_(text) {}

    std::vector<Span> spans() {
        findSecretValues();
        findBearerTokens();
        findUrls();
        findMailAddresses();
        findHexIdentifiers();
        findIPAddresses();
        return std::move(spans_);
    }

private:
    char at(std::size_t position) const { return position < text_.size() ? text_[position] : '\0'; }

    void add(std::size_t begin, std::size_t end) {
        if (begin < end) {
            spans_.push_back({begin, end});
        }
    }

    // --- secret-named keys: "k=v", "k: v", "\"k\":\"v\"", also inside escaped JSON

    void findSecretValues() {
        std::size_t i = 0;
        while (i < text_.size()) {
            const char c = text_[i];
            if (c != '=' && c != ':') {
                ++i;
                continue;
            }
            const auto reach = secretKeyBefore(i);
            if (!reach) {
                ++i;
                continue;
            }
            std::size_t value = i + 1;
            while (value < text_.size() && isBlank(text_[value])) {
                ++value;
            }
            const Span found = valueAt(value, *reach);
            add(found.begin, found.end);
            i = std::max(i + 1, found.end);
        }
    }

    // The reach of the value when the key that ends before the separator at `separator` is secret-named.
    std::optional<ValueReach> secretKeyBefore(std::size_t separator) {
        std::size_t end = separator;
        while (end > 0 && isBlank(text_[end - 1])) {
            --end;
        }
        bool quoted = false;
        char quote = '\0';
        if (end > 0 && (text_[end - 1] == '"' || text_[end - 1] == '\'')) {
            quote = text_[end - 1];
            --end;
            while (end > 0 && text_[end - 1] == '\\') {
                --end;
            }
            quoted = true;
        }
        std::size_t begin = end;
        while (begin > 0 && isKeyChar(text_[begin - 1])) {
            --begin;
        }
        if (begin == end) {
            return std::nullopt;
        }
        quoted = quoted && begin > 0 && text_[begin - 1] == quote;

        // The key's letters and digits, lower-cased, from up to longestSecretName - 1 of them before its last
        // segment to its end: a name that matches must end inside that segment or end the key. Each key is read
        // once, and keys before different separators do not overlap, so this stays linear.
        std::size_t segment = end;
        while (segment > begin && !isKeySeparator(text_[segment - 1])) {
            --segment;
        }
        std::size_t start = segment;
        for (std::size_t before = 0; start > begin && before + 1 < longestSecretName;) {
            if (!isKeySeparator(text_[--start])) {
                ++before;
            }
        }
        while (start > begin && isKeySeparator(text_[start - 1])) {
            --start;
        }
        name_.clear();
        std::size_t segmentStart = 0;
        std::uint32_t letters = 0; // which of a-z occur: most keys share no first letter with most names
        for (std::size_t p = start; p < end; ++p) {
            if (!isKeySeparator(text_[p])) {
                const char c = asciiLowercased(text_[p]);
                name_ += c;
                letters |= isAlpha(c) ? std::uint32_t(1) << (c - 'a') : 0;
                if (p < segment) {
                    segmentStart = name_.size();
                }
            }
        }
        const bool whole = start == begin;
        for (const SecretName& secret : secretNames) {
            if ((letters & std::uint32_t(1) << (secret.name.front() - 'a')) == 0) {
                continue;
            }
            if (secret.suffix ? containsInLastSegment(secret.name, segmentStart) : (whole && name_ == secret.name)) {
                return secret.reach;
            }
        }
        // Choice: "id" is a secret only as a quoted JSON key, where it is the VLESS user of an Xray configuration;
        // the log's own "id=" fields (attempt identifiers) stay readable.
        if (quoted && whole && name_ == "id") {
            return ValueReach::word;
        }
        return std::nullopt;
    }

    // Whether `word` occurs in name_ ending after `segmentStart` or at its end.
    bool containsInLastSegment(std::string_view word, std::size_t segmentStart) const {
        const std::string_view name = name_;
        for (std::size_t at = name.find(word.front()); at != std::string_view::npos;
             at = name.find(word.front(), at + 1)) {
            const std::size_t wordEnd = at + word.size();
            if (wordEnd > name.size()) {
                return false;
            }
            if ((wordEnd > segmentStart || wordEnd == name.size()) && name.substr(at, word.size()) == word) {
                return true;
            }
        }
        return false;
    }

    Span valueAt(std::size_t begin, ValueReach reach) const {
        std::size_t backslashes = 0;
        while (at(begin + backslashes) == '\\') {
            ++backslashes;
        }
        const char opening = at(begin + backslashes);
        if ((opening == '"' || opening == '\'') && backslashes <= 7) {
            return quotedValue(begin + backslashes + 1, opening, backslashes);
        }
        std::size_t end = begin;
        if (opening == '[' || opening == '{') {
            end = bracketedValueEnd(begin);
            if (end == text_.size() || isLineEnd(text_[end])) {
                return {begin, end};
            }
        }
        return {begin, unquotedValueEnd(end, reach)};
    }

    // A quoted value ends at the first quote escaped like the opening one, or at the line end. At the top level
    // that is a quote after an even number of backslashes; inside an escaped JSON string (\"k\":\"v\") the quotes
    // carry one backslash, an escaped quote in the value three: the closing run has the opening's length modulo
    // twice its length plus two.
    Span quotedValue(std::size_t begin, char quote, std::size_t escapes) const {
        const std::size_t period = 2 * (escapes + 1);
        std::size_t run = 0;
        for (std::size_t p = begin; p < text_.size(); ++p) {
            const char c = text_[p];
            if (isLineEnd(c)) {
                return {begin, p};
            }
            if (c == quote && run % period == escapes) {
                return {begin, p - escapes};
            }
            run = c == '\\' ? run + 1 : 0;
        }
        return {begin, text_.size()};
    }

    // A JSON array or object value ("shortIds":["…"]) reaches its matching bracket, skipping strings.
    std::size_t bracketedValueEnd(std::size_t begin) const {
        std::size_t depth = 0;
        bool inString = false;
        bool escaped = false;
        for (std::size_t p = begin; p < text_.size(); ++p) {
            const char c = text_[p];
            if (isLineEnd(c)) {
                return p;
            }
            if (inString) {
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    inString = false;
                }
            } else if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if ((c == ']' || c == '}') && --depth == 0) {
                return p + 1;
            }
        }
        return text_.size();
    }

    std::size_t unquotedValueEnd(std::size_t begin, ValueReach reach) const {
        std::size_t end = begin;
        while (end < text_.size()) {
            const char c = text_[end];
            if (isControl(c)) {
                break;
            }
            if (reach == ValueReach::word && (c == ' ' || c == ';' || c == ',' || c == '"' || c == '\'' || c == '`' ||
                                              c == '&' || c == ')' || c == ']' || c == '}' || c == '>' || c == '\\')) {
                break;
            }
            if (reach == ValueReach::phrase && (c == ';' || c == ',' || c == '"' || c == '\'')) {
                break;
            }
            ++end;
        }
        while (end > begin && isBlank(text_[end - 1])) {
            --end;
        }
        return end;
    }

    // --- "Bearer <token>" without a key before it, as in a copied header value

    void findBearerTokens() {
        constexpr std::string_view word = "bearer";
        for (std::size_t i = 0; i + word.size() < text_.size(); ++i) {
            if (asciiLowercased(text_[i]) != 'b' || (i > 0 && isWordChar(text_[i - 1]))) {
                continue;
            }
            std::size_t k = 1;
            while (k < word.size() && asciiLowercased(text_[i + k]) == word[k]) {
                ++k;
            }
            if (k < word.size() || !isBlank(text_[i + k])) {
                continue;
            }
            std::size_t value = i + k;
            while (value < text_.size() && isBlank(text_[value])) {
                ++value;
            }
            const Span found = valueAt(value, ValueReach::word);
            add(found.begin, found.end);
            i = std::max(i, found.end);
        }
    }

    // --- URLs of any scheme: "https://…", "vless://…", "socks5h://…", also with JSON-escaped slashes
    // ("https:\/\/…", as our own encoder writes them) and percent-encoded once or twice ("https%3A%2F%2F…")

    // Moves past "%" + the two digits, or "%25" + them (encoded twice), in any letter case.
    bool skipEncoded(std::size_t& position, char high, char low) const {
        std::size_t p = position;
        if (at(p) != '%') {
            return false;
        }
        ++p;
        if (at(p) == '2' && at(p + 1) == '5' && at(p + 2) == high && asciiLowercased(at(p + 3)) == low) {
            p += 2;
        }
        if (at(p) != high || asciiLowercased(at(p + 1)) != low) {
            return false;
        }
        position = p + 2;
        return true;
    }

    bool skipSlash(std::size_t& position) const {
        std::size_t p = position;
        while (at(p) == '\\') {
            ++p;
        }
        if (at(p) == '/') {
            position = p + 1;
            return true;
        }
        return skipEncoded(position, '2', 'f');
    }

    // The length of the scheme separator "://" in one of its forms at `position`; 0 when none begins there.
    std::size_t schemeSeparatorLength(std::size_t position) const {
        std::size_t p = position;
        if (at(p) == ':') {
            ++p;
        } else if (!skipEncoded(p, '3', 'a')) {
            return 0;
        }
        if (!skipSlash(p) || !skipSlash(p)) {
            return 0;
        }
        return p - position;
    }

    // Where the URL whose separator ends at `begin` ends: at what ends a URL in running text, except that an
    // escaped slash ("\/") continues it.
    std::size_t urlEnd(std::size_t begin) const {
        std::size_t end = begin;
        while (end < text_.size()) {
            if (text_[end] == '\\') {
                std::size_t p = end;
                while (at(p) == '\\') {
                    ++p;
                }
                if (at(p) != '/') {
                    break;
                }
                end = p + 1;
                continue;
            }
            if (endsUrl(text_[end])) {
                break;
            }
            ++end;
        }
        while (end > begin && isTrailingPunctuation(text_[end - 1])) {
            --end;
        }
        return end;
    }

    void findUrls() {
        std::size_t floor = 0;
        std::size_t i = 0;
        while (i < text_.size()) {
            const std::size_t separator =
                text_[i] == ':' || text_[i] == '%' ? schemeSeparatorLength(i) : std::size_t(0);
            if (separator == 0) {
                ++i;
                continue;
            }
            std::size_t begin = i;
            while (begin > floor && isSchemeChar(text_[begin - 1])) {
                --begin;
            }
            while (begin < i && !isAlpha(text_[begin])) {
                ++begin;
            }
            const std::size_t end = urlEnd(i + separator);
            add(begin, end);
            floor = end;
            i = end;
        }
    }

    // --- e-mail addresses: local part, "@", a domain with at least one dot

    void findMailAddresses() {
        std::size_t floor = 0;
        for (std::size_t i = 0; i < text_.size(); ++i) {
            if (text_[i] != '@') {
                continue;
            }
            std::size_t begin = i;
            while (begin > floor && isMailLocalChar(text_[begin - 1])) {
                --begin;
            }
            std::size_t end = i + 1;
            while (end < text_.size() && isMailDomainChar(text_[end])) {
                ++end;
            }
            while (end > i + 1 && (text_[end - 1] == '.' || text_[end - 1] == '-')) {
                --end;
            }
            const std::string_view domain = text_.substr(i + 1, end - i - 1);
            const auto dot = domain.rfind('.');
            if (begin < i && !domain.empty() && isAlnum(domain.front()) && dot != std::string_view::npos) {
                add(begin, end);
                floor = end;
                i = end - 1;
            } else {
                floor = i + 1;
            }
        }
    }

    // --- UUIDs (8-4-4-4-12, any case) and hex runs of 32 digits or more; shorter runs, such as the 16-digit
    // attempt identifiers, stay

    std::size_t hexRunEnd(std::size_t begin) const {
        std::size_t end = begin;
        while (end < text_.size() && isAsciiHexDigit(text_[end])) {
            ++end;
        }
        return end;
    }

    // End of the UUID whose first group ends at `firstEnd`, if one does. Longer outer groups count too: a UUID glued
    // to further hex digits is no less a UUID.
    std::optional<std::size_t> uuidEnd(std::size_t firstEnd) const {
        std::size_t position = firstEnd;
        for (int group = 0; group < 3; ++group) {
            if (at(position) != '-') {
                return std::nullopt;
            }
            const std::size_t end = hexRunEnd(position + 1);
            if (end - position - 1 != 4) {
                return std::nullopt;
            }
            position = end;
        }
        if (at(position) != '-') {
            return std::nullopt;
        }
        const std::size_t end = hexRunEnd(position + 1);
        if (end - position - 1 < 12) {
            return std::nullopt;
        }
        return end;
    }

    void findHexIdentifiers() {
        std::size_t i = 0;
        while (i < text_.size()) {
            if (!isAsciiHexDigit(text_[i])) {
                ++i;
                continue;
            }
            const std::size_t end = hexRunEnd(i);
            if (end - i >= 8) {
                if (const auto uuid = uuidEnd(end)) {
                    add(i, *uuid);
                    i = *uuid;
                    continue;
                }
            }
            if (end - i >= 32) {
                add(i, end);
            }
            i = end;
        }
    }

    // --- IPv4 and IPv6 addresses, scanned as runs of hex digits, ':' and '.'

    void findIPAddresses() {
        std::size_t i = 0;
        while (i < text_.size()) {
            if (!isAddressChar(text_[i])) {
                ++i;
                continue;
            }
            std::size_t end = i;
            bool colon = false;
            while (end < text_.size() && isAddressChar(text_[end])) {
                colon = colon || text_[end] == ':';
                ++end;
            }
            if (!colon) {
                addIPv4(i, end);
            } else if (!addIPv6(i, end)) {
                addIPv4Pieces(i, end);
            }
            i = end;
        }
    }

    // "203.0.113.5:443", "tcp:203.0.113.5": the dotted parts between colons on their own
    void addIPv4Pieces(std::size_t begin, std::size_t end) {
        std::size_t piece = begin;
        for (std::size_t p = begin; p <= end; ++p) {
            if (p == end || text_[p] == ':') {
                addIPv4(piece, p);
                piece = p + 1;
            }
        }
    }

    // Whether the run [begin, end) of hex digits, ':' and '.' is an IPv6 address (then redacted unless kept).
    bool addIPv6(std::size_t begin, std::size_t end) {
        const std::size_t runEnd = end;
        if (text_[begin] == ':' && at(begin + 1) != ':') {
            ++begin; // "addr:2001:db8::1"
        }
        while (end > begin && text_[end - 1] == '.') {
            --end;
        }
        if (end > begin && text_[end - 1] == ':' && (end - begin < 2 || text_[end - 2] != ':')) {
            --end; // "2001:db8::1: refused"
        }
        if (end <= begin) {
            return false;
        }
        // Glued to a word it is a name such as "Model::add", not an address.
        if ((begin > 0 && isWordChar(text_[begin - 1])) || (end == runEnd && isWordChar(at(end)))) {
            return false;
        }
        const auto address = parseIPv6(text_.substr(begin, end - begin));
        if (!address) {
            return addLeadingIPv6(begin, end);
        }
        if (keptIPv6(*address)) {
            return true;
        }
        if (end == runEnd && at(end) == '%') { // zone: "fe80::1%en0"
            std::size_t zone = end + 1;
            while (zone < text_.size() && isZoneChar(text_[zone])) {
                ++zone;
            }
            if (zone > end + 1) {
                end = zone;
            }
        }
        add(begin, end);
        return true;
    }

    // A run longer than an address that begins with one, as in an unbracketed address with its port
    // ("2001:db8:1:2:3:4:5:6:443"): its first eight groups are an address, and the rest is read the same way.
    bool addLeadingIPv6(std::size_t begin, std::size_t end) {
        bool found = false;
        while (true) {
            std::size_t colons = 0;
            std::size_t split = begin;
            while (split < end && (text_[split] != ':' || ++colons < 8)) {
                ++split;
            }
            const auto address = split < end ? parseIPv6(text_.substr(begin, split - begin)) : std::optional<IPv6>();
            if (!address) {
                break;
            }
            found = true;
            if (!keptIPv6(*address)) {
                add(begin, split);
            }
            begin = split + 1;
            if (const auto rest = parseIPv6(text_.substr(begin, end - begin))) {
                if (!keptIPv6(*rest)) {
                    add(begin, end);
                }
                return true;
            }
        }
        if (found) {
            addIPv4Pieces(begin, end);
        }
        return found;
    }

    void addIPv4(std::size_t begin, std::size_t end) {
        while (begin < end && text_[begin] == '.') {
            ++begin;
        }
        while (end > begin && text_[end - 1] == '.') {
            --end;
        }
        if (end - begin < 7) {
            return;
        }
        // Hex letters glued to the outer parts ("ab10.0.0.1") belong to the neighbouring word.
        const std::size_t dot = text_.substr(begin, end - begin).find('.');
        if (dot == std::string_view::npos) {
            return;
        }
        const std::size_t firstDot = begin + dot;
        for (std::size_t p = begin; p < firstDot; ++p) {
            if (!isAsciiDigit(text_[p])) {
                begin = p + 1;
            }
        }
        const std::size_t lastDot = text_.rfind('.', end - 1);
        std::size_t digitsEnd = lastDot + 1;
        while (digitsEnd < end && isAsciiDigit(text_[digitsEnd])) {
            ++digitsEnd;
        }
        end = digitsEnd;
        if (begin >= end) {
            return;
        }
        const auto address = parseIPv4(text_.substr(begin, end - begin));
        if (!address || keptIPv4(*address) || looksLikeVersion(begin, end)) {
            return;
        }
        add(begin, end);
    }

    // Choice: a four-part number is an IPv4 address unless its context makes it a version: "v1.2.3.4" (the "v"
    // standing alone), a key or word ending in "version" just before it ("version=", "appVersion: ",
    // "\"version\":\"", "version "), or a "-" and a letter right after it ("1.2.3.4-beta"). Anything else is
    // redacted, the safe side.
    bool looksLikeVersion(std::size_t begin, std::size_t end) const {
        if (begin > 0 && asciiLowercased(text_[begin - 1]) == 'v' && (begin < 2 || !isAlnum(text_[begin - 2]))) {
            return true;
        }
        if (at(end) == '-' && isAlpha(at(end + 1))) {
            return true;
        }
        std::size_t p = begin;
        for (int skipped = 0; skipped < 3 && p > 0; ++skipped) {
            const char c = text_[p - 1];
            if (c != ' ' && c != '=' && c != ':' && c != '"' && c != '\'') {
                break;
            }
            --p;
        }
        constexpr std::string_view word = "version";
        if (p < word.size()) {
            return false;
        }
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (asciiLowercased(text_[p - word.size() + k]) != word[k]) {
                return false;
            }
        }
        return true;
    }

    std::string_view text_;
    std::vector<Span> spans_;
    std::string name_; // scratch of secretKeyBefore
};

// One pass: replaces the union of all finds. Returns false when nothing but markers was found (the text is final).
bool redactOnce(std::string_view text, std::string& out) {
    std::vector<Span> spans = Scanner(text).spans();
    if (spans.empty()) {
        return false;
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    out.clear();
    out.reserve(text.size());
    bool changed = false;
    std::size_t copied = 0;
    for (std::size_t k = 0; k < spans.size();) {
        const std::size_t begin = spans[k].begin;
        std::size_t end = spans[k].end;
        for (++k; k < spans.size() && spans[k].begin <= end; ++k) {
            end = std::max(end, spans[k].end);
        }
        out.append(text.substr(copied, begin - copied));
        out.append(redactionMarker);
        changed = changed || text.substr(begin, end - begin) != redactionMarker;
        copied = end;
    }
    out.append(text.substr(copied));
    return changed;
}

// A replacement can give a rule a new neighbour (an address run that ended in a redacted hex run now ends at the
// marker), so passes repeat until one finds nothing new; in practice the second pass only confirms the first.
constexpr int maximumPasses = 16;
constexpr int maximumRounds = 16;

bool isWordSeparator(char c) noexcept {
    return isBlank(c) || isLineEnd(c) || c == '\v' || c == '\f';
}

// Runs passes until nothing changes; false when a chain of finds, each exposing the next, outlasts the passes.
bool settle(std::string& current) {
    std::string next;
    for (int pass = 0; pass < maximumPasses; ++pass) {
        if (!redactOnce(current, next)) {
            return true;
        }
        current.swap(next);
    }
    return false;
}

// Closes such a chain in one step: every blank-separated word that still holds a find becomes one marker. A word
// is never split again, so each round leaves fewer words with a find.
void redactWordsWithFinds(std::string& current) {
    std::vector<Span> spans = Scanner(current).spans();
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(current.size());
    std::size_t copied = 0;
    for (const Span& span : spans) {
        if (span.end <= copied) {
            continue;
        }
        std::size_t begin = std::max(span.begin, copied);
        while (begin > copied && !isWordSeparator(current[begin - 1])) {
            --begin;
        }
        std::size_t end = span.end;
        while (end < current.size() && !isWordSeparator(current[end])) {
            ++end;
        }
        out.append(current, copied, begin - copied);
        out.append(redactionMarker);
        copied = end;
    }
    out.append(current, copied);
    current.swap(out);
}

// The last resort, so that the result is always final: every line that still holds a find becomes one marker.
void redactLinesWithFinds(std::string& current) {
    std::string out;
    out.reserve(current.size());
    std::size_t start = 0;
    while (start <= current.size()) {
        std::size_t end = current.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) {
            end = current.size();
        }
        const std::string_view line(current.data() + start, end - start);
        std::string scratch;
        out.append(redactOnce(line, scratch) ? std::string_view(redactionMarker) : line);
        if (last) {
            break;
        }
        out.push_back('\n');
        start = end + 1;
    }
    current.swap(out);
}

} // namespace

std::string redactDiagnosticText(std::string_view text) {
    std::string current(text);
    for (int round = 0; round < maximumRounds; ++round) {
        if (settle(current)) {
            return current;
        }
        redactWordsWithFinds(current);
    }
    if (!settle(current)) {
        redactLinesWithFinds(current);
    }
    return current;
}

} // namespace quenvar

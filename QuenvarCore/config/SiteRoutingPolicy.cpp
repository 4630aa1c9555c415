/*
 * Parses, checks, stores and applies the user's site rules, which send chosen names and addresses
 * straight out instead of through the tunnel. parseRule reduces typed text to one canonical
 * spelling, and the rest relies on it: requireValid parses each rule again and refuses one that
 * comes back different. Importing, loading, saving and applying all pass through that check, so
 * rules can be compared as plain strings. apply then writes the enabled rules into the Xray
 * configuration ahead of the location's own routing rules. Refusals leave as exceptions.
 */
#include "QuenvarCore/config/SiteRoutingPolicy.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/format/ScannedJSON.h"
#include "QuenvarCore/platform/KeyValueStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <set>

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

namespace quenvar {

namespace {

using Code = SiteRoutingError::Code;
using Kind = SiteRoutingRule::Kind;

[[noreturn]] void fail(Code code) {
    throw SiteRoutingError(code);
}

// DNS limits, counted in bytes of the ASCII form: 63 for a label and 253 for a whole name with its
// inner dots but no trailing one.
constexpr std::size_t maximumLabelBytes = 63;
constexpr std::size_t maximumNameBytes = 253;

// The code point at index (advanced past it), or a negative value for an ill-formed sequence.
UChar32 decodeAt(std::string_view text, std::size_t& index) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t length = text.size();
    UChar32 c = 0;
    // Index must be below the text's size on entry. The macro moves it forward even over an
    // ill-formed sequence, so loops built on this function always end.
    U8_NEXT(bytes, index, length, c);
    return c;
}

bool isWhiteSpace(UChar32 c) {
    return u_isUWhiteSpace(c);
}

// Format characters count as well: a zero-width space (U+200B) cannot be seen in the typed text,
// yet it would make a different name.
bool isControl(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// Narrower than isWhiteSpace: it holds no line breaks, because parseList has already split the
// text at them.
bool isListBlank(UChar32 c) {
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

// The text without the code points `blank` accepts at either end; ill-formed bytes are kept.
template <typename Blank>
std::string_view trim(std::string_view text, Blank blank) {
    // One forward pass. begin is the first kept code point and end is the byte after the latest
    // one, so inner blanks stay: " a b " gives begin 1 and end 4, which is "a b".
    std::optional<std::size_t> begin;
    std::size_t end = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t start = index;
        const UChar32 c = decodeAt(text, index);
        if (c < 0 || !blank(c)) {
            if (!begin) {
                begin = start;
            }
            end = index;
        }
    }
    return begin ? text.substr(*begin, end - *begin) : std::string_view();
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

const UIDNA* idna() {
    // Immutable once opened, so one instance serves every thread for the life of the process.
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The nontransitional option keeps letters such as "ß" as themselves instead of turning
        // them into "ss", which would name another domain.
        UIDNA* opened = uidna_openUTS46(
            UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        // A failed opening is remembered as null for the life of the process. asciiLabel then
        // refuses each non-ASCII label, while plain ASCII names go on working without ICU's
        // converter.
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return instance;
}

// The cores match names byte for byte in their ASCII form, so an internationalized label is stored as its A-label.
std::optional<std::string> asciiLabel(std::string_view label) {
    const UIDNA* converter = idna();
    if (converter == nullptr || label.size() > SiteRoutingPolicy::maximumEntryBytes) {
        return std::nullopt;
    }
    char buffer[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_labelToASCII_UTF8(converter, label.data(), static_cast<int32_t>(label.size()), buffer,
                                                   static_cast<int32_t>(sizeof buffer), &info, &status);
    // ICU reports faults of the label itself in info.errors and leaves status successful, so both
    // have to be tested.
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(length));
}

// One label in canonical form: lower-case letters, digits, "-" and "_" (and "*" in masks), 1 to 63 bytes, no
// hyphen at either end.
std::optional<std::string> canonicalLabel(std::string_view label, bool allowStar) {
    std::string result;
    // ASCII labels bypass the converter, which is what lets "_" and "*" through: its STD3 rules
    // would refuse both.
    if (std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        result = asciiLowercased(label);
    } else {
        // A star inside an encoded label would no longer stand for any text.
        if (contains(label, "*")) {
            return std::nullopt;
        }
        auto converted = asciiLabel(label);
        if (!converted) {
            return std::nullopt;
        }
        result = std::move(*converted);
    }
    // Measured after conversion, because the limit applies to the stored form and an A-label can
    // be longer than the text it came from.
    if (result.empty() || result.size() > maximumLabelBytes || result.front() == '-' || result.back() == '-') {
        return std::nullopt;
    }
    const bool valid = std::all_of(result.begin(), result.end(), [allowStar](char c) {
        return (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '-' || c == '_' || (allowStar && c == '*');
    });
    return valid ? std::optional<std::string>(std::move(result)) : std::nullopt;
}

// The canonical labels of a name written with at most one trailing dot, or none when a label is invalid, the name
// is longer than a DNS name can be, or its last label is a number (no top-level domain is).
std::optional<std::vector<std::string>> canonicalLabels(std::string_view name, bool allowStar) {
    // Only one dot is removed. "a.example.." still ends in a dot, which yields an empty last label
    // that canonicalLabel refuses.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty()) {
        return std::nullopt;
    }
    std::vector<std::string> labels;
    std::size_t total = 0;
    while (true) {
        const std::size_t dot = name.find('.');
        auto label = canonicalLabel(name.substr(0, dot), allowStar);
        if (!label) {
            return std::nullopt;
        }
        // Each label after the first also counts its dot: "ab.cd" adds up to 2 + 3 = 5.
        total += label->size() + (labels.empty() ? 0 : 1);
        labels.push_back(std::move(*label));
        if (total > maximumNameBytes) {
            return std::nullopt;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dot + 1);
    }
    if (std::all_of(labels.back().begin(), labels.back().end(), isAsciiDigit)) {
        return std::nullopt;
    }
    return labels;
}

std::string joined(const std::vector<std::string>& labels) {
    std::string result;
    for (const auto& label : labels) {
        if (!result.empty()) {
            result += '.';
        }
        result += label;
    }
    return result;
}

// Bytes are in network order. IPv4 fills the first four and leaves the others zero.
struct Address {
    int family = AF_INET;
    unsigned char bytes[16] = {};
};

std::optional<Address> parseAddress(std::string_view text) {
    char buffer[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buffer || contains(text, std::string_view("\0", 1))) {
        return std::nullopt;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    Address address;
    address.family = contains(text, ":") ? AF_INET6 : AF_INET;
    if (inet_pton(address.family, buffer, address.bytes) != 1) {
        return std::nullopt;
    }
    return address;
}

// Printing the parsed bytes gives one spelling per address: "2001:DB8:0::1" and "2001:db8::1" both
// come out as the latter, so duplicates are recognised.
std::string addressText(const Address& address) {
    char buffer[INET6_ADDRSTRLEN];
    if (inet_ntop(address.family, address.bytes, buffer, sizeof buffer) == nullptr) {
        fail(Code::address);
    }
    return buffer;
}

SiteRoutingRule ipRule(std::string value) {
    return {Kind::ip, std::move(value), true};
}

SiteRoutingRule parseWildcard(std::string_view text) {
    if (contains(text, "**") || text.size() >= 254) {
        fail(Code::mask);
    }
    auto labels = canonicalLabels(text, true);
    // At least three labels, with the last two literal: "*.corp.example" passes, while "*.example"
    // and "a.*.example" are refused.
    if (!labels || labels->size() < 3 || contains(labels->back(), "*") ||
        contains((*labels)[labels->size() - 2], "*")) {
        fail(Code::mask);
    }
    return {Kind::wildcard, joined(*labels), true};
}

// The host of an http or https link without user information and with a port in 1 to 65535; an IPv6 host comes
// without its brackets.
std::string_view linkHost(std::string_view text) {
    // The caller has already found "://", so separator is a real position and adding 3 lands just
    // after it.
    const std::size_t separator = text.find("://");
    const std::string_view scheme = text.substr(0, separator);
    if (!equalsIgnoringAsciiCase(scheme, "http") && !equalsIgnoringAsciiCase(scheme, "https")) {
        fail(Code::address);
    }
    std::string_view authority = text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (contains(authority, "@")) {
        fail(Code::address);
    }
    std::string_view host;
    std::optional<std::string_view> port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            fail(Code::address);
        }
        host = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                fail(Code::address);
            }
            port = rest.substr(1);
        }
        const auto address = parseAddress(host);
        if (!address || address->family != AF_INET6) {
            fail(Code::address);
        }
    } else {
        // An IPv6 host without brackets fails in the port check below: "2001:db8::1" splits into
        // host "2001" and port "db8::1", which is not all digits.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    // An empty port, as in "http://host:/", means the scheme's own.
    if (port && !port->empty()) {
        unsigned value = 0;
        for (char c : *port) {
            if (!isAsciiDigit(c)) {
                fail(Code::address);
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Tested after each digit, so value never exceeds 655359 before the refusal and cannot
            // wrap, however long the port text is.
            if (value > 65535) {
                fail(Code::address);
            }
        }
        if (value == 0) {
            fail(Code::address);
        }
    }
    if (host.empty()) {
        fail(Code::address);
    }
    return host;
}

SiteRoutingRule parseSubnet(std::string_view text) {
    const std::size_t slash = text.find('/');
    auto address = parseAddress(text.substr(0, slash));
    if (!address) {
        fail(Code::address);
    }
    const std::string_view prefixText = text.substr(slash + 1);
    const unsigned bits = address->family == AF_INET ? 32 : 128;
    if (prefixText.empty() || prefixText.size() > 3 ||
        !std::all_of(prefixText.begin(), prefixText.end(), isAsciiDigit)) {
        fail(Code::network);
    }
    unsigned prefix = 0;
    for (char c : prefixText) {
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    // A zero prefix would match every address of its family and send all of that traffic past the
    // tunnel.
    if (prefix == 0 || prefix > bits) {
        fail(Code::network);
    }
    for (unsigned bit = prefix; bit < bits; ++bit) {
        if (address->bytes[bit / 8] & (0x80u >> (bit % 8))) {
            fail(Code::network);
        }
    }
    return ipRule(addressText(*address) + "/" + std::to_string(prefix));
}

// Regular-expression text for a literal label piece; only "." can occur in a canonical mask, the rest is defence.
void appendEscaped(std::string& pattern, char c) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
        pattern += '\\';
    }
    pattern += c;
}

// A leading "*." stands for one or more labels (never none, so the mask's own apex is not matched); any other "*"
// stands for any text within its label.
std::string wildcardPattern(std::string_view mask) {
    // Anchored at both ends, since the core's regular expressions otherwise match anywhere in a
    // name. "git-*.corp.example" becomes "^git-[^.]*\.corp\.example$", and "*.corp.example"
    // becomes "^(?:[^.]+\.)+corp\.example$".
    std::string pattern = "^";
    if (mask.substr(0, 2) == "*.") {
        pattern += "(?:[^.]+\\.)+";
        mask.remove_prefix(2);
    }
    for (char c : mask) {
        if (c == '*') {
            pattern += "[^.]*";
        } else {
            appendEscaped(pattern, c);
        }
    }
    pattern += '$';
    return pattern;
}

void requireObject(const nlohmann::json& json) {
    if (!json.is_object()) {
        fail(Code::config);
    }
}

// Turns domain sniffing on as the name rules need it, keeping the location's own settings and destinations.
void switchSniffingOn(nlohmann::json& inbound) {
    // apply has already made sure that an existing "sniffing" is an object and does not restrict
    // domains. The work is done on a copy that replaces the original at the end.
    nlohmann::json sniffing = inbound.contains("sniffing") ? inbound["sniffing"] : nlohmann::json::object();
    bool wasEnabled = false;
    if (const auto enabled = sniffing.find("enabled"); enabled != sniffing.end()) {
        if (!enabled->is_boolean()) {
            fail(Code::config);
        }
        wasEnabled = enabled->get<bool>();
    }
    nlohmann::json destinations =
        sniffing.contains("destOverride") ? sniffing["destOverride"] : nlohmann::json::array();
    if (!destinations.is_array()) {
        fail(Code::config);
    }
    // Present entries keep their order and missing ones are appended: ["quic", "tls"] becomes
    // ["quic", "tls", "http"].
    for (const char* protocol : {"http", "tls"}) {
        if (std::find(destinations.begin(), destinations.end(), protocol) == destinations.end()) {
            destinations.push_back(protocol);
        }
    }
    sniffing["enabled"] = true;
    sniffing["destOverride"] = std::move(destinations);
    if (!wasEnabled) {
        // Sniffing the location had switched off only serves the routing: connections keep their destinations.
        sniffing["routeOnly"] = true;
    }
    inbound["sniffing"] = std::move(sniffing);
}

// The location restricts domain sniffing: only metadata is read, or some domains are never recognised.
bool restrictsDomainSniffing(const nlohmann::json& sniffing) {
    // A member of the wrong type is reported as a broken configuration, apart from a genuine
    // restriction, whose message points the user to IP rules instead.
    if (const auto metadataOnly = sniffing.find("metadataOnly"); metadataOnly != sniffing.end()) {
        if (!metadataOnly->is_boolean()) {
            fail(Code::config);
        }
        if (metadataOnly->get<bool>()) {
            return true;
        }
    }
    if (const auto excluded = sniffing.find("domainsExcluded"); excluded != sniffing.end()) {
        if (!excluded->is_array()) {
            fail(Code::config);
        }
        // An empty exclusion list restricts nothing.
        return !excluded->empty();
    }
    return false;
}

} // namespace

// Bases are initialised before members, so Error receives the text before it is moved into
// reason_.
SiteRoutingPolicy::ListError::ListError(int line, std::string reason)
    : Error(reason)
    , line_(line)
    , reason_(std::move(reason)) {}

SiteRoutingRule SiteRoutingPolicy::parseRule(std::string_view text, bool includeSubdomains) {
    std::string_view entry = trim(text, isWhiteSpace);
    if (entry.empty() || entry.size() > maximumEntryBytes) {
        fail(Code::address);
    }
    // Runs over the whole entry first, so the later steps see only well-formed UTF-8 without
    // spaces, control or format characters.
    for (std::size_t index = 0; index < entry.size();) {
        const UChar32 c = decodeAt(entry, index);
        if (c < 0 || isControl(c) || isWhiteSpace(c)) {
            fail(Code::address);
        }
    }

    // "=" only overrides the flag: the rest is read as any other entry, and a name becomes an exact host.
    bool exactHost = false;
    if (entry.front() == '=') {
        exactHost = true;
        entry.remove_prefix(1);
        // An exact host and a mask exclude each other, so "=*.corp.example" gets the mask message.
        if (contains(entry, "*")) {
            fail(Code::mask);
        }
        if (entry.empty()) {
            fail(Code::address);
        }
    }
    if (contains(entry, "*")) {
        return parseWildcard(entry);
    }
    if (contains(entry, "://")) {
        entry = linkHost(entry);
    } else if (contains(entry, "/")) {
        return parseSubnet(entry);
    }
    if (const auto address = parseAddress(entry)) {
        return ipRule(addressText(*address));
    }
    const auto labels = canonicalLabels(entry, false);
    if (!labels) {
        fail(Code::address);
    }
    // With the flag set, "corp.example" becomes a domain rule and "=corp.example" a host rule. A
    // single label such as "printer" is a host either way.
    const bool domain = includeSubdomains && !exactHost && labels->size() >= 2;
    return {domain ? Kind::domain : Kind::host, joined(*labels), true};
}

namespace {

// validate without the copy, for the callers here that only need the check.
void requireValid(const std::vector<SiteRoutingRule>& rules) {
    if (rules.size() > SiteRoutingPolicy::maximumRuleCount) {
        fail(Code::limit);
    }
    std::set<std::string> seen;
    for (const auto& rule : rules) {
        // The flag is rebuilt from the kind, so an untouched rule parses back to itself. A domain
        // rule holding "printer" comes back as a host, and "Corp.Example" comes back in lower
        // case; both are refused. Disabled rules are checked as well.
        const SiteRoutingRule parsed = SiteRoutingPolicy::parseRule(rule.value, rule.kind == Kind::domain);
        if (parsed.kind != rule.kind || parsed.value != rule.value) {
            fail(Code::saved);
        }
        if (!seen.insert(rule.id()).second) {
            fail(Code::duplicate);
        }
    }
}

} // namespace

std::vector<SiteRoutingRule> SiteRoutingPolicy::validate(const std::vector<SiteRoutingRule>& rules) {
    requireValid(rules);
    return rules;
}

SiteRoutingPolicy::ListResult SiteRoutingPolicy::parseList(std::string_view text,
                                                           const std::vector<SiteRoutingRule>& current,
                                                           bool includeSubdomains) {
    if (text.size() > maximumListBytes) {
        fail(Code::limit);
    }
    // Done before any line is read, so a fault in the existing rules is not reported as a fault in
    // the imported text.
    requireValid(current);
    std::set<std::string> known;
    for (const auto& rule : current) {
        known.insert(rule.id());
    }

    // Starts from the current rules, so new ones are added after them and their order is kept.
    ListResult result{current, 0};
    auto readPiece = [&](std::string_view piece, int line) {
        piece = trim(piece, isListBlank);
        if (piece.empty() || piece.front() == '#') {
            return;
        }
        SiteRoutingRule rule;
        try {
            rule = parseRule(piece, includeSubdomains);
        } catch (const SiteRoutingError& error) {
            // The parser's sentence is passed on together with the line, so the user can find the
            // entry. Nothing from the import is kept.
            throw ListError(line, error.what());
        }
        // Repeats are counted instead of refused, whether they match a current rule or an earlier
        // line of the same text.
        if (known.insert(rule.id()).second) {
            result.rules.push_back(std::move(rule));
        } else {
            ++result.skippedDuplicates;
        }
    };

    // Every newline character ends a piece on its own, so CR LF leaves an empty piece between its two characters.
    int line = 1;
    std::size_t pieceStart = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        const auto byte = static_cast<unsigned char>(text[index]);
        std::size_t newline = 0;
        if (byte >= 0x0A && byte <= 0x0D) {
            newline = 1; // U+000A to U+000D
        } else if (byte == 0xC2 && index + 1 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x85) {
            newline = 2; // U+0085
        } else if (byte == 0xE2 && index + 2 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[index + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[index + 2]) == 0xA9)) {
            newline = 3; // U+2028, U+2029
        }
        if (newline == 0) {
            ++index;
            continue;
        }
        readPiece(text.substr(pieceStart, index - pieceStart), line);
        ++line;
        index += newline;
        pieceStart = index;
    }
    // The last piece has no newline after it. When the text ends with one, this piece is empty and
    // readPiece ignores it.
    readPiece(text.substr(pieceStart), line);

    // The loop adds rules without counting them, so the limit for the merged list is enforced
    // here. Exceeding it discards the whole import, not just the surplus.
    requireValid(result.rules);
    return result;
}

std::vector<SiteRoutingRule> SiteRoutingPolicy::decodeSaved(std::string_view bytes) {
    if (bytes.size() > maximumSavedBytes) {
        fail(Code::saved);
    }
    nlohmann::json json;
    try {
        json = parseScannedJSON(bytes);
    } catch (const ClientFailure&) {
        fail(Code::saved);
    }
    if (!json.is_array()) {
        fail(Code::saved);
    }
    std::vector<SiteRoutingRule> rules;
    rules.reserve(json.size());
    for (const auto& element : json) {
        rules.push_back(element.get<SiteRoutingRule>());
    }
    // A bad address, a repeat or too many rules all become the one "saved" code, because for
    // stored data the message has to say that the saved list is damaged.
    try {
        requireValid(rules);
    } catch (const SiteRoutingError&) {
        fail(Code::saved);
    }
    return rules;
}

std::string SiteRoutingPolicy::encodeForSaving(const std::vector<SiteRoutingRule>& rules) {
    requireValid(rules);
    return nlohmann::json(rules).dump();
}

std::vector<SiteRoutingRule> SiteRoutingPolicy::loadSaved(const KeyValueStore& defaults) {
    SettingRead<SettingBytes> stored = defaults.read<SettingBytes>(savedRulesKey);
    if (stored.absent()) {
        return {};
    }
    // Must not be treated like an absent key: an empty list would silently send the chosen sites
    // through the tunnel.
    if (stored.wrongType()) {
        fail(Code::saved);
    }
    const SettingBytes& bytes = stored.value();
    return decodeSaved(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SiteRoutingPolicy::save(const std::vector<SiteRoutingRule>& rules, KeyValueStore& defaults) {
    // Encoding validates first, so a refused list throws before set is reached and the stored
    // rules stay as they were.
    const std::string encoded = encodeForSaving(rules);
    defaults.set(savedRulesKey, SettingBytes(encoded.begin(), encoded.end()));
}

// Works on its own copy of the configuration, so a throw never leaves the caller with a
// half-changed one.
nlohmann::json SiteRoutingPolicy::apply(const std::vector<SiteRoutingRule>& rules, nlohmann::json configuration) {
    requireValid(rules);
    nlohmann::json names = nlohmann::json::array();
    nlohmann::json addresses = nlohmann::json::array();
    for (const auto& rule : rules) {
        if (!rule.enabled) {
            continue;
        }
        switch (rule.kind) {
        case Kind::domain:
            // The prefixes choose how Xray compares: "domain:" takes the name and its subdomains,
            // "full:" the name alone, and "regexp:" the pattern.
            names.push_back("domain:" + rule.value);
            break;
        case Kind::host:
            names.push_back("full:" + rule.value);
            break;
        case Kind::wildcard:
            names.push_back("regexp:" + wildcardPattern(rule.value));
            break;
        case Kind::ip:
            addresses.push_back(rule.value);
            break;
        }
    }
    // With no enabled rule the configuration goes back untouched, without the shape checks below
    // and without a direct outbound.
    if (names.empty() && addresses.empty()) {
        return configuration;
    }

    requireObject(configuration);
    nlohmann::json outbounds =
        configuration.contains("outbounds") ? configuration["outbounds"] : nlohmann::json::array();
    nlohmann::json routing = configuration.contains("routing") ? configuration["routing"] : nlohmann::json::object();
    if (!outbounds.is_array()) {
        fail(Code::config);
    }
    requireObject(routing);
    nlohmann::json routingRules = routing.contains("rules") ? routing["rules"] : nlohmann::json::array();
    if (!routingRules.is_array()) {
        fail(Code::config);
    }
    for (const auto& outbound : outbounds) {
        if (outbound.is_object()) {
            const auto tag = outbound.find("tag");
            // Tags identify outbounds, so a location that already uses this one would leave
            // unclear where the new rules lead.
            if (tag != outbound.end() && tag->is_string() && tag->get_ref<const std::string&>() == directOutboundTag) {
                fail(Code::config);
            }
        }
    }

    nlohmann::json inbounds = configuration.contains("inbounds") ? configuration["inbounds"] : nlohmann::json();
    // Name rules need sniffing to learn the domain of a connection; address rules do not, so with
    // those alone the inbounds are left as they are. Null stands for a missing member, which is
    // not created.
    if (!names.empty() && !inbounds.is_null()) {
        if (!inbounds.is_array()) {
            fail(Code::config);
        }
        for (auto& inbound : inbounds) {
            requireObject(inbound);
            if (inbound.contains("sniffing")) {
                requireObject(inbound["sniffing"]);
                // Tested before sniffing is switched on, so a location's restriction is refused
                // and never overridden.
                if (restrictsDomainSniffing(inbound["sniffing"])) {
                    fail(Code::sniffing);
                }
            }
            switchSniffingOn(inbound);
        }
    }

    // Xray uses the first rule that matches, so the user's rules go ahead of the location's. Names
    // and addresses need separate rules, because all conditions inside one rule must hold
    // together: a shared rule would demand a listed name and a listed address at once.
    nlohmann::json directRules = nlohmann::json::array();
    if (!names.empty()) {
        directRules.push_back({{"type", "field"}, {"domain", std::move(names)}, {"outboundTag", directOutboundTag}});
    }
    if (!addresses.empty()) {
        directRules.push_back({{"type", "field"}, {"ip", std::move(addresses)}, {"outboundTag", directOutboundTag}});
    }
    // The location's rules follow in their original order, which decides between them.
    for (auto& rule : routingRules) {
        directRules.push_back(std::move(rule));
    }
    routing["rules"] = std::move(directRules);
    // Appended: the first outbound stays the location's default route.
    outbounds.push_back({{"tag", directOutboundTag}, {"protocol", "freedom"}});

    // The changed parts are put back only now, after all checks have passed.
    configuration["outbounds"] = std::move(outbounds);
    configuration["routing"] = std::move(routing);
    if (!inbounds.is_null()) {
        configuration["inbounds"] = std::move(inbounds);
    }
    return configuration;
}

} // namespace quenvar

#include "QuenvarCore/subscription/SubscriptionParser.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/LocationText.h"
#include "QuenvarCore/config/ServiceSettings.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/ScannedJSON.h"
#include "QuenvarCore/subscription/VLESSLink.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// Both alphabets' digits, -1 for any other byte: a table, as every byte of a base64 body passes through here. Above
// a digit's value, bit 6 marks the standard alphabet's own digits ("+" and "/") and bit 7 the URL-safe one's ("-"
// and "_").
constexpr int standardDigit = 1 << 6;
constexpr int urlSafeDigit = 1 << 7;
constexpr std::array<short, 256> base64Digits = [] {
    std::array<short, 256> digits{};
    digits.fill(-1);
    for (short index = 0; index < 26; ++index) {
        digits['A' + index] = index;
        digits['a' + index] = static_cast<short>(26 + index);
    }
    for (short index = 0; index < 10; ++index) {
        digits['0' + index] = static_cast<short>(52 + index);
    }
    digits['+'] = 62 | standardDigit;
    digits['/'] = 63 | standardDigit;
    digits['-'] = 62 | urlSafeDigit;
    digits['_'] = 63 | urlSafeDigit;
    return digits;
}();

int base64Digit(char character) noexcept {
    return base64Digits[static_cast<unsigned char>(character)];
}

// The decoded text when the whole body is base64 of one alphabet with white space anywhere and at most two "="
// at its end (which must then make whole groups of four); none for any other body, which is read as plain text.
std::optional<std::string> base64Decoded(std::string_view body) {
    // Decoded through a small block on the stack: a plain body fails within its first characters, before the text
    // is given any memory.
    std::string decoded;
    std::array<char, 4096> block;
    std::size_t filled = 0;
    const auto emit = [&](unsigned byte) {
        if (filled == block.size()) {
            if (decoded.empty()) {
                decoded.reserve(body.size() / 4 * 3 + 3);
            }
            decoded.append(block.data(), filled);
            filled = 0;
        }
        block[filled++] = static_cast<char>(byte & 0xFF);
    };
    unsigned alphabets = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    unsigned accumulator = 0;
    int bits = 0;
    std::size_t index = 0;
    while (index < body.size()) {
        // Four digits at a time while the groups are whole, which is most of any body; white space and padding go
        // the way of single characters below.
        if (bits == 0 && padding == 0 && body.size() - index >= 4) {
            const int first = base64Digit(body[index]);
            const int second = base64Digit(body[index + 1]);
            const int third = base64Digit(body[index + 2]);
            const int fourth = base64Digit(body[index + 3]);
            const int all = first | second | third | fourth;
            if (all >= 0) {
                alphabets |= static_cast<unsigned>(all);
                const auto group =
                    static_cast<unsigned>((first & 63) << 18 | (second & 63) << 12 | (third & 63) << 6 | (fourth & 63));
                emit(group >> 16);
                emit(group >> 8);
                emit(group);
                symbols += 4;
                index += 4;
                continue;
            }
        }
        const char character = body[index++];
        const int digit = base64Digit(character);
        if (digit < 0) {
            if (isAsciiWhiteSpace(character)) {
                continue;
            }
            if (character == '=') {
                ++padding;
                continue;
            }
            return std::nullopt;
        }
        if (padding != 0) {
            return std::nullopt;
        }
        alphabets |= static_cast<unsigned>(digit);
        ++symbols;
        accumulator = (accumulator << 6) | static_cast<unsigned>(digit & 63);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            emit(accumulator >> bits);
        }
    }
    const bool bothAlphabets = (alphabets & standardDigit) != 0 && (alphabets & urlSafeDigit) != 0;
    if (symbols == 0 || bothAlphabets || symbols % 4 == 1 || padding > 2 ||
        (padding != 0 && (symbols + padding) % 4 != 0)) {
        return std::nullopt;
    }
    decoded.append(block.data(), filled);
    return decoded;
}

bool equalsIgnoringCase(const std::optional<std::string_view>& value, std::string_view expected) noexcept {
    return value && equalsIgnoringAsciiCase(*value, expected);
}

bool absentOr(const std::optional<std::string_view>& value, std::string_view expected) noexcept {
    return !value || *value == expected;
}

// Host names compare in ASCII lower case, a trailing dot ignored.
bool sameHost(std::string_view a, std::string_view b) noexcept {
    if (!a.empty() && a.back() == '.') {
        a.remove_suffix(1);
    }
    if (!b.empty() && b.back() == '.') {
        b.remove_suffix(1);
    }
    return equalsIgnoringAsciiCase(a, b);
}

// VLESS over xhttp with TLS to the CDN ingress host, and nothing the link gives differs from the profile: then the
// link is that profile (which the builder accepts over TLS and nothing else).
bool describesCDNProfile(const VLESSLink& link) {
    if (!equalsIgnoringCase(link.type, "xhttp") || !equalsIgnoringCase(link.security, "tls")) {
        return false;
    }
    const CDNProfileSettings& profile = CDNProfileSettings::standard();
    if (!sameHost(link.host, profile.host) || link.port != profile.port) {
        return false;
    }
    std::string alpn;
    for (const std::string& protocol : profile.alpn) {
        alpn += (alpn.empty() ? "" : ",") + protocol;
    }
    const auto absentOrIngress = [&](const std::optional<std::string_view>& value) {
        return !value || sameHost(*value, profile.host);
    };
    return absentOrIngress(link.sni) && absentOrIngress(link.hostHeader) && absentOr(link.fp, profile.fingerprint) &&
           absentOr(link.path, profile.path) && absentOr(link.mode, profile.xhttpMode) && absentOr(link.alpn, alpn) &&
           absentOr(link.encryption, "none") && !link.flow && !link.extra;
}

// How deeply containers nest in the value, the value itself counted when it is one.
std::size_t nestingDepth(const json& value) {
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const json& element : value) {
            deepest = std::max(deepest, nestingDepth(element));
        }
        ++deepest;
    }
    return deepest;
}

// The link's "extra" in its written form, only when it is a JSON object that passes the strict pre-scan and, in
// its place in the document, still within the pre-scan's nesting limit; none otherwise.
std::optional<std::string> extraObject(std::string_view text) {
    // The document's root, "outbounds", the outbound, "streamSettings" and "xhttpSettings" hold it.
    constexpr std::size_t enclosingContainers = 5;
    try {
        json value = parseScannedJSON(text);
        if (value.is_object() && enclosingContainers + nestingDepth(value) <= maximumJSONStructureDepth) {
            return value.dump();
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Characters a JSON string cannot hold as they are.
constexpr std::array<bool, 256> needsEscape = [] {
    std::array<bool, 256> table{};
    for (int byte = 0; byte < 0x20; ++byte) {
        table[byte] = true;
    }
    table['"'] = table['\\'] = true;
    return table;
}();

// Whether one of the eight bytes at `bytes` may need an escape: false only when none lies below 0x20 or is a quote
// or a backslash. A byte below n exists exactly when subtracting n from every byte borrows into a top bit that the
// byte itself did not have.
bool mayNeedEscape(const char* bytes) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highBits = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    const auto hasByteBelow = [](std::uint64_t value, std::uint64_t limit) {
        return ((value - ones * limit) & ~value & highBits) != 0;
    };
    return hasByteBelow(word, 0x20) || hasByteBelow(word ^ (ones * '"'), 1) || hasByteBelow(word ^ (ones * '\\'), 1);
}

// Writes compact JSON straight into one buffer: a subscription holds tens of thousands of links, and building a
// value tree for each costs most of the time. Members are written in ascending key order, as a sorted dump would
// write them, so every configuration has one form whichever road made it. The buffer is reused from document to
// document, so after the first few a document is written without allocating.
class DocumentWriter {
public:
    explicit DocumentWriter(std::string& buffer)
        : buffer_(buffer) {
        if (buffer_.size() < 4096) {
            buffer_.resize(4096);
        }
        cursor_ = buffer_.data();
        end_ = cursor_ + buffer_.size();
    }

    // What has been written, valid until the buffer is used again.
    std::string_view written() const noexcept {
        return std::string_view(buffer_.data(), static_cast<std::size_t>(cursor_ - buffer_.data()));
    }

    void open(char bracket) {
        put(bracket);
        first_ = true;
    }
    void close(char bracket) {
        put(bracket);
        first_ = false;
    }
    void key(std::string_view name) {
        separate();
        put('"');
        put(name);
        put('"');
        put(':');
        first_ = true;
    }
    // The next element of an array.
    void element() {
        separate();
        first_ = true;
    }
    void string(std::string_view text) {
        first_ = false;
        put('"');
        std::size_t plainFrom = 0;
        std::size_t index = 0;
        while (index < text.size()) {
            // Eight bytes at a time while none of them needs an escape, which is nearly always.
            if (text.size() - index >= 8 && !mayNeedEscape(text.data() + index)) {
                index += 8;
                continue;
            }
            const auto byte = static_cast<unsigned char>(text[index]);
            if (!needsEscape[byte]) {
                ++index;
                continue;
            }
            put(text.substr(plainFrom, index - plainFrom));
            if (byte == '"' || byte == '\\') {
                put('\\');
                put(static_cast<char>(byte));
            } else {
                static constexpr char hex[] = "0123456789abcdef";
                put("\\u00");
                put(hex[byte >> 4]);
                put(hex[byte & 0x0F]);
            }
            plainFrom = ++index;
        }
        put(text.substr(plainFrom));
        put('"');
    }
    void raw(std::string_view text) {
        first_ = false;
        put(text);
    }
    void number(unsigned value) {
        first_ = false;
        char digits[10];
        char* end = digits + sizeof digits;
        char* start = end;
        do {
            *--start = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        put(std::string_view(start, static_cast<std::size_t>(end - start)));
    }
    void member(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void memberWhenGiven(std::string_view name, const std::optional<std::string_view>& text) {
        if (text) {
            member(name, *text);
        }
    }

private:
    void separate() {
        if (!first_) {
            put(',');
        }
    }
    [[gnu::always_inline]] void put(char character) {
        if (cursor_ == end_) {
            grow(1);
        }
        *cursor_++ = character;
    }
    [[gnu::always_inline]] void put(std::string_view text) {
        if (text.empty()) {
            return;
        }
        if (static_cast<std::size_t>(end_ - cursor_) < text.size()) {
            grow(text.size());
        }
        std::memcpy(cursor_, text.data(), text.size());
        cursor_ += text.size();
    }
    void grow(std::size_t needed) {
        const auto used = static_cast<std::size_t>(cursor_ - buffer_.data());
        buffer_.resize(std::max(buffer_.size() * 2, used + needed));
        cursor_ = buffer_.data() + used;
        end_ = buffer_.data() + buffer_.size();
    }

    std::string& buffer_;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    bool first_ = true;
};

// The outbound as the link writes it; false when its "extra" is not a JSON object.
bool writeLinkOutbound(DocumentWriter& writer, const VLESSLink& link) {
    const bool reality = equalsIgnoringCase(link.security, "reality");
    const bool tls = equalsIgnoringCase(link.security, "tls");
    const bool xhttp = equalsIgnoringCase(link.type, "xhttp") || equalsIgnoringCase(link.type, "splithttp");
    std::optional<std::string> extra;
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
    writer.number(link.port);
    writer.key("users");
    writer.open('[');
    writer.element();
    writer.open('{');
    writer.member("encryption", link.encryption.value_or(std::string_view("none")));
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
            writer.raw(*extra);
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

// The configuration of one link, written into the buffer; none when the link cannot be written as a valid document.
std::optional<std::string_view> writeConfiguration(const VLESSLink& link, std::string& buffer) {
    DocumentWriter writer(buffer);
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
    // The bounds on a link's texts keep a document far below the limit; this holds should they ever grow.
    if (writer.written().size() > SubscriptionParser::maximumBodyBytes) {
        return std::nullopt;
    }
    return writer.written();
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

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

std::string_view withoutByteOrderMark(std::string_view text) noexcept {
    if (text.starts_with(byteOrderMark)) {
        text.remove_prefix(byteOrderMark.size());
    }
    return text;
}

// Calls `visit` with each line, trimmed, that is not blank. LF, CRLF and a lone CR all end a line.
template <typename Visit>
void forEachLine(std::string_view text, Visit&& visit) {
    const char* cursor = text.data();
    const char* const end = text.data() + text.size();
    while (cursor < end) {
        const auto* newline =
            static_cast<const char*>(std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        const char* lineEnd = newline == nullptr ? end : newline;
        // A lone CR within the piece ends a line as well; a CR before the LF leaves a blank one.
        while (cursor < lineEnd) {
            const auto* carriage =
                static_cast<const char*>(std::memchr(cursor, '\r', static_cast<std::size_t>(lineEnd - cursor)));
            const char* pieceEnd = carriage == nullptr ? lineEnd : carriage;
            const std::string_view line =
                trimmedAscii(std::string_view(cursor, static_cast<std::size_t>(pieceEnd - cursor)));
            if (!line.empty()) {
                visit(line);
            }
            cursor = carriage == nullptr ? lineEnd : carriage + 1;
        }
        if (newline == nullptr) {
            break;
        }
        cursor = newline + 1;
    }
}

struct LocationKinds {
    bool automatic = false;
    bool allowlistBypass = false;
};

// The automatic selection and the allow-list bypass of a location, by the name the location record shows.
// Telling them needs Unicode lower-casing of that name; a name that holds none of the words they look for,
// compared in ASCII and Cyrillic lower case (the only letters that lower-case to them), is neither, and most names
// are told that way.
LocationKinds locationKinds(std::string_view rawName, std::string& scratch) {
    constexpr std::string_view snail = "\U0001F40C";
    // The words every automatic or bypass name holds once lower-cased: "авто" or "auto" at its start, "обход" or
    // "bypass" in any of the bypass names.
    constexpr std::array<std::string_view, 4> words = {"\u0430\u0432\u0442\u043E", "auto",
                                                       "\u043E\u0431\u0445\u043E\u0434", "bypass"};
    if (rawName.find(snail) == std::string_view::npos) {
        scratch.assign(rawName);
        for (std::size_t index = 0; index < scratch.size(); ++index) {
            const auto byte = static_cast<unsigned char>(scratch[index]);
            if (byte >= 'A' && byte <= 'Z') {
                scratch[index] = static_cast<char>(byte - 'A' + 'a');
            } else if (byte == 0xD0 && index + 1 < scratch.size()) {
                // U+0410...U+041F are D0 90...D0 9F, their small letters D0 B0...D0 BF; U+0420...U+042F are
                // D0 A0...D0 AF, their small letters D1 80...D1 8F.
                const auto next = static_cast<unsigned char>(scratch[index + 1]);
                if (next >= 0x90 && next <= 0x9F) {
                    scratch[index + 1] = static_cast<char>(next + 0x20);
                } else if (next >= 0xA0 && next <= 0xAF) {
                    scratch[index] = static_cast<char>(0xD1);
                    scratch[index + 1] = static_cast<char>(next - 0x20);
                }
                ++index;
            }
        }
        bool mayBeEither = false;
        for (std::string_view word : words) {
            mayBeEither = mayBeEither || scratch.find(word) != std::string::npos;
        }
        if (!mayBeEither) {
            return {};
        }
    }
    const std::string shown = locationName(rawName);
    return {isAutomaticSelectionName(shown), isAllowlistBypassName(shown)};
}

} // namespace

std::vector<Location> SubscriptionParser::locations(std::string_view body) {
    if (body.size() > maximumBodyBytes) {
        throw ClientFailure(ClientFailureCode::size);
    }
    body = withoutByteOrderMark(body);
    const std::optional<std::string> decoded = base64Decoded(body);
    const std::string_view text = decoded ? withoutByteOrderMark(*decoded) : body;

    std::vector<Location> result;
    // Sized once: growing by doubling would hold a spare half of the records, and a copy of them while it grows.
    // Only lines long enough to be links count, so a body of short junk lines cannot make it large.
    std::size_t candidates = 0;
    forEachLine(text, [&](std::string_view line) {
        candidates += line.size() >= VLESSLink::minimumLinkBytes && VLESSLink::hasScheme(line) ? 1 : 0;
    });
    result.reserve(candidates);

    // Reused for every link, so that reading one allocates only what its location keeps.
    std::string decodedTexts;
    std::string document;
    std::string nameScratch;
    forEachLine(text, [&](std::string_view line) {
        if (!VLESSLink::hasScheme(line)) {
            return;
        }
        auto parsed = VLESSLink::parse(line, decodedTexts);
        if (const auto* problem = std::get_if<VLESSLink::Problem>(&parsed)) {
            if (*problem == VLESSLink::Problem::repeatedParameter) {
                throw ClientFailure(ClientFailureCode::ambiguousProfile);
            }
            return;
        }
        const VLESSLink& link = std::get<VLESSLink>(parsed);
        const std::optional<std::string_view> configuration = writeConfiguration(link, document);
        if (!configuration) {
            return;
        }
        Location& location = result.emplace_back();
        location.id = std::to_string(result.size() - 1);
        location.name = link.name.value_or(std::string_view());
        location.flag = leadingFlag(location.name);
        const LocationKinds kinds = locationKinds(location.name, nameScratch);
        location.automatic = kinds.automatic;
        location.mobile = kinds.allowlistBypass;
        location.configuration = *configuration;
    });
    if (result.empty()) {
        throw ClientFailure(ClientFailureCode::format);
    }
    // Only malformed links leave records unused; most of them unused would be kept for as long as the list is.
    if (result.size() < result.capacity() / 2) {
        result.shrink_to_fit();
    }
    return result;
}

} // namespace quenvar

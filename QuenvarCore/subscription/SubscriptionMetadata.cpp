/*
 * Reads traffic figures and dates from header text and judges from such a record whether access
 * has ended. fromHeaders gets a map from subscriptionUserInfoPairs, which cuts the text into
 * views, trims them and parses the numbers. A faulty pair is merely skipped there, whereas a
 * missing or negative traffic figure makes fromHeaders refuse the whole value. accessFailure takes
 * the time from its caller and reads no clock itself.
 */
#include "QuenvarCore/subscription/SubscriptionMetadata.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Unicode.h"

#include <chrono>
#include <limits>
#include <map>
#include <vector>

namespace quenvar {
namespace {

// White space without line breaks: tab and the space separators (Zs).
bool isSpaceScalar(char32_t scalar) noexcept {
    return scalar == U'\t' || scalar == U' ' || scalar == U'\u00A0' || scalar == U'\u1680' ||
           (scalar >= U'\u2000' && scalar <= U'\u200A') || scalar == U'\u202F' || scalar == U'\u205F' ||
           scalar == U'\u3000';
}

// Narrows the view from both ends without copying; malformed UTF-8 stops the trimming at that end.
std::string_view trimmedSpaces(std::string_view text) noexcept {
    while (!text.empty()) {
        const auto first = unicode::decodeFirst(text);
        if (!first.wellFormed || !isSpaceScalar(first.value)) {
            break;
        }
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over continuation bytes to the start of the last character, at most three
        // steps since UTF-8 uses up to four bytes. For U+3000 (E3 80 80) it takes two.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
            --start;
        }
        const auto last = unicode::decodeFirst(text.substr(start));
        // The character must fill the tail exactly: a space followed by a stray 0x80 decodes with
        // length 1 out of 2, so nothing is cut.
        if (!last.wellFormed || last.length != text.size() - start || !isSpaceScalar(last.value)) {
            break;
        }
        text.remove_suffix(last.length);
    }
    return text;
}

// A signed 64-bit decimal: an optional "+" or "-", then one or more ASCII digits, nothing else.
std::optional<std::int64_t> parseInt64(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated as a negative number so that the most negative value fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. After 922337203685477580 a
        // digit 8 still fits and gives the lowest value; for a 9 the bound is -922337203685477579,
        // so it is refused.
        if (value < (lowest + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign ends up here: it has no positive 64-bit form,
        // and negating it would overflow.
        if (value == lowest) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

// Splits at the separator, dropping empty pieces; with a limit, an empty piece does not use up a split and the
// rest after the last split is one piece.
std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator, std::size_t maxSplits) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != separator) {
            continue;
        }
        if (index > start) {
            pieces.push_back(text.substr(start, index - start));
        }
        start = index + 1;
        // With a limit of 1, "upload==5" stops after "upload" and leaves "=5" as the rest, which
        // parseInt64 then refuses.
        if (pieces.size() == maxSplits) {
            break;
        }
    }
    if (start < text.size()) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

} // namespace

std::map<std::string, std::int64_t, std::less<>> subscriptionUserInfoPairs(std::string_view value) {
    std::map<std::string, std::int64_t, std::less<>> pairs;
    for (const auto piece : splitOmittingEmpty(value, ';', std::numeric_limits<std::size_t>::max())) {
        const auto parts = splitOmittingEmpty(piece, '=', 1);
        if (parts.size() != 2) {
            continue;
        }
        // The number is parsed before the map is touched, so in "upload=5;upload=x" the faulty
        // later pair leaves 5 in place.
        if (const auto number = parseInt64(trimmedSpaces(parts[1]))) {
            pairs[asciiLowercased(trimmedSpaces(parts[0]))] = *number;
        }
    }
    return pairs;
}

namespace {

// A value out of range becomes none instead of being clamped, so "expire=0" reads as no expiry.
std::optional<std::int64_t> unixSecondsInRange(std::optional<std::int64_t> value) noexcept {
    if (value && *value >= 1 && *value <= SubscriptionMetadata::latestUnixSeconds) {
        return value;
    }
    return std::nullopt;
}

} // namespace

std::optional<SubscriptionMetadata> SubscriptionMetadata::fromHeaders(std::optional<std::string_view> userInfo,
                                                                      std::optional<std::string_view> refillDate) {
    if (!userInfo || userInfo->size() > maximumUserInfoBytes) {
        return std::nullopt;
    }
    const auto pairs = subscriptionUserInfoPairs(*userInfo);
    const auto upload = pairs.find("upload");
    const auto download = pairs.find("download");
    const auto total = pairs.find("total");
    if (upload == pairs.end() || download == pairs.end() || total == pairs.end()) {
        return std::nullopt;
    }
    // The signs are tested first: with download not negative, the subtraction cannot overflow, and
    // passing it proves that the sum below fits.
    if (upload->second < 0 || download->second < 0 || total->second < 0 ||
        upload->second > std::numeric_limits<std::int64_t>::max() - download->second) {
        return std::nullopt;
    }

    // accountObservedAt and accountStatus stay empty here, so accessFailure judges such a record
    // by expiry and traffic alone.
    SubscriptionMetadata metadata;
    metadata.used = upload->second + download->second;
    metadata.total = total->second;
    if (const auto expire = pairs.find("expire"); expire != pairs.end()) {
        metadata.expires = unixSecondsInRange(expire->second);
    }
    if (refillDate) {
        // An unreadable date only leaves resets empty. Line breaks around it are trimmed too,
        // unlike those around the user info's parts.
        metadata.resets = unixSecondsInRange(parseInt64(unicode::trimmed(*refillDate)));
    }
    return metadata;
}

std::optional<ClientFailureCode> SubscriptionMetadata::accessFailure(const SubscriptionMetadata& metadata,
                                                                     Clock::WallTime now) {
    // A status that fromAccessState maps to no failure does not settle the matter; expiry and
    // traffic are still checked.
    if (metadata.accountStatus) {
        if (const auto failure = ClientFailure::fromAccessState(*metadata.accountStatus)) {
            return failure;
        }
    }
    // Whole seconds on both sides: a time point of the year 9999 does not fit the clock's nanoseconds.
    const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    // At 1000.9 s the floor is 1000, so an expiry of 1000 has passed and one of 1001 has not.
    if (metadata.expires && *metadata.expires <= nowSeconds) {
        return ClientFailureCode::expired;
    }
    // A total of 0 sets no limit, whatever has been used.
    if (metadata.total >= 1 && metadata.used >= metadata.total) {
        return ClientFailureCode::trafficLimit;
    }
    return std::nullopt;
}

} // namespace quenvar

/*
 * Gathers the traffic, expiry, update interval and support details of a subscription from response
 * headers, and converts them to and from the stored JSON and display text. Headers are applied to
 * a copy of an earlier summary, so values the service leaves out or sends malformed survive from
 * before. Stored documents are read more strictly: one member of the wrong type rejects the whole
 * summary. Expiry times pass through three scales, namely Unix seconds in headers, the clock's own
 * time points in memory, and seconds since 2001 in JSON.
 */
#include "QuenvarVPN/subscription/SubscriptionSummary.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/config/StatusText.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarCore/format/StrictJSONError.h"
#include "QuenvarCore/format/StrictValue.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/subscription/SubscriptionMetadata.h"
#include "QuenvarVPN/shell/Localization.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace quenvar {
namespace {

// Unix seconds of 2001-01-01 00:00:00 UTC, the epoch of the stored expiry.
constexpr double referenceDateUnixSeconds = 978307200;
// Equal to the snapshot store's limit for summary files, so the legacy summary has the same bound
// when it is read and when it is parsed.
constexpr std::size_t summaryDocumentBytes = 65'536;

double unixSeconds(Clock::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The clock counts nanoseconds and ends in 2262: a later expiry (the service may send up to the year 9999) is held
// as the clock's last whole second, which is still "far in the future" for every check.
Clock::WallTime wallTimeOfUnixSeconds(std::int64_t seconds) {
    // The bound is applied in seconds, before the conversion to nanoseconds that would overflow.
    // An expiry of 253402300799, the end of the year 9999, is held as 9223372036. There is no
    // lower bound, so callers must not pass large negative values.
    constexpr auto last = std::chrono::floor<std::chrono::seconds>(Clock::WallTime::duration::max());
    return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
        std::min(std::chrono::seconds(seconds), std::chrono::seconds(last))));
}

std::optional<Clock::WallTime> wallTimeOfReferenceSeconds(double seconds) {
    // NaN would pass through the clamp below, and converting it to the clock's integer count is
    // undefined.
    if (!std::isfinite(seconds)) {
        return std::nullopt;
    }
    // Held within the clock's range, as wallTimeOfUnixSeconds does, so that what was written reads back.
    constexpr auto last = std::chrono::floor<std::chrono::seconds>(Clock::WallTime::duration::max());
    const double limit = static_cast<double>(last.count());
    // Moves the value from the 2001 epoch to the Unix one: a stored 757382400 becomes 1735689600,
    // which is 2025-01-01 UTC. Both ends are bounded because a stored number may also be hugely
    // negative.
    const double unix = std::clamp(seconds + referenceDateUnixSeconds, -limit, limit);
    return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
        std::min(std::chrono::duration<double>(unix), std::chrono::duration<double>(last))));
}

std::optional<int> positiveInteger(std::string_view text) {
    text = unicode::trimmed(text);
    // Eighteen digits stay below the 64-bit maximum, so the loop cannot overflow. Leading zeros
    // count towards the length.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value <= 0) {
        return std::nullopt;
    }
    // Saturates where a plain cast would change the value: "3000000000" gives 2147483647, which
    // applyingHeaders then lowers to its own maximum.
    return static_cast<int>(std::min<std::int64_t>(value, std::numeric_limits<int>::max()));
}

bool isUsableSupportURL(std::string_view text) {
    const auto url = Url::parse(text);
    // The scheme as written, exactly: "HTTPS:" does not count.
    return url && text.substr(0, 6) == "https:" && url->scheme() == "https" && !url->hasUserInfo();
}

[[noreturn]] void wrongType(std::string_view key) {
    throw StrictJSONError(StrictJSONErrorCode::wrongType, "a summary member of another type", std::string(key));
}

std::int64_t integerMember(const StrictObject& object, std::string_view key) {
    const auto value = object.number(key).int64();
    if (!value) {
        wrongType(key);
    }
    return *value;
}

} // namespace

std::string SubscriptionSummary::usageText(std::string_view language) const {
    // A total of zero is accepted from the headers and stored, but it has no meaningful "used of
    // total" form, so it reads as unavailable here.
    if (!usedBytes || !totalBytes || *totalBytes <= 0) {
        return localized("ui.trafficUnavailable");
    }
    return formatLocalized("ui.usageOfTotal",
                           {formatTrafficBytes(*usedBytes, language), formatTrafficBytes(*totalBytes, language)});
}

std::optional<std::string> SubscriptionSummary::expiryText(std::string_view localeIdentifier) const {
    if (!expiresAt) {
        return std::nullopt;
    }
    const std::string identifier(localeIdentifier);
    // ICU hands over ownership of the format and may return null, in which case there is no text,
    // just as without an expiry. The date is that of ICU's default time zone, so it can differ
    // from the UTC day.
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale(identifier.c_str())));
    if (!format) {
        return std::nullopt;
    }
    // ICU dates count milliseconds from the Unix epoch.
    const UDate milliseconds = unixSeconds(*expiresAt) * 1000.0;
    icu::UnicodeString text;
    format->format(milliseconds, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

SubscriptionSummary SubscriptionSummary::applyingHeaders(const HTTPSHeaders& headers) const {
    SubscriptionSummary summary = *this;
    if (const auto userInfo = headers.first("subscription-userinfo")) {
        const auto pairs = subscriptionUserInfoPairs(*userInfo);
        const auto find = [&](std::string_view key) -> std::optional<std::int64_t> {
            const auto found = pairs.find(key);
            return found == pairs.end() ? std::nullopt : std::optional(found->second);
        };
        const auto upload = find("upload");
        const auto download = find("download");
        // Usage changes only when both directions are present and valid, since half a sum would
        // look like a drop in traffic. The last test compares by subtraction because adding first
        // could itself overflow. With upload=100 and download=200 the result is 300.
        if (upload && download && *upload >= 0 && *download >= 0 &&
            *upload <= std::numeric_limits<std::int64_t>::max() - *download) {
            summary.usedBytes = *upload + *download;
        }
        if (const auto total = find("total"); total && *total >= 0) {
            summary.totalBytes = *total;
        }
        // Once an account state has set the expiry, the header's is older news.
        if (const auto expire = find("expire");
            !accountExpiryObservedAt && expire && *expire >= 0 && *expire < expireLimit) {
            // Zero means no expiry and clears an earlier date, whereas a missing, negative or too
            // large value leaves that date as it was.
            summary.expiresAt = *expire == 0 ? std::nullopt : std::optional(wallTimeOfUnixSeconds(*expire));
        }
    }
    if (const auto interval = headers.first("profile-update-interval")) {
        if (const auto hours = positiveInteger(*interval)) {
            summary.updateIntervalHours = std::min(*hours, maximumUpdateIntervalHours);
        }
    }
    // When the header is present, text other than "true" in any letter case turns the flag off;
    // when it is absent, the earlier flag stays.
    if (const auto active = headers.first("x-hwid-active")) {
        summary.hwidActive = asciiLowercased(*active) == "true";
    }
    if (const auto support = headers.first("support-url"); support && isUsableSupportURL(*support)) {
        summary.supportURL = *support;
    }
    return summary;
}

// Empty optionals are left out and not written as null, because fromJSON takes the presence of a
// key as the presence of a value. The interval and the flag are always written, and fromJSON
// requires both.
nlohmann::json SubscriptionSummary::toJSON() const {
    nlohmann::json object = nlohmann::json::object();
    if (usedBytes) {
        object["usedBytes"] = *usedBytes;
    }
    if (totalBytes) {
        object["totalBytes"] = *totalBytes;
    }
    if (expiresAt) {
        object["expiresAt"] = unixSeconds(*expiresAt) - referenceDateUnixSeconds;
    }
    if (accountExpiryObservedAt) {
        object["accountExpiryObservedAt"] = *accountExpiryObservedAt;
    }
    object["updateIntervalHours"] = updateIntervalHours;
    object["hwidActive"] = hwidActive;
    if (supportURL) {
        object["supportURL"] = *supportURL;
    }
    return object;
}

SubscriptionSummary SubscriptionSummary::fromJSON(const StrictValue& value) {
    const StrictObject& object = value.asObject();
    SubscriptionSummary summary;
    const std::int64_t hours = integerMember(object, "updateIntervalHours");
    // Checked before the narrowing cast, which would otherwise turn an oversized number into an
    // unrelated one. A stored 3000000000 is therefore an error, while the same number in a header
    // is capped.
    if (hours < std::numeric_limits<int>::min() || hours > std::numeric_limits<int>::max()) {
        wrongType("updateIntervalHours");
    }
    summary.updateIntervalHours = static_cast<int>(hours);
    summary.hwidActive = object.boolean("hwidActive");
    if (object.find("usedBytes")) {
        summary.usedBytes = integerMember(object, "usedBytes");
    }
    if (object.find("totalBytes")) {
        summary.totalBytes = integerMember(object, "totalBytes");
    }
    if (object.find("expiresAt")) {
        summary.expiresAt = wallTimeOfReferenceSeconds(object.number("expiresAt").toDouble());
        // Empty here means the number was not finite. Finite values beyond the clock's range have
        // been clamped and are accepted.
        if (!summary.expiresAt) {
            wrongType("expiresAt");
        }
    }
    if (object.find("accountExpiryObservedAt")) {
        summary.accountExpiryObservedAt = object.number("accountExpiryObservedAt").toDouble();
    }
    if (object.find("supportURL")) {
        summary.supportURL = object.string("supportURL");
        if (!Url::parse(*summary.supportURL)) {
            wrongType("supportURL");
        }
    }
    return summary;
}

SubscriptionSummary SubscriptionSummary::fromJSON(std::string_view document) {
    StrictJSONOptions options;
    options.limits.maxBytes = summaryDocumentBytes;
    return fromJSON(readStrictJSON(document, options));
}

// Writes the legacy file, the form used while no snapshot identifier exists. Failures reach the
// caller; persistSummary swallows them.
void SubscriptionSummary::save(const std::filesystem::path& directory) const {
    writePrivateFileAtomically(directory / legacyFileName, toJSON().dump());
}

// Picks a display name in order of preference: a non-empty profile title, then the subscription
// name, then a fixed default.
std::string subscriptionTitle(const HTTPSHeaders& headers) {
    if (const auto title = headers.first("profile-title"); title && !title->empty()) {
        constexpr std::string_view prefix = "base64:";
        if (title->size() >= prefix.size() && asciiLowercased(title->substr(0, prefix.size())) == prefix) {
            // "base64:SGk=" gives "Hi". If the rest does not decode, or decodes to bytes that are
            // not UTF-8, the header is returned as sent, prefix included, so the caller still gets
            // a title.
            const auto decoded = decodeBase64(std::string_view(*title).substr(prefix.size()));
            if (decoded && unicode::isValidUtf8(*decoded)) {
                return *decoded;
            }
        }
        return *title;
    }
    if (const auto name = headers.first("subscription-name")) {
        return *name;
    }
    return "Quenvar VPN";
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Clock.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

class HTTPSHeaders;
class StrictValue;

// Traffic, expiry and service hints of the current subscription, as the subscription headers and the account state
// give them.
struct SubscriptionSummary {
    static constexpr int maximumUpdateIntervalHours = 168;
    // "expire" counts below this (Unix seconds): the first second of the year 10000.
    static constexpr std::int64_t expireLimit = 253402300800;
    static constexpr std::string_view legacyFileName = "subscription-summary.json";

    std::optional<std::int64_t> usedBytes; // upload plus download
    std::optional<std::int64_t> totalBytes;
    std::optional<Clock::WallTime> expiresAt;
    std::optional<double> accountExpiryObservedAt; // Unix seconds of the account state that set the three above
    int updateIntervalHours = 1;
    bool hwidActive = false; // the service binds the subscription to devices
    std::optional<std::string> supportURL;

    // "ui.usageOfTotal" with the used and the total amounts in the language's format, when both are known and the
    // total is above 0; else "ui.trafficUnavailable".
    std::string usageText(std::string_view language) const;

    // The expiry as the locale writes a date in the medium style, without a time; none without an expiry.
    std::optional<std::string> expiryText(std::string_view localeIdentifier) const;

    // This summary with what the subscription response's headers say; a value that cannot be used leaves the field
    // as it is. "expire" counts only while no account state has set the expiry (0 clears it).
    SubscriptionSummary applyingHeaders(const HTTPSHeaders& headers) const;

    // The stored form: absent fields omitted, expiresAt as seconds since 2001-01-01 UTC.
    nlohmann::json toJSON() const;
    // Throws StrictJSONError when updateIntervalHours or hwidActive is missing, or a field has another type.
    static SubscriptionSummary fromJSON(const StrictValue& value);
    // fromJSON of a whole document of at most maximumBytes bytes.
    static SubscriptionSummary fromJSON(std::string_view document);

    // The legacy summary file in `directory`, written 0600 from the start. Throws on any failure.
    void save(const std::filesystem::path& directory) const;

    friend bool operator==(const SubscriptionSummary&, const SubscriptionSummary&) = default;
};

// The subscription's title from its response headers: a non-empty "profile-title" ("base64:" in any case followed
// by strict Base64 of UTF-8 gives the decoded text, else the value as it is), else "subscription-name" even when
// empty, else "Quenvar VPN".
std::string subscriptionTitle(const HTTPSHeaders& headers);

} // namespace quenvar

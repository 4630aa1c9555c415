/*
 * Gives transport errors fixed names and answers header look-ups by scanning the fields in arrival
 * order. The length test builds on the look-up of all matches, so a large Content-Length behind a
 * small one still counts.
 */
#include "QuenvarCore/platform/HTTPSTransport.h"

#include "QuenvarCore/base/Ascii.h"

#include <algorithm>

namespace quenvar {
std::string_view transportErrorName(TransportError error) noexcept {
    switch (error) {
    case TransportError::timedOut:
        return "timedOut";
    case TransportError::cannotConnect:
        return "cannotConnect";
    case TransportError::cannotFindHost:
        return "cannotFindHost";
    case TransportError::dnsFailed:
        return "dnsFailed";
    case TransportError::connectionLost:
        return "connectionLost";
    case TransportError::notConnected:
        return "notConnected";
    case TransportError::secureConnectionFailed:
        return "secureConnectionFailed";
    case TransportError::certificateUntrusted:
        return "certificateUntrusted";
    case TransportError::cancelled:
        return "cancelled";
    case TransportError::bodyTooLarge:
        return "bodyTooLarge";
    case TransportError::other:
        return "other";
    }
    return "other";
}

std::optional<std::string> HTTPSHeaders::first(std::string_view name) const {
    for (const auto& [fieldName, value] : fields_) {
        if (equalsIgnoringAsciiCase(fieldName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> HTTPSHeaders::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [fieldName, value] : fields_) {
        if (equalsIgnoringAsciiCase(fieldName, name)) {
            values.push_back(value);
        }
    }
    return values;
}

bool HTTPSHeaders::declaresLengthAbove(std::size_t cap) const {
    for (const std::string& value : all("Content-Length")) {
        // An empty or non-digit value such as "-5" is passed over, which also keeps stoull from
        // throwing on it.
        if (value.empty() || !std::all_of(value.begin(), value.end(), isAsciiDigit)) {
            continue;
        }
        // Without leading zeros the digit count reflects the size: "000123" becomes "123". For
        // "000" the npos is clamped to size(), leaving an empty string that stands for zero.
        const auto digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
        // Nineteen digits stay below 2^64, so stoull cannot overflow; longer numbers count as
        // above the cap unparsed.
        if (digits.size() > 19) {
            return true;
        }
        if (!digits.empty() && std::stoull(digits) > cap) {
            return true;
        }
    }
    return false;
}

} // namespace quenvar

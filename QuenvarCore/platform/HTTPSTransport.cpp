#include "QuenvarCore/platform/HTTPSTransport.h"

namespace quenvar {
namespace {

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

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
        if (equalsIgnoringASCIICase(fieldName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> HTTPSHeaders::all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [fieldName, value] : fields_) {
        if (equalsIgnoringASCIICase(fieldName, name)) {
            values.push_back(value);
        }
    }
    return values;
}

} // namespace quenvar

#include "QuenvarCore/subscription/SubscriptionAccessPolicy.h"

#include "QuenvarCore/base/Unicode.h"

namespace quenvar {
namespace {

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerCase) noexcept {
    if (text.size() != lowerCase.size()) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        char c = text[index];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lowerCase[index]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<ClientFailureCode>
SubscriptionAccessPolicy::failure(int status, std::optional<std::string_view> maxDevicesReached) noexcept {
    // Only ASCII letters lower-case onto "true", so an ASCII comparison equals a Unicode one here.
    if (maxDevicesReached && equalsIgnoringAsciiCase(unicode::trimmed(*maxDevicesReached), "true")) {
        return ClientFailureCode::deviceLimit;
    }
    if (status == 401 || status == 403 || status == 410) {
        return ClientFailureCode::accessDenied;
    }
    return std::nullopt;
}

} // namespace quenvar

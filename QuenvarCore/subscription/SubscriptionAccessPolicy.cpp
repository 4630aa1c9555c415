#include "QuenvarCore/subscription/SubscriptionAccessPolicy.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Unicode.h"

namespace quenvar {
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

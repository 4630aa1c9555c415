#pragma once

#include "QuenvarCore/base/ClientFailure.h"

#include <optional>
#include <string_view>

namespace quenvar {

// What a subscription server's answer says about access, whatever its body.
struct SubscriptionAccessPolicy {
    // deviceLimit when the "x-hwid-max-devices-reached" value, trimmed of white space and line breaks, is "true" in
    // any letter case (whatever the status); else accessDenied for 401, 403 and 410; else none.
    static std::optional<ClientFailureCode> failure(int status,
                                                    std::optional<std::string_view> maxDevicesReached) noexcept;
};

} // namespace quenvar

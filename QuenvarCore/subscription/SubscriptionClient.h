#pragma once

#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/HTTPSTransport.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace quenvar {

// The requests the application makes for a subscription.
struct SubscriptionClient {
    static constexpr std::chrono::seconds nativeSubscriptionTimeout{20};

    // For a token link: POST "native/v1/subscription" on the direct API base with the JSON body
    // {"installationID", "subscriptionToken"}, JSON "Content-Type" and "Accept", "Accept-Encoding" identity,
    // "User-Agent" "QuenvarVPN/" + version + "/" + platform, and a 20 s time-out. None for a link of any other host.
    // Throws ClientFailure storage unless the installation identifier is valid (checked first, for every link), and
    // ClientFailure address for a link on a subscription host that carries no token.
    static std::optional<HTTPSRequest> nativeSubscriptionRequest(const Url& subscriptionURL,
                                                                 std::string_view installationID,
                                                                 std::string_view applicationVersion,
                                                                 std::string_view platform);
};

} // namespace quenvar

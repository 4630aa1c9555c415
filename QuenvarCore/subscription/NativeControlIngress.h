#pragma once

#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/HTTPSTransport.h"

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// How the application reaches the service API: the direct host first, then the same API behind the CDN.
struct NativeControlIngress {
    static constexpr std::size_t minimumTokenLength = 8;
    static constexpr std::size_t maximumTokenLength = 512;

    // The token of a token link: https on one of the service's subscription hosts, port absent or 443, no user,
    // password, query or fragment, and the path "/" followed by 8 to 512 of "A"-"Z", "a"-"z", "0"-"9", "_" and
    // "-". None for any other URL.
    static std::optional<std::string> subscriptionToken(const Url& url);

    // True when the host, lower-cased, is one of the service's subscription hosts.
    static bool isSubscriptionHost(std::string_view host);

    // The service API's direct origin, "https://" and the API host; paths are appended to it as they are.
    static const Url& directBase();

    // The candidates in the order to try them. A request to the direct base's native session, subscription,
    // account or capacity path gives itself, then the same request on the CDN-fronted origin; any other request
    // only itself.
    static std::vector<HTTPSRequest> requests(const HTTPSRequest& request);

    // A failure of the network path that the next candidate may not share: timed out, cannot connect, cannot find
    // host, DNS failed, connection lost, not connected, secure connection failed. A refused certificate is none of
    // them: the next candidate would be refused the same way.
    static bool isTransient(TransportError error) noexcept;
    // The same for any error: only a transport error of those cases counts.
    static bool isTransient(const std::exception& error) noexcept;
};

} // namespace quenvar

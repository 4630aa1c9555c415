/*
 * Builds, without sending it, the API request that carries a token link's token and the
 * installation identifier. NativeControlIngress decides whether the link holds a token and
 * supplies the direct origin. An empty result tells the caller that the link is on none of the
 * subscription hosts, which is not an error.
 */
#include "QuenvarCore/subscription/SubscriptionClient.h"

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/subscription/InstallationIdentity.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"

#include <string>

#include <nlohmann/json.hpp>

namespace quenvar {
std::optional<HTTPSRequest> SubscriptionClient::nativeSubscriptionRequest(const Url& subscriptionURL,
                                                                          std::string_view installationID,
                                                                          std::string_view applicationVersion,
                                                                          std::string_view platform) {
    if (!InstallationIdentity::isValid(installationID)) {
        throw ClientFailure(ClientFailureCode::storage);
    }
    const auto token = NativeControlIngress::subscriptionToken(subscriptionURL);
    if (!token) {
        // A link on the API's own hosts that is no token link would otherwise be fetched as a plain download.
        if (NativeControlIngress::isSubscriptionHost(subscriptionURL.host())) {
            throw ClientFailure(ClientFailureCode::address);
        }
        return std::nullopt;
    }

    HTTPSRequest request;
    request.method = "POST";
    // The path has to stay equal to its entry in NativeControlIngress.cpp's ingressPaths;
    // otherwise NativeControlIngress::requests would offer no CDN candidate for this request.
    request.url = NativeControlIngress::directBase().text() + "native/v1/subscription";
    // "identity" asks for an uncompressed answer. The version and platform go into the
    // "User-Agent" value as given, without escaping.
    request.headers = HTTPSHeaders{
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {"User-Agent", "QuenvarVPN/" + std::string(applicationVersion) + "/" + std::string(platform)},
    };
    // Sorted keys, no white space: the service's documents are written that way.
    request.body =
        nlohmann::json{{"subscriptionToken", *token}, {"installationID", std::string(installationID)}}.dump();
    request.totalTimeout = nativeSubscriptionTimeout;
    return request;
}

} // namespace quenvar

/*
 * Recognises token links and works out where a service API request may be sent. subscriptionToken
 * checks a parsed link part by part and hands back its path as the token; requests pairs a call to
 * the direct origin with a copy on the CDN one; isTransient tells which failures justify going on
 * to that copy. Nothing here sends anything. The hosts come from ServiceEndpoints::standard(), and
 * both origins are parsed once and kept.
 */
#include "QuenvarCore/subscription/NativeControlIngress.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Paths.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace quenvar {
namespace {

// No leading slash: a path is joined straight onto an origin's text, which therefore has to end in
// "/".
constexpr std::array<std::string_view, 4> ingressPaths = {
    "native/v1/session",
    "native/v1/subscription",
    "native/v1/account",
    "native/v1/capacity",
};

Url originOf(const std::string& host) {
    // The hosts are settings of the build; one that is no host is a build fault, not a user's.
    auto url = Url::parse("https://" + host);
    if (!url) {
        throw std::logic_error("service host is not a URL host: " + host);
    }
    return *url;
}

const Url& cdnBase() {
    // Parsed on first use, which C++ makes thread-safe; should originOf throw, the next call tries
    // again.
    static const Url base = originOf(ServiceEndpoints::standard().cdnIngressHost);
    return base;
}

bool isTokenCharacter(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

} // namespace

bool NativeControlIngress::isSubscriptionHost(std::string_view host) {
    // Only the argument is lower-cased, so a configured host matches only if it is written in
    // lower case.
    const auto lowered = asciiLowercased(host);
    for (const auto& candidate : ServiceEndpoints::standard().subscriptionHosts) {
        if (candidate == lowered) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> NativeControlIngress::subscriptionToken(const Url& url) {
    if (url.scheme() != "https" || !isSubscriptionHost(url.host()) || (url.port() && *url.port() != 443) ||
        url.hasUserInfo() || url.query() || url.fragment()) {
        return std::nullopt;
    }
    const std::string_view path = url.path();
    if (path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    const std::string_view token = path.substr(1);
    if (token.size() < minimumTokenLength || token.size() > maximumTokenLength) {
        return std::nullopt;
    }
    // "/", "%" and "." are not token characters, so "/abcdefgh/x" fails at its second slash.
    for (const char c : token) {
        if (!isTokenCharacter(c)) {
            return std::nullopt;
        }
    }
    return std::string(token);
}

const Url& NativeControlIngress::directBase() {
    static const Url base = originOf(ServiceEndpoints::standard().apiHost);
    return base;
}

std::vector<HTTPSRequest> NativeControlIngress::requests(const HTTPSRequest& request) {
    std::vector<HTTPSRequest> candidates{request};
    const std::string& direct = directBase().text();
    for (const auto path : ingressPaths) {
        // Equal to comparing with direct + path, without building that string: the sizes make
        // prefix and suffix meet exactly, so a trailing query does not match.
        if (request.url.size() == direct.size() + path.size() && request.url.starts_with(direct) &&
            request.url.ends_with(path)) {
            // Method, headers, body and time-out are carried over; only the URL changes.
            HTTPSRequest origin = request;
            origin.url = cdnBase().text() + std::string(path);
            candidates.push_back(std::move(origin));
            break;
        }
    }
    return candidates;
}

bool NativeControlIngress::isTransient(TransportError error) noexcept {
    switch (error) {
    case TransportError::timedOut:
    case TransportError::cannotConnect:
    case TransportError::cannotFindHost:
    case TransportError::dnsFailed:
    case TransportError::connectionLost:
    case TransportError::notConnected:
    case TransportError::secureConnectionFailed:
        return true;
    case TransportError::certificateUntrusted:
    case TransportError::cancelled:
    case TransportError::bodyTooLarge:
    case TransportError::other:
        return false;
    }
    // Reached only by a value that is no enumerator; without a default case, compilers can warn
    // about an enumerator left out above.
    return false;
}

bool NativeControlIngress::isTransient(const std::exception& error) noexcept {
    // The pointer form of dynamic_cast gives null for another exception type instead of throwing,
    // as noexcept needs.
    const auto* transport = dynamic_cast<const HTTPSTransportError*>(&error);
    return transport != nullptr && isTransient(transport->error());
}

} // namespace quenvar

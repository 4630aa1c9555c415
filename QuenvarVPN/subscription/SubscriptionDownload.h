#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/HTTPSTransport.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

class Url;

// How a subscription download failed below the access and size rules: a transport error, or an HTTP status.
class SubscriptionDownloadFailure : public Error {
public:
    enum class Kind { transport, http };

    static SubscriptionDownloadFailure transport(TransportError error);
    // Described with "ui.subscriptionHTTPError" and the status.
    static SubscriptionDownloadFailure http(int status);

    Kind kind() const noexcept { return kind_; }
    TransportError transportError() const noexcept { return transportError_; }
    int status() const noexcept { return status_; }

private:
    SubscriptionDownloadFailure(Kind kind, TransportError error, int status, std::string description);

    Kind kind_;
    TransportError transportError_;
    int status_;
};

// Who asks: the values of the GET's identity headers.
struct SubscriptionIdentity {
    std::string applicationVersion = "0.0.0-dev";
    // language_REGION, as "ru_RU".
    std::string localeIdentifier = "en_US_POSIX";
    std::string operatingSystemVersion;

    // The process's locale (LC_ALL, LC_MESSAGES, LANG) and the system's os-release name and kernel release.
    static SubscriptionIdentity system(std::string applicationVersion);
};

// One subscription exchange on the HTTPS client: the size cap, the redirect rule, the access and status checks and
// the mapping of transport failures. Blocking; a stop request ends it with CancellationError.
class SubscriptionDownload {
public:
    static constexpr std::size_t bodyCap = 10'000'000;
    // Our own bound on a chain of followed redirects; the rule itself allows only the same host.
    static constexpr int maximumRedirects = 5;
    static constexpr std::chrono::seconds getTimeout{20};
    static constexpr std::string_view sizeText = "Подписка превышает допустимый размер.";

    // The body and the response, or throws: ClientFailure for a known access word on 401 or 403,
    // ClientError::deviceLimit and accessDenied, the size text, SubscriptionDownloadFailure, CancellationError.
    // The stall limit is the request's time-out clamped to 1...20 s; the whole exchange has 30 s, a POST its
    // time-out clamped to 1...30 s.
    static HTTPSResponse run(HTTPSTransport& transport, const HTTPSRequest& request, std::stop_token stop);

    // A service-API request over its ingress candidates, each with the time-out T / n (T the request's, clamped to
    // 1...30 s). A 408, 502, 503, 504 or a transient transport failure moves on to the next candidate after
    // `onCandidateUnavailable(i)`; any other failure ends it. ClientFailure http without candidates.
    static HTTPSResponse download(HTTPSTransport& transport, const HTTPSRequest& request, std::stop_token stop,
                                  const std::function<void(std::size_t candidate)>& onCandidateUnavailable = {});

    // The GET of a link without a token: the identity headers in their fixed order.
    static HTTPSRequest getRequest(const Url& url, std::string_view installationID,
                                   const SubscriptionIdentity& identity);
};

} // namespace quenvar

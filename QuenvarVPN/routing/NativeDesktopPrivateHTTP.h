#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarVPN/routing/NativePrivateRequest.h"
#include "QuenvarVPN/routing/NativeProbeEndpoint.h"
#include "QuenvarVPN/routing/NativeServerReply.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace quenvar {

// One routing-API request through a running core's authenticated SOCKS5 listener on 127.0.0.1 (socks5h: the core
// resolves the API host), with the purpose's user name and the endpoint's password. Nothing is sent unless the
// request passes the private allow-list. No redirect, no cookie, 8 s without data at most and 12 s in all; the reply's
// response timing is the transfer's time from the first response byte to its end. One instance serves one request;
// `cancel` may come from any thread at any time.
class NativeDesktopPrivateHTTP {
public:
    using Purpose = NativePrivatePurpose;

    static constexpr std::chrono::milliseconds stallLimit{8'000};
    static constexpr std::chrono::milliseconds totalLimit{12'000};
    static constexpr double longestResponseSeconds = 12.1;

    NativeDesktopPrivateHTTP(std::int64_t limit, NativeProbeEndpoint endpoint, Purpose purpose,
                             HTTPSTransport& transport, const BundleInfo& bundle, const Clock& clock = Clock::system());

    // Throws NativeRoutingError: format for a request outside the allow-list (nothing sent), a status other than 200,
    // a media type other than application/json, a length over the limit or a redirect or another URL in the
    // transfer's metrics; cancelled for a second run or one after `cancel`; the service's error for its statuses and
    // headers; expired for an unusable Date, Age or response timing; unavailable for a transient network failure,
    // time-outs included. A cancel (or `stop`) during the transfer ends it with CancellationError, whatever came first.
    NativeServerReply run(const HTTPSRequest& request, std::stop_token stop = {});
    void cancel() noexcept;

private:
    NativeServerReply runSession(HTTPSRequest request);

    const std::int64_t limit_;
    const NativeProbeEndpoint endpoint_;
    const Purpose purpose_;
    HTTPSTransport& transport_;
    const BundleInfo& bundle_;
    const Clock& clock_;
    std::mutex lock_;
    bool cancelled_ = false;
    bool used_ = false;
    std::stop_source stop_;
};

// The response timing of a returned transfer: its metrics must show no redirect, a 200 and the URL asked for
// (format otherwise), and a first and last response byte at most 12.1 s apart (expired otherwise).
double nativePrivateResponseSeconds(const HTTPSResponse& response, const std::string& requestURL);

} // namespace quenvar

#pragma once

#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSTransport.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace quenvar {

// True when the Content-Type's media type, without its parameters and surrounding blanks, is application/json.
// Type and subtype are compared without regard to ASCII case, as HTTP defines them.
bool isNativeJSONMediaType(const std::optional<std::string>& contentType);

// One routing-API request straight to the service: a fresh exchange (no cookies, cache or reused connection), no
// redirect followed, a hard cap on the body and short time-outs, and the response gate. One instance serves one
// request; `cancel` may come from any thread at any time.
class NativeHTTPRequest {
public:
    static constexpr std::chrono::milliseconds stallLimit{10'000}; // the longest pause between two pieces of data
    static constexpr std::chrono::milliseconds totalLimit{12'000}; // the whole transfer

    // `limit` is the largest body accepted, in bytes.
    NativeHTTPRequest(std::int64_t limit, HTTPSTransport& transport, const BundleInfo& bundle);

    // Runs the request with the bundle's version headers added; the response's body is the whole body. Throws
    // NativeRoutingError: cancelled when `cancel` came first (nothing is sent); the service's error for its
    // statuses and headers; unavailable for any other status, an announced length over the limit, a media type
    // other than application/json, a time-out, a network failure and a cancellation during the transfer; format for
    // a body that grows past the limit.
    HTTPSResponse run(HTTPSRequest request);
    void cancel() noexcept;

private:
    std::int64_t limit_;
    HTTPSTransport& transport_;
    const BundleInfo& bundle_;
    std::mutex lock_;
    bool cancelled_ = false;
    std::stop_source stop_;
};

} // namespace quenvar

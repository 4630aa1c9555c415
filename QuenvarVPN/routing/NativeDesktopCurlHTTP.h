#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarVPN/routing/NativePrivateRequest.h"
#include "QuenvarVPN/routing/NativeProbeEndpoint.h"
#include "QuenvarVPN/routing/NativeServerReply.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

// The curl child of a request could not be joined: its end was never observed.
class NativeDesktopHTTPJoinFailure : public Error {
public:
    enum class Code { unknown };

    NativeDesktopHTTPJoinFailure()
        : Error("unknown") {}
    Code code() const noexcept { return Code::unknown; }
};

// One routing-API request through a running core's authenticated SOCKS5 listener, carried by /usr/bin/curl as an
// owned child with its whole configuration on standard input (nothing secret on its command line), its output read
// strictly: HTTP/1.x, 200 only, JSON only, bounded sizes, the headers that matter at most once each.
class NativeDesktopCurlHTTP {
public:
    using Purpose = NativePrivatePurpose;

    static constexpr double joinSeconds = 13;
    static constexpr std::size_t maximumConfigurationBytes = 16'384;

    NativeDesktopCurlHTTP(std::int64_t limit, NativeProbeEndpoint endpoint, Purpose purpose, const BundleInfo& bundle,
                          const Clock& clock = Clock::system());

    // Checks the request against the private allow-list (format, nothing started), then runs curl for at most 13 s.
    // Throws NativeRoutingError: cancelled when `cancel` or `stop` came before or during the run; unavailable when
    // curl could not start, ran out of time or failed; format for a broken configuration value or output; the
    // service's error for its statuses; expired for an unusable timing trailer, Date or Age. Throws
    // NativeDesktopHTTPJoinFailure when curl's end could not be confirmed.
    NativeServerReply run(const HTTPSRequest& request, std::stop_token stop = {});
    void cancel() noexcept;

    // curl's configuration for the request, one option a line, the header fields (the bundle's version headers
    // added) sorted by name. Throws format for a value holding NUL or a text over 16,384 bytes.
    std::string configuration(const HTTPSRequest& request) const;

    // Reads curl's output: the response heads (at most four 100 or 103 interim ones before the final one) within
    // the first 32,768 bytes, the body, and the timing trailer after the last marker. Throws NativeRoutingError.
    static NativeServerReply parseOutput(std::string_view output, std::int64_t limit, double started);

    // Trusts only this CA bundle: for a test server. The product never sets it.
    std::optional<std::filesystem::path> caBundle;

private:
    NativeServerReply perform(const HTTPSRequest& request);
    bool isCancelled() noexcept;

    std::mutex lock_;
    const std::int64_t limit_;
    const NativeProbeEndpoint endpoint_;
    const Purpose purpose_;
    const BundleInfo& bundle_;
    const Clock& clock_;
    bool cancelled_ = false;
};

// A value as a double-quoted string of curl's configuration: tab, line feed, carriage return, quote and backslash
// escaped. Throws NativeRoutingError format for a value holding NUL.
std::string curlConfigQuote(std::string_view value);

// The timing trailer "time_starttransfer time_total": exactly two decimal numbers with 0 <= a <= b <= 8.1; the time
// from the first response byte to the end, b - a. Throws NativeRoutingError expired for anything else.
double parseCurlTiming(std::string_view line);

} // namespace quenvar

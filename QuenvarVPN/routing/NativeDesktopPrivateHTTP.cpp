/*
 * Carries one checked request through the core's local SOCKS5 listener and turns the transfer into
 * a reply with its body and timings. `run` validates, claims the instance's single use, links the
 * caller's stop token to `cancel` and passes a copy on to `runSession`. There a header callback
 * judges the response head and reads the server's time, and once the transfer returns, its metrics
 * are checked and the body is moved out. `cancelled_` and `stop_` change together under `lock_`,
 * so a cancel both interrupts the transfer and overrides its result.
 */
#include "QuenvarVPN/routing/NativeDesktopPrivateHTTP.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarVPN/routing/NativeHTTPRequest.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include <cmath>
#include <optional>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

// The view borrows the string inside `value` and must not outlive it. A temporary argument lasts
// to the end of the full expression, which is enough for the calls below.
std::optional<std::string_view> viewOf(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// The failure a transport error stands for once the transfer has ended.
Code codeOf(const HTTPSTransportError& error) {
    if (NativeControlIngress::isTransient(error.error())) {
        return Code::unavailable;
    }
    if (error.error() == TransportError::cancelled) {
        return Code::cancelled;
    }
    return Code::format; // an oversized body, a refused certificate and every other failure
}

} // namespace

double nativePrivateResponseSeconds(const HTTPSResponse& response, const std::string& requestURL) {
    const HTTPSMetrics& metrics = response.metrics;
    if (metrics.redirectCount != 0 || !metrics.effectiveURL || response.status != 200 ||
        *metrics.effectiveURL != requestURL) {
        throw NativeRoutingError(Code::format);
    }
    if (!metrics.startTransfer || !metrics.total) {
        throw NativeRoutingError(Code::expired);
    }
    const double start = std::chrono::duration<double>(*metrics.startTransfer).count();
    const double end = std::chrono::duration<double>(*metrics.total).count();
    // The bound leaves 0.1 s over the 12 s total limit. A first byte at 0.2 s and an end at 1.0 s
    // give 0.8; 0 and 12.2 are refused as expired.
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0 || start > end ||
        end - start > NativeDesktopPrivateHTTP::longestResponseSeconds) {
        throw NativeRoutingError(Code::expired);
    }
    return end - start;
}

NativeDesktopPrivateHTTP::NativeDesktopPrivateHTTP(std::int64_t limit, NativeProbeEndpoint endpoint, Purpose purpose,
                                                   HTTPSTransport& transport, const BundleInfo& bundle,
                                                   const Clock& clock)
    : limit_(limit)
    , endpoint_(std::move(endpoint))
    , purpose_(purpose)
    , transport_(transport)
    , bundle_(bundle)
    , clock_(clock) {}

NativeServerReply NativeDesktopPrivateHTTP::run(const HTTPSRequest& request, std::stop_token stop) {
    // Validation comes before the claim, so a refused request does not use up the instance. It
    // also proves the limit positive, which the cast to `std::size_t` in `runSession` relies on.
    validateNativePrivateRequest(request, limit_, endpoint_.port, endpoint_.password, purpose_, bundle_);
    {
        const std::lock_guard guard(lock_);
        if (cancelled_ || used_) {
            throw NativeRoutingError(Code::cancelled);
        }
        used_ = true;
    }
    // Linux has no older system to hand the request to curl for: the libcurl session is the only leg.
    const std::stop_callback cancelOnStop(stop, [this] { cancel(); });
    // If `stop` was requested already, the callback ran inside its own constructor and
    // `cancelled_` is set by now. `cancel` takes `lock_`, so the guard above had to be released
    // first.
    return runSession(request);
}

NativeServerReply NativeDesktopPrivateHTTP::runSession(HTTPSRequest request) {
    NativeServerReply reply;
    {
        const std::lock_guard guard(lock_);
        // A cancel that lands after the claim in `run` is caught here, before the transport is
        // called, and ends as CancellationError.
        if (cancelled_) {
            throw CancellationError();
        }
        reply.started = nativeUptimeSeconds(clock_);
    }
    const auto cap = static_cast<std::size_t>(limit_);
    request = applyNativeVersionHeaders(std::move(request), bundle_);
    request.proxy =
        Socks5Proxy{"127.0.0.1", endpoint_.port, std::string(nativePrivateUsername(purpose_)), endpoint_.password};
    request.bodyCap = cap;
    request.stallTimeout = stallLimit;
    request.totalTimeout = totalLimit;
    std::optional<double> seconds;
    // The callback writes to `reply` and `seconds` by reference; both are locals that outlive the
    // `perform` call below. `seconds` stays empty until a head has passed every check.
    request.onHeaders = [&](int status, const HTTPSHeaders& headers) {
        const auto field = [&headers](std::string_view name) {
            return headers.first(name);
        };
        const auto bypass = field("X-Quenvar-Bypass-State");
        if (const auto code = nativeResponseError(status, viewOf(field("X-Quenvar-Access")), viewOf(bypass),
                                                  viewOf(field("X-Quenvar-Error")))) {
            throw NativeRoutingError(*code);
        }
        // The service's own error was asked for first; testing the status earlier would hide it
        // behind `format`.
        if (status != 200 || !isNativeJSONMediaType(field("Content-Type")) || headers.declaresLengthAbove(cap)) {
            throw NativeRoutingError(Code::format);
        }
        seconds = nativeServerSeconds(viewOf(field("Date")), viewOf(field("Age")));
        reply.bypassMaintenance = nativeBypassMaintenance(viewOf(bypass));
    };

    // The first outcome wins, except that a cancel turns every outcome into the cancellation error.
    const auto outcome = [this](auto&& deliver) -> NativeServerReply {
        try {
            // The transfer runs without the lock, since holding it would block `cancel` until the
            // transfer ended. The flag is read only afterwards.
            NativeServerReply value = deliver();
            const std::lock_guard guard(lock_);
            if (cancelled_) {
                throw CancellationError();
            }
            return value;
        } catch (const NativeRoutingError&) {
            const std::lock_guard guard(lock_);
            if (cancelled_) {
                throw CancellationError();
            }
            throw;
        }
    };
    return outcome([&] {
        HTTPSResponse response;
        try {
            response = transport_.perform(request, stop_.get_token());
        } catch (const HTTPSTransportError& error) {
            throw NativeRoutingError(codeOf(error));
        }
        // No server time means that no response head was accepted, even though the transport
        // reported no error.
        if (!seconds) {
            throw NativeRoutingError(Code::unavailable);
        }
        reply.responseSeconds = nativePrivateResponseSeconds(response, request.url);
        reply.serverSeconds = *seconds;
        reply.data = std::move(response.body);
        return reply;
    });
}

void NativeDesktopPrivateHTTP::cancel() noexcept {
    const std::lock_guard guard(lock_);
    cancelled_ = true;
    // Callbacks registered on this source's tokens run here, on the cancelling thread and with
    // `lock_` held, so they must not take that lock.
    stop_.request_stop();
}

} // namespace quenvar

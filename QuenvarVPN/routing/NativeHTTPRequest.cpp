/*
 * Sends one request straight through the transport and accepts the response only if its head
 * passes a gate. `run` adds the version headers, sets the size and time limits and installs
 * `judgeResponseHead` as the header callback, then maps transport failures to routing errors.
 * `cancel` sets a flag that stops a later `run` and a stop request that reaches a transfer under
 * way.
 */
#include "QuenvarVPN/routing/NativeHTTPRequest.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/routing/NativeServerReply.h"
#include "QuenvarVPN/routing/NativeVersionHeaders.h"

#include <algorithm>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

// Step 1 of the gate, on the final response head, before any body byte is taken.
void judgeResponseHead(int status, const HTTPSHeaders& headers, std::size_t limit) {
    const auto field = [&](std::string_view name) {
        return headers.first(name);
    };
    const auto access = field("X-Quenvar-Access");
    const auto bypass = field("X-Quenvar-Bypass-State");
    const auto error = field("X-Quenvar-Error");
    const auto view = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    // Asked first, because a service error with a status other than 200 would otherwise be
    // reported as plain `unavailable`.
    if (const auto code = nativeResponseError(status, view(access), view(bypass), view(error))) {
        throw NativeRoutingError(*code);
    }
    if (status != 200 || headers.declaresLengthAbove(limit) || !isNativeJSONMediaType(field("Content-Type"))) {
        throw NativeRoutingError(Code::unavailable);
    }
}

} // namespace

bool isNativeJSONMediaType(const std::optional<std::string>& contentType) {
    if (!contentType) {
        return false;
    }
    const std::string_view value(*contentType);
    // Without a semicolon `find` gives npos and the whole value is kept. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON " and then trimmed.
    const std::string_view type = trimmedAscii(value.substr(0, value.find(';')), asciiSpaceAndTab);
    return equalsIgnoringAsciiCase(type, "application/json");
}

NativeHTTPRequest::NativeHTTPRequest(std::int64_t limit, HTTPSTransport& transport, const BundleInfo& bundle)
    : limit_(limit)
    , transport_(transport)
    , bundle_(bundle) {}

HTTPSResponse NativeHTTPRequest::run(HTTPSRequest request) {
    {
        const std::lock_guard guard(lock_);
        // The lock covers this test alone and is free during the transfer, so `cancel` can still
        // get in.
        if (cancelled_) {
            throw NativeRoutingError(Code::cancelled);
        }
    }
    // A negative limit becomes 0; cast directly, -1 would turn into the largest possible cap.
    const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(limit_, 0));
    request = applyNativeVersionHeaders(std::move(request), bundle_);
    request.bodyCap = cap;
    request.totalTimeout = totalLimit;
    request.stallTimeout = stallLimit;
    request.onHeaders = [cap](int status, const HTTPSHeaders& headers) {
        judgeResponseHead(status, headers, cap);
    };
    try {
        return transport_.perform(request, stop_.get_token());
    } catch (const HTTPSTransportError& error) {
        throw NativeRoutingError(error.error() == TransportError::bodyTooLarge ? Code::format : Code::unavailable);
    }
}

void NativeHTTPRequest::cancel() noexcept {
    const std::lock_guard guard(lock_);
    cancelled_ = true;
    stop_.request_stop();
}

} // namespace quenvar

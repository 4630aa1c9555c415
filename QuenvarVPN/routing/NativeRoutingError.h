#pragma once

#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Error.h"

#include <optional>
#include <string_view>

namespace quenvar {

// The one error of the routing API, its documents and its transports. Each case carries a fixed Russian text for
// the user; the access cases also map onto the application-wide failure codes.
class NativeRoutingError : public Error {
public:
    enum class Code {
        format,      // a document, header value or body breaks its shape or size limit
        expired,     // server time unusable, a document outside its validity window, a session past its deadline
        unavailable, // a transport failure or an HTTP status the mapping does not name
        unauthorized,
        revoked,
        rateLimited,
        cancelled, // the operation or its permit was cancelled
        noRoute,
        automaticUnavailable,
        deviceRevoked,
        accountExpired,
        accountLimited,
        accountDisabled,
        updateRequired,
        bypassMaintenance,
    };

    explicit NativeRoutingError(Code code);

    Code code() const noexcept { return code_; }
    std::string_view errorDescription() const noexcept { return errorDescription(code_); }
    std::optional<ClientFailureCode> clientFailure() const noexcept { return clientFailure(code_); }

    static std::string_view errorDescription(Code code) noexcept;
    // The failure code of the cases from `revoked` on; none before it and for the cases without one.
    static std::optional<ClientFailureCode> clientFailure(Code code) noexcept;

private:
    Code code_;
};

inline constexpr int nativeRoutingErrorCodeCount = 15;

// The case name ("format", "rateLimited", ...).
std::string_view rawValue(NativeRoutingError::Code code) noexcept;

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Error.h"

#include <optional>
#include <string_view>

namespace quenvar {

// The failure codes of the subscription, account and route operations. Raw values are the case names.
enum class ClientFailureCode {
    address,
    format,
    size,
    depth,
    ambiguousProfile,
    metadata,
    deviceLimit,
    http,
    timeout,
    storage,
    coreUnavailable,
    vpnPermission,
    tunnel,
    unhealthy,
    expired,
    accessDenied,
    automaticUnavailable,
    routeUnavailable,
    deviceRemoval,
    deviceRevoked,
    trafficLimit,
    subscriptionDisabled,
    updateRequired,
    bypassMaintenance,
};

inline constexpr int clientFailureCodeCount = 24;

std::string_view rawValue(ClientFailureCode code) noexcept;
std::optional<ClientFailureCode> clientFailureCode(std::string_view rawValue) noexcept;

// The thrown form of a ClientFailureCode.
class ClientFailure : public Error {
public:
    explicit ClientFailure(ClientFailureCode code);

    ClientFailureCode code() const noexcept { return code_; }

private:
    ClientFailureCode code_;
};

} // namespace quenvar

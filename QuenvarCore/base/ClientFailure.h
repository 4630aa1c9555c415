#pragma once

#include "QuenvarCore/base/Error.h"

#include <optional>
#include <string>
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

// The thrown form of a ClientFailureCode; what() is the code's description.
class ClientFailure : public Error {
public:
    explicit ClientFailure(ClientFailureCode code);

    ClientFailureCode code() const noexcept { return code_; }

    // The text shown for a code: a Russian sentence, or an interface key's text in the current language (looked
    // up at each call). Codes that other roads also report share those roads' sentence.
    static std::string description(ClientFailureCode code);
    // The subscription may not be used now: access denied, device revoked, expired, traffic limit, disabled or
    // device limit.
    static bool blocksAccount(ClientFailureCode code) noexcept;
    // The service withdrew the subscription or this device: accessDenied and deviceRevoked only.
    static bool revokesAccess(ClientFailureCode code) noexcept;
    // The service's access word: "device-revoked", "expired", "limited", "disabled" or "access-denied", compared
    // exactly. Any other word, and no word, give none.
    static std::optional<ClientFailureCode> fromAccessState(std::optional<std::string_view> word) noexcept;

private:
    ClientFailureCode code_;
};

} // namespace quenvar

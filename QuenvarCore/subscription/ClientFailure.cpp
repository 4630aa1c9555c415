/*
 * Maps failure codes to text and back through one table indexed by the enum's numeric value.
 * rawValue indexes it directly, clientFailureCode searches it and turns the position back into a
 * code, and ClientFailure uses the text as its message.
 */
#include "QuenvarCore/subscription/ClientFailure.h"

#include <array>
#include <string>

namespace quenvar {
namespace {

// Rows must follow the enum's order, address at 0 and format at 1: the assertion below compares
// only counts, so two swapped rows would still compile.
constexpr std::array<std::string_view, clientFailureCodeCount> rawValues = {
    "address",
    "format",
    "size",
    "depth",
    "ambiguousProfile",
    "metadata",
    "deviceLimit",
    "http",
    "timeout",
    "storage",
    "coreUnavailable",
    "vpnPermission",
    "tunnel",
    "unhealthy",
    "expired",
    "accessDenied",
    "automaticUnavailable",
    "routeUnavailable",
    "deviceRemoval",
    "deviceRevoked",
    "trafficLimit",
    "subscriptionDisabled",
    "updateRequired",
    "bypassMaintenance",
};

static_assert(static_cast<int>(ClientFailureCode::bypassMaintenance) + 1 == clientFailureCodeCount);

} // namespace

std::string_view rawValue(ClientFailureCode code) noexcept {
    return rawValues[static_cast<std::size_t>(code)];
}

std::optional<ClientFailureCode> clientFailureCode(std::string_view raw) noexcept {
    for (std::size_t index = 0; index < rawValues.size(); ++index) {
        if (rawValues[index] == raw) {
            return static_cast<ClientFailureCode>(index);
        }
    }
    return std::nullopt;
}

// The localized descriptions arrive with the subscription core; until then the raw value describes the case.
ClientFailure::ClientFailure(ClientFailureCode code)
    : Error(std::string(rawValue(code)))
    , code_(code) {}

} // namespace quenvar

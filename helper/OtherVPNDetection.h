#pragma once

#include "QuenvarCore/platform/RouteInspection.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// Well-known public addresses whose routes tell where public traffic goes. Only their routes are looked up:
// nothing is ever sent to them.
inline constexpr std::array<std::string_view, 2> otherVPNProbeDestinations = {"1.1.1.1", "8.8.8.8"};

// The foreign tunnel interface that the route of the first, then the second destination leads into; absent when
// neither does.
std::optional<std::string> otherVPNActive(const RouteInspection& routes);

// The interface of the default route when it is a physical one: none when there is no default route or it leaves
// through a loopback ("lo…") or tunnel interface.
std::optional<std::string> physicalDefaultInterface(const RouteInspection& routes);

} // namespace quenvar

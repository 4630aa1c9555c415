#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

class RouteInspector;
class PhysicalPPPInterfaces;

// The route look-ups the check needs, injected so that the helper wires the system's and tests their doubles.
struct RouteInspection {
    // The interface of the route to a destination; absent when there is none (unreachable included).
    std::function<std::optional<std::string>(std::string_view destination)> routeInterface;
    // Names of PPP interfaces that belong to ordinary, non-VPN services.
    std::function<std::vector<std::string>()> physicalPPPInterfaceNames;
    std::function<bool(std::string_view interfaceName, const std::vector<std::string>& physicalPPPNames)>
        isTunnelInterface;
};

// Well-known public addresses whose routes tell where public traffic goes. Only their routes are looked up:
// nothing is ever sent to them.
inline constexpr std::array<std::string_view, 2> otherVPNProbeDestinations = {"1.1.1.1", "8.8.8.8"};

// The foreign tunnel interface that the route of the first, then the second destination leads into; absent when
// neither does.
std::optional<std::string> otherVPNActive(const RouteInspection& routes);

// The interface of the default route when it is a physical one: none when there is no default route or it leaves
// through a loopback ("lo…") or tunnel interface.
std::optional<std::string> physicalDefaultInterface(const RouteInspection& routes);

// The system's look-ups: routes and link kinds from rtnetlink, PPP links of ordinary services from the network
// manager. Both objects must outlive the result.
RouteInspection systemRouteInspection(RouteInspector& routes, PhysicalPPPInterfaces& pppInterfaces);

} // namespace quenvar

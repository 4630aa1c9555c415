#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

class RouteInspector;
class PhysicalPPPInterfaces;

// The route look-ups that the other-VPN check, the start and the application's route checks need, injected so that
// each program wires the system's and tests their doubles.
struct RouteInspection {
    // The interface of the route to a destination; absent when there is none (unreachable included).
    std::function<std::optional<std::string>(std::string_view destination)> routeInterface;
    // Names of PPP interfaces that belong to ordinary, non-VPN services.
    std::function<std::vector<std::string>()> physicalPPPInterfaceNames;
    std::function<bool(std::string_view interfaceName, const std::vector<std::string>& physicalPPPNames)>
        isTunnelInterface;
};

// The system's look-ups: routes and link kinds from rtnetlink, PPP links of ordinary services from the network
// manager. Both objects must outlive the result.
RouteInspection systemRouteInspection(RouteInspector& routes, PhysicalPPPInterfaces& pppInterfaces);

} // namespace quenvar

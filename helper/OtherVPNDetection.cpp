/*
 * Classifies the interfaces that routes lead to, to find a foreign tunnel or the physical default
 * link.
 */
#include "helper/OtherVPNDetection.h"

namespace quenvar {

std::optional<std::string> otherVPNActive(const RouteInspection& routes) {
    for (std::string_view destination : otherVPNProbeDestinations) {
        std::optional<std::string> interfaceName = routes.routeInterface(destination);
        // The physical PPP names let a real PPP link be told from a PPP tunnel. A destination
        // without a route is skipped and the next one tried.
        if (interfaceName && routes.isTunnelInterface(*interfaceName, routes.physicalPPPInterfaceNames())) {
            return interfaceName;
        }
    }
    return std::nullopt;
}

std::optional<std::string> physicalDefaultInterface(const RouteInspection& routes) {
    std::optional<std::string> route = routes.routeInterface("default");
    if (!route || route->starts_with("lo") || routes.isTunnelInterface(*route, routes.physicalPPPInterfaceNames())) {
        return std::nullopt;
    }
    return route;
}

} // namespace quenvar

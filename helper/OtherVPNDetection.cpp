#include "helper/OtherVPNDetection.h"

#include "QuenvarCore/platform/NetworkInspection.h"
#include "QuenvarCore/platform/PhysicalPPPInterfaces.h"
#include "QuenvarCore/platform/RouteInspector.h"

#include <set>

namespace quenvar {

std::optional<std::string> otherVPNActive(const RouteInspection& routes) {
    for (std::string_view destination : otherVPNProbeDestinations) {
        std::optional<std::string> interfaceName = routes.routeInterface(destination);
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

RouteInspection systemRouteInspection(RouteInspector& routes, PhysicalPPPInterfaces& pppInterfaces) {
    return RouteInspection{
        [&routes](std::string_view destination) { return routes.routeInterface(destination); },
        [&pppInterfaces] {
            const std::set<std::string> names = pppInterfaces.physicalPPPInterfaceNames();
            return std::vector<std::string>(names.begin(), names.end());
        },
        [&routes](std::string_view interfaceName, const std::vector<std::string>& physicalPPPNames) {
            return isTunnelInterface(interfaceName,
                                     std::set<std::string>(physicalPPPNames.begin(), physicalPPPNames.end()),
                                     routes.linkKind(interfaceName));
        },
    };
}

} // namespace quenvar

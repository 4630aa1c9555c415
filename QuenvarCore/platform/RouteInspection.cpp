/*
 * Binds the route inspector and the PPP list into the callbacks of one RouteInspection.
 */
#include "QuenvarCore/platform/RouteInspection.h"

#include "QuenvarCore/platform/NetworkInspection.h"
#include "QuenvarCore/platform/PhysicalPPPInterfaces.h"
#include "QuenvarCore/platform/RouteInspector.h"

#include <set>

namespace quenvar {

RouteInspection systemRouteInspection(RouteInspector& routes, PhysicalPPPInterfaces& pppInterfaces) {
    // The callbacks hold references, so routes and pppInterfaces must outlive the returned object
    // and its copies. Each call queries them anew.
    return RouteInspection{
        [&routes](std::string_view destination) { return routes.routeInterface(destination); },
        [&pppInterfaces] {
            const std::set<std::string> names = pppInterfaces.physicalPPPInterfaceNames();
            return std::vector<std::string>(names.begin(), names.end());
        },
        [&routes](std::string_view interfaceName, const std::vector<std::string>& physicalPPPNames) {
            // The names come back as a vector and are made a set again for the lookup; the link
            // kind is fetched even when the name alone decides.
            return isTunnelInterface(interfaceName,
                                     std::set<std::string>(physicalPPPNames.begin(), physicalPPPNames.end()),
                                     routes.linkKind(interfaceName));
        },
    };
}

} // namespace quenvar

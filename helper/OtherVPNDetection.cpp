#include "helper/OtherVPNDetection.h"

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

} // namespace quenvar

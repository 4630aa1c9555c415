#pragma once

#include "QuenvarCore/platform/RouteInspector.h"

namespace quenvar {

// Answers from the kernel of the calling thread's network namespace: routes by rtnetlink (RTM_GETROUTE, the
// kernel's own look-up with its policy rules, as `ip route get` does), links by RTM_GETLINK, addresses by
// getifaddrs. Nothing is sent on the network.
class LinuxRouteInspector final : public RouteInspector {
public:
    std::optional<std::string> routeInterface(std::string_view destination) override;
    std::optional<std::string> interfaceName(std::string_view ipv4Address) override;
    unsigned interfaceIndex(std::string_view name) override;
    std::string linkKind(std::string_view name) override;
    std::optional<unsigned> linkType(std::string_view name) override;
};

} // namespace quenvar

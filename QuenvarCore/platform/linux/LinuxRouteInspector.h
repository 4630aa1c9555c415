#pragma once

#include "QuenvarCore/platform/NetworkLinks.h"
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

// The link dump of the calling thread's network namespace (RTM_GETLINK with NLM_F_DUMP); a kernel that does not
// answer within 2 s gives none.
class LinuxNetworkLinks final : public NetworkLinks {
public:
    std::optional<std::vector<NetworkLink>> links() override;
};

} // namespace quenvar

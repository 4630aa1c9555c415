#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// Read-only questions about the system's interfaces and routes, answered afresh on every call. None of them throws:
// a failed query gives the empty answer.
class RouteInspector {
public:
    virtual ~RouteInspector() = default;

    // The interface the system would send traffic for `destination` through: a numeric IPv4 or IPv6 address (a text
    // with ":" is IPv6), or "default" for the IPv4 default route. None when there is no route, the route does not
    // deliver (unreachable, blackhole, prohibit), or the text is neither.
    virtual std::optional<std::string> routeInterface(std::string_view destination) = 0;
    // The first interface that carries exactly this IPv4 address.
    virtual std::optional<std::string> interfaceName(std::string_view ipv4Address) = 0;
    // The interface's index; 0 when there is no interface of that name.
    virtual unsigned interfaceIndex(std::string_view name) = 0;
    // The link's kind as the kernel names it ("wireguard", "tun", "veth"…); empty when it has none or is unknown.
    virtual std::string linkKind(std::string_view name) = 0;
    // The link's hardware type, an ARPHRD_* number (ARPHRD_ETHER for Ethernet, Wi-Fi and veth alike); none when there
    // is no link of that name.
    virtual std::optional<unsigned> linkType(std::string_view name) = 0;
};

} // namespace quenvar

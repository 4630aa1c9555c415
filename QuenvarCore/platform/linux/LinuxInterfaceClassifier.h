#pragma once

#include "QuenvarCore/platform/InterfaceClassifier.h"
#include "QuenvarCore/platform/RouteInspector.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quenvar {

// What Linux tells of one link.
struct LinkFacts {
    // /sys/class/net/N/wireless or /sys/class/net/N/phy80211 exists.
    bool wireless = false;
    // /sys/class/net/N/uevent has the line "DEVTYPE=wwan".
    bool wwan = false;
    // ARPHRD_*; none when there is no such link.
    std::optional<unsigned> linkType;
    // IFLA_INFO_KIND; empty for a link made by a hardware driver.
    std::string kind;
};

// Wi-Fi when wireless; cellular when WWAN; wired Ethernet for an Ethernet link (ARPHRD_ETHER) of a hardware driver
// (no kind), a veth (containers and test links) or an aggregate of hardware ports ("bond", "team"); every other link
// is other: bridge, macvlan, vlan, vxlan, dummy, tun and tap (kind "tun"), wireguard, ppp, loopback, any kind not
// named here.
InterfaceType classifyLink(const LinkFacts& facts) noexcept;

// Reads the facts from sysfs under `sysfsRoot` and from rtnetlink (kind and link type through `routes`). sysfs shows
// the network namespace of whoever mounted it, so a namespace's links are read from a sysfs mounted in it.
class LinuxInterfaceClassifier final : public InterfaceClassifier {
public:
    explicit LinuxInterfaceClassifier(RouteInspector& routes, std::filesystem::path sysfsRoot = "/sys");

    InterfaceType type(std::string_view name) noexcept override;

private:
    // None for a name the kernel could not have given a link.
    std::optional<LinkFacts> facts(std::string_view name);

    RouteInspector& routes_;
    std::filesystem::path sysfsRoot_;
};

} // namespace quenvar

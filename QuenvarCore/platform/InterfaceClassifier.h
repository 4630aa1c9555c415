#pragma once

#include <string_view>

namespace quenvar {

// The kinds of network link a protected attempt may run over, and everything else.
enum class InterfaceType {
    wifi,
    cellular,
    wiredEthernet,
    other,
};

// Tells what kind of link an interface is, now. An allow-list: whatever is not plainly Wi-Fi, cellular or wired
// Ethernet (tunnels, bridges, virtual links, loopback, links that are gone) is other.
class InterfaceClassifier {
public:
    virtual ~InterfaceClassifier() = default;
    // Never throws: a failed look-up gives other.
    virtual InterfaceType type(std::string_view name) noexcept = 0;
};

} // namespace quenvar

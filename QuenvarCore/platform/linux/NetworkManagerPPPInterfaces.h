#pragma once

#include "QuenvarCore/platform/PhysicalPPPInterfaces.h"

#include <string>

namespace quenvar {

// The PPP interfaces of NetworkManager's devices: PPPoE devices, and modem and Bluetooth devices whose IP
// interface is a PPP link. VPN connections are not devices there, so their PPP links never appear. Where
// NetworkManager does not run the set is empty.
class NetworkManagerPPPInterfaces final : public PhysicalPPPInterfaces {
public:
    // NetworkManager's device types whose PPP links are ordinary links.
    static constexpr unsigned deviceTypeBluetooth = 5;
    static constexpr unsigned deviceTypeModem = 8;
    static constexpr unsigned deviceTypePPP = 23;
    // At most this many devices are asked about.
    static constexpr std::size_t maximumDevices = 256;

    // An empty `busAddress` means the system bus; tests pass a private bus's address.
    explicit NetworkManagerPPPInterfaces(std::string busAddress = {});

    std::set<std::string> physicalPPPInterfaceNames() override;

private:
    std::string busAddress_;
};

} // namespace quenvar

#pragma once

#include <set>
#include <string>

namespace quenvar {

// The PPP interfaces that belong to ordinary links (PPPoE, modems, mobile broadband, Bluetooth), which are not
// tunnels even though their names begin "ppp".
class PhysicalPPPInterfaces {
public:
    virtual ~PhysicalPPPInterfaces() = default;
    // Read afresh on every call; empty when the system's network settings cannot be read.
    virtual std::set<std::string> physicalPPPInterfaceNames() = 0;
};

} // namespace quenvar

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenvar {

// One network interface as the kernel lists it.
struct NetworkLink {
    std::string name;
    unsigned index = 0;
    bool up = false; // administratively up and with a carrier (IFF_UP and IFF_RUNNING)

    friend bool operator==(const NetworkLink&, const NetworkLink&) = default;
};

// The system's interface list, read afresh on every call.
class NetworkLinks {
public:
    virtual ~NetworkLinks() = default;
    // Every link in the kernel's order; none when the list could not be read within 2 s.
    virtual std::optional<std::vector<NetworkLink>> links() = 0;
};

} // namespace quenvar

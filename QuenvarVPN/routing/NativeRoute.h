#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenvar {

// A route the routing API chose and proved: where it leads, whether it is the restricted entry, and the Xray
// configuration that runs it.
struct NativeRoute {
    enum class Role { ordinary, restricted };

    std::string id;
    std::string locationID;
    Role role = Role::ordinary;
    std::string configuration; // Xray JSON
    std::int64_t baseRevision = 0;
    std::vector<std::string> expectedIPs;
};

// What a route resolution is asked for: the subscription, the location's own configuration (none for the
// automatic location), a location to prefer (none: any) and the bypass flag.
struct NativeRouteRequest {
    std::string subscriptionURL;
    std::string installationID;
    std::optional<std::string> location;
    std::optional<std::string> preferredLocationID;
    bool bypass = false;
};

} // namespace quenvar

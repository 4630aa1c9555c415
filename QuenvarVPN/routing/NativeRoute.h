#pragma once

#include "QuenvarVPN/routing/NativeCatalog.h"

#include <optional>
#include <string>
#include <vector>

namespace quenvar {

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

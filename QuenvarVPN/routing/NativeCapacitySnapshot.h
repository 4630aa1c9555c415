#pragma once

#include "QuenvarVPN/routing/NativeCatalog.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// How much room an ordinary route has for a rebalance.
struct NativeRebalanceResource {
    double headroom = 0; // 0...1
    bool eligible = false;

    friend bool operator==(const NativeRebalanceResource&, const NativeRebalanceResource&) = default;
};

// The service's capacity document for the routes of one session catalog.
struct NativeCapacitySnapshot {
    std::map<std::string, std::int64_t> weights;              // route id to 0...1,000,000; 0 means not admitted
    double validUntil = 0;                                    // Unix seconds
    std::map<std::string, NativeRebalanceResource> rebalance; // empty unless asked for and sent

    // Reads a capacity document of at most 65,536 bytes for the session catalog's revision and routes at the server
    // time `now` (+infinity when the session clock is unusable). A `rebalance` section is read only when
    // `rebalanceRequested`; unasked, it is a key too many. Throws NativeRoutingError: expired when
    // generatedAt <= now < validUntil <= generatedAt + 60 fails or the catalog is no longer valid at `now`, format
    // for every broken shape; the strict reader's own error passes on.
    static NativeCapacitySnapshot fromJSON(std::string_view json, std::string_view catalogRevision,
                                           const std::vector<NativeRoute>& catalogRoutes, bool rebalanceRequested,
                                           double catalogValidUntil, double now);
};

} // namespace quenvar

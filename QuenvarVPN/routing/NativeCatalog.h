#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// One route of the service's catalog.
struct NativeRoute {
    // A restricted route is the whitelist-bypass route of its location.
    enum class Role { ordinary, restricted };

    std::string id;
    std::string locationID;
    Role role = Role::ordinary;
    std::string configuration; // the Xray configuration, written compact with sorted keys
    std::string baseRevision;  // 64 lower-case hexadecimal digits
    std::set<std::string> expectedIPs;

    // Reads the proof that the route's server sent back through the route under test and returns the address it
    // observed: at most 8,192 bytes, the exact keys of "quenvar-route-proof", this catalog revision, route and
    // challenge, an observed address among expectedIPs, 1024 "x" of padding, and observedAt less than 15 s from
    // `serverTime`. Throws NativeRoutingError format (or the strict reader's own error).
    std::string verifyProof(std::string_view proof, std::string_view catalogRevision, std::string_view challenge,
                            double serverTime) const;
};

// "ordinary" or "restricted".
std::string_view rawValue(NativeRoute::Role role) noexcept;

// The catalog of places and routes that a routing-API session carries.
struct NativeCatalog {
    struct Place {
        std::string id;
        std::string name;        // shown to the user
        std::string countryCode; // two letters A-Z
    };

    std::string revision;
    double generatedAt = 0; // Unix seconds
    double validUntil = 0;  // Unix seconds
    std::vector<Place> places;
    std::vector<NativeRoute> routes;

    // Reads a catalog document of at most 10,000,000 bytes at the server time `now`. The validity window
    // (generatedAt <= now < validUntil <= generatedAt + 300) is judged before the entries, so a catalog both stale
    // and malformed in its entries is expired. Throws NativeRoutingError: expired for the window, format for every
    // broken shape; the strict reader's own error and the route rules' errors pass on unchanged.
    static NativeCatalog fromJSON(std::string_view json, double now);
};

} // namespace quenvar

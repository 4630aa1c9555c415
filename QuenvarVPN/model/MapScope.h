#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quenvar {

struct ServerProfile;

// The zoom of the location map.
enum class MapScope { world, europe };

// Where the map places a location: its catalog coordinate in the country outline that holds it.
struct MapPlacement {
    std::string countryID; // the outline's three-letter identifier
    double longitude = 0;
    double latitude = 0;
    std::string precision;
};

// Places a location on the map; none for a location without a position (no catalog, no entry, no outline).
using MapPlacementLookup = std::function<std::optional<MapPlacement>(const ServerProfile& profile)>;

// −17 ≤ longitude ≤ 53 and 33 ≤ latitude ≤ 74, every bound included.
bool isInEuropeBox(double longitude, double latitude) noexcept;

// europe when the location has a placement inside the Europe box, world otherwise.
MapScope mapScopeOf(const std::optional<MapPlacement>& placement) noexcept;

} // namespace quenvar

/*
 * Tells whether a placement lies in the Europe box and picks the map's zoom from it; no placement
 * means world.
 */
#include "QuenvarVPN/model/MapScope.h"

namespace quenvar {

bool isInEuropeBox(double longitude, double latitude) noexcept {
    return longitude >= -17 && longitude <= 53 && latitude >= 33 && latitude <= 74;
}

MapScope mapScopeOf(const std::optional<MapPlacement>& placement) noexcept {
    return placement && isInEuropeBox(placement->longitude, placement->latitude) ? MapScope::europe : MapScope::world;
}

} // namespace quenvar

/*
 * Reads the service's catalog of places and routes and checks the proof that a route's server
 * returns. fromJSON judges the outline and the validity window first, then reads places before
 * routes so that each route can be tied to a known place, and last compares the routes that share
 * a place. The rules for a configuration are applied by validateNativeRouteConfiguration while
 * readRoute runs. A route accepted here carries what verifyProof needs later: its id and the
 * addresses that may be reported for it.
 */
#include "QuenvarVPN/routing/NativeCatalog.h"

#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRouteConfiguration.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <cmath>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

constexpr std::size_t catalogLimit = 10'000'000;
constexpr std::size_t maximumPlaces = 32;
// Equals one ordinary and one restricted route for each of the 32 places, which is the most that
// the check per place in fromJSON lets through.
constexpr std::size_t maximumRoutes = 64;
constexpr std::size_t maximumPlaceNameBytes = 256;
constexpr std::size_t maximumExpectedIPs = 8;
constexpr double catalogLifetime = 300;
constexpr std::size_t proofLimit = 8192;
constexpr std::size_t proofPadding = 1024;
constexpr double proofClockSkew = 15;

[[noreturn]] void refuse() {
    throw NativeRoutingError(Code::format);
}

// An array of `minimum` to `maximum` objects.
const StrictArray& objectArray(const StrictValue* value, std::size_t minimum, std::size_t maximum) {
    if (value == nullptr || value->kind() != StrictValueKind::array) {
        refuse();
    }
    const StrictArray& array = value->asArray();
    if (array.size() < minimum || array.size() > maximum) {
        refuse();
    }
    for (const StrictValue& item : array) {
        if (item.kind() != StrictValueKind::object) {
            refuse();
        }
    }
    // The reference points into the parsed document, so the caller must keep that document alive
    // while using it.
    return array;
}

NativeCatalog::Place readPlace(const StrictObject& object) {
    requireNativeKeys(object, {"id", "name", "countryCode"});
    NativeCatalog::Place place;
    place.name = nativeText(object.find("name"));
    // The limit counts bytes, not letters: a name written in two-byte UTF-8 letters has room for
    // 128 of them.
    if (place.name.empty() || place.name.size() > maximumPlaceNameBytes || containsControlCharacter(place.name)) {
        refuse();
    }
    place.countryCode = nativeText(object.find("countryCode"));
    // The length is tested separately because the character test alone would also pass an empty or
    // a longer text.
    if (place.countryCode.size() != 2 || containsNonUppercaseLetter(place.countryCode)) {
        refuse();
    }
    place.id = nativeIdentifier(object.find("id"));
    return place;
}

NativeRoute readRoute(const StrictObject& object) {
    requireNativeKeys(object, {"id", "locationID", "role", "configuration", "baseRevision", "expectedIPs"});
    NativeRoute route;
    const std::string& role = nativeText(object.find("role"));
    if (role == "ordinary") {
        route.role = NativeRoute::Role::ordinary;
    } else if (role == "restricted") {
        route.role = NativeRoute::Role::restricted;
    } else {
        refuse();
    }
    const StrictValue* configuration = object.find("configuration");
    if (configuration->kind() != StrictValueKind::object) {
        refuse();
    }
    const StrictValue* addresses = object.find("expectedIPs");
    // The count is taken from the list as sent, so repeated addresses use up the limit of eight
    // even though the set keeps one of each.
    if (addresses->kind() != StrictValueKind::array || addresses->asArray().empty() ||
        addresses->asArray().size() > maximumExpectedIPs) {
        refuse();
    }
    for (const StrictValue& address : addresses->asArray()) {
        const std::string& text = nativeText(&address);
        if (!isIPAddressLiteral(text)) {
            refuse();
        }
        // Kept as written, not normalised. verifyProof compares text, so another spelling of the
        // same IPv6 address does not match.
        route.expectedIPs.insert(text);
    }
    route.id = nativeIdentifier(object.find("id"));
    route.locationID = nativeIdentifier(object.find("locationID"));
    route.baseRevision = nativeIdentifier(object.find("baseRevision"));
    if (route.baseRevision.size() != 64 || containsNonLowercaseHexDigit(route.baseRevision)) {
        refuse();
    }
    // The role is handed to the configuration rules, so it has to be known by now. A configuration
    // that breaks them throws before any route is returned.
    const nlohmann::json parsed = configuration->toJSON();
    validateNativeRouteConfiguration(parsed, route.role == NativeRoute::Role::restricted);
    route.configuration = parsed.dump(); // nlohmann's objects keep their keys sorted
    return route;
}

} // namespace

// The same two words that readRoute accepts for the role.
std::string_view rawValue(NativeRoute::Role role) noexcept {
    return role == NativeRoute::Role::restricted ? "restricted" : "ordinary";
}

NativeCatalog NativeCatalog::fromJSON(std::string_view json, double now) {
    const StrictObject object = nativeJSONObject(json, catalogLimit);
    requireNativeKeys(object,
                      {"format", "schemaVersion", "revision", "generatedAt", "validUntil", "locations", "routes"});
    requireNativeFormat(object, "quenvar-native-catalog");
    const StrictArray& locations = objectArray(object.find("locations"), 1, maximumPlaces);
    const StrictArray& routes = objectArray(object.find("routes"), 1, maximumRoutes);
    NativeCatalog catalog;
    catalog.revision = nativeIdentifier(object.find("revision"));
    catalog.generatedAt = static_cast<double>(nativeUnixSeconds(object.find("generatedAt")));
    catalog.validUntil = static_cast<double>(nativeUnixSeconds(object.find("validUntil")));
    // The finite test is needed because a time that is not a number makes both comparisons with
    // now false and would slip through. With generatedAt 1000 and validUntil 1300, the times from
    // 1000 up to but not including 1300 pass; a validUntil of 1301 is refused at any time.
    if (!std::isfinite(now) || catalog.generatedAt > now || now >= catalog.validUntil ||
        catalog.validUntil > catalog.generatedAt + catalogLifetime) {
        throw NativeRoutingError(Code::expired);
    }

    std::set<std::string> placeIDs;
    for (const StrictValue& item : locations) {
        Place place = readPlace(item.asObject());
        // Routes refer to places by id alone, so a repeated id would be ambiguous. The route loop
        // looks up locationID in this set, which must therefore be complete before that loop
        // starts.
        if (!placeIDs.insert(place.id).second) {
            refuse();
        }
        catalog.places.push_back(std::move(place));
    }
    std::set<std::string> routeIDs;
    for (const StrictValue& item : routes) {
        NativeRoute route = readRoute(item.asObject());
        if (!routeIDs.insert(route.id).second || !placeIDs.contains(route.locationID)) {
            refuse();
        }
        catalog.routes.push_back(std::move(route));
    }

    // Each place: one ordinary route, at most one restricted, all of one base revision and one set of addresses.
    for (const Place& place : catalog.places) {
        int ordinary = 0;
        int restricted = 0;
        // Points into catalog.routes, which no longer grows at this stage, so the address stays
        // good. Place ids are unique and each route names a known place, so each route is met in
        // exactly one place's pass.
        const NativeRoute* first = nullptr;
        for (const NativeRoute& route : catalog.routes) {
            if (route.locationID != place.id) {
                continue;
            }
            (route.role == NativeRoute::Role::ordinary ? ordinary : restricted) += 1;
            if (first == nullptr) {
                first = &route;
            } else if (route.baseRevision != first->baseRevision || route.expectedIPs != first->expectedIPs) {
                refuse();
            }
        }
        // A place without routes fails here too, as its ordinary count is 0, and a restricted
        // route cannot stand alone.
        if (ordinary != 1 || restricted > 1) {
            refuse();
        }
    }
    return catalog;
}

std::string NativeRoute::verifyProof(std::string_view proof, std::string_view catalogRevision,
                                     std::string_view challenge, double serverTime) const {
    const StrictObject object = nativeJSONObject(proof, proofLimit);
    requireNativeKeys(object, {"format", "schemaVersion", "catalogRevision", "routeID", "challenge", "observedIP",
                               "observedAt", "padding"});
    requireNativeFormat(object, "quenvar-route-proof");
    // Ties the answer to one probe: a proof made for another catalog, route or challenge fails
    // here, before its address is looked at.
    if (nativeText(object.find("catalogRevision")) != catalogRevision || nativeText(object.find("routeID")) != id ||
        nativeText(object.find("challenge")) != challenge) {
        refuse();
    }
    const std::string& observedIP = nativeText(object.find("observedIP"));
    if (!expectedIPs.contains(observedIP)) {
        refuse();
    }
    if (nativeText(object.find("padding")) != std::string(proofPadding, 'x')) {
        refuse();
    }
    const double observedAt = static_cast<double>(nativeUnixSeconds(object.find("observedAt")));
    // A server time that is not a number fails the comparison as well.
    if (!(std::fabs(observedAt - serverTime) < proofClockSkew)) {
        refuse();
    }
    return observedIP;
}

} // namespace quenvar

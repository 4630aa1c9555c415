/*
 * Turns a capacity document into route weights and, when asked for, rebalance figures, checked
 * against the catalog the caller already holds. The optional section is lifted out first, so that
 * the rest can be held to one fixed key list; then the outline, the catalog revision and the time
 * window are judged, and the route entries after them. readRebalance comes last because it
 * compares its section with the window just accepted. A failed check leaves by an exception, so a
 * caller gets a complete snapshot or none.
 */
#include "QuenvarVPN/routing/NativeCapacitySnapshot.h"

#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRouteConfiguration.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

constexpr std::size_t capacityLimit = 65'536;
constexpr std::size_t maximumEntries = 128;
constexpr double capacityLifetime = 60;
constexpr std::int64_t maximumWeight = 1'000'000;

[[noreturn]] void refuse() {
    throw NativeRoutingError(Code::format);
}

// The pointer refers into the given vector and is good while that vector is unchanged; null means
// that no route has this id.
const NativeRoute* routeNamed(const std::vector<NativeRoute>& routes, std::string_view id) {
    const auto found =
        std::find_if(routes.begin(), routes.end(), [id](const NativeRoute& route) { return route.id == id; });
    return found == routes.end() ? nullptr : &*found;
}

// A missing member arrives as null and is refused like a value of another type, so no default is
// assumed.
bool booleanValue(const StrictValue* value) {
    if (value == nullptr || value->kind() != StrictValueKind::boolean) {
        refuse();
    }
    return value->asBoolean();
}

std::map<std::string, NativeRebalanceResource> readRebalance(const StrictValue& section, double generatedAt,
                                                             double validUntil,
                                                             const std::vector<NativeRoute>& catalogRoutes) {
    if (section.kind() != StrictValueKind::object) {
        refuse();
    }
    const StrictObject& object = section.asObject();
    // Comes before the lookup of routes below, whose result is dereferenced without a null test.
    requireNativeKeys(object, {"generatedAt", "validUntil", "routes"});
    // The section must repeat the document's own two times exactly, so the window check already
    // made in fromJSON covers it too. With a document window of 1000 to 1060, a section that ends
    // at 1059 is refused.
    if (static_cast<double>(nativeUnixSeconds(object.find("generatedAt"))) != generatedAt ||
        static_cast<double>(nativeUnixSeconds(object.find("validUntil"))) != validUntil) {
        refuse();
    }
    const StrictValue* routes = object.find("routes");
    if (routes->kind() != StrictValueKind::object || routes->asObject().size() > maximumEntries) {
        refuse();
    }
    std::map<std::string, NativeRebalanceResource> result;
    for (const StrictMember& member : routes->asObject().members()) {
        // A restricted route is refused here although it may have a weight, and one bad entry
        // rejects the whole document.
        const NativeRoute* route = routeNamed(catalogRoutes, member.key);
        if (route == nullptr || route->role != NativeRoute::Role::ordinary ||
            member.value.kind() != StrictValueKind::object) {
            refuse();
        }
        const StrictObject& entry = member.value.asObject();
        requireNativeKeys(entry, {"headroom", "eligible"});
        const StrictValue* headroom = entry.find("headroom");
        if (headroom->kind() != StrictValueKind::number) {
            refuse();
        }
        const double room = headroom->asNumber().toDouble();
        // Both ends are allowed: 0 and 1 pass, 1.01 is refused. The finite test is needed for a
        // value that is not a number, since both comparisons would be false for it.
        if (!std::isfinite(room) || room < 0 || room > 1) {
            refuse();
        }
        result[member.key] = {room, booleanValue(entry.find("eligible"))};
    }
    return result;
}

} // namespace

NativeCapacitySnapshot NativeCapacitySnapshot::fromJSON(std::string_view json, std::string_view catalogRevision,
                                                        const std::vector<NativeRoute>& catalogRoutes,
                                                        bool rebalanceRequested, double catalogValidUntil, double now) {
    const StrictObject whole = nativeJSONObject(json, capacityLimit);
    std::optional<StrictValue> section;
    StrictObject rest;
    for (const StrictMember& member : whole.members()) {
        if (rebalanceRequested && member.key == "rebalance") {
            section = member.value;
        } else {
            rest.append(member.key, member.value);
        }
    }
    // Written out and read again as the document without its section, so every rule of the reader holds for it.
    const StrictObject object = nativeJSONObject(StrictValue(std::move(rest)).toJSON().dump(), capacityLimit);
    requireNativeKeys(
        object, {"format", "schemaVersion", "catalogRevision", "revision", "generatedAt", "validUntil", "routes"});
    requireNativeFormat(object, "quenvar-capacity");
    if (nativeText(object.find("catalogRevision")) != catalogRevision) {
        refuse();
    }
    const StrictValue* routes = object.find("routes");
    if (routes->kind() != StrictValueKind::array || routes->asArray().size() > maximumEntries) {
        refuse();
    }
    // Done before the window check, so a stale document with an entry that is not an object is a
    // format error, while a stale one with a bad weight is expired.
    for (const StrictValue& entry : routes->asArray()) {
        if (entry.kind() != StrictValueKind::object) {
            refuse();
        }
    }
    (void)nativeIdentifier(object.find("revision"));
    const auto generatedAt = static_cast<double>(nativeUnixSeconds(object.find("generatedAt")));
    const auto validUntil = static_cast<double>(nativeUnixSeconds(object.find("validUntil")));
    // Comparisons with a `now` that is not a number fail, so such a clock ends here too.
    if (!(generatedAt <= now && now < validUntil && validUntil <= generatedAt + capacityLifetime &&
          catalogValidUntil > now)) {
        throw NativeRoutingError(Code::expired);
    }

    NativeCapacitySnapshot snapshot;
    for (const StrictValue& item : routes->asArray()) {
        const StrictObject& entry = item.asObject();
        requireNativeKeys(entry, {"routeID", "weight", "admit"});
        const bool admit = booleanValue(entry.find("admit"));
        std::string routeID = nativeIdentifier(entry.find("routeID"));
        const std::int64_t weight = nativeUnixSeconds(entry.find("weight"));
        // admit and weight must agree: true with 1 and false with 0 pass, true with 0 and false
        // with 5 are refused. A route id listed twice is refused rather than overwritten. A
        // catalog route that the document leaves out is no error; it simply has no weight in the
        // map.
        if (snapshot.weights.contains(routeID) || routeNamed(catalogRoutes, routeID) == nullptr ||
            weight > maximumWeight || admit != (weight > 0)) {
            refuse();
        }
        snapshot.weights.emplace(std::move(routeID), weight);
    }
    snapshot.validUntil = static_cast<double>(nativeUnixSeconds(whole.find("validUntil")));
    if (section) {
        snapshot.rebalance = readRebalance(*section, generatedAt, validUntil, catalogRoutes);
    }
    return snapshot;
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/subscription/LocationCatalog.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

enum class LatencyCheckState { idle, pending, complete };

// The fixed identifier of the automatic-selection location; a stored selection of it is this text.
inline constexpr std::string_view automaticProfileID = "1ECA01FF-6E4C-4D80-9725-87F536D4FABF";

// One selectable location of the application. Two profiles are the same location when their identifiers are equal.
struct ServerProfile {
    // Upper-case UUID text: stableIdentifier of the name and endpoint, or automaticProfileID.
    std::string id;
    std::string name;
    std::string flag;
    std::optional<std::string> serverDescription;
    // The location's Xray JSON configuration object, pretty-printed with sorted keys; "{}" for the automatic one.
    std::string configData;
    // Present together or not at all.
    std::optional<std::string> endpointHost;
    std::optional<std::uint16_t> endpointPort;
    std::optional<int> latency; // milliseconds
    LatencyCheckState latencyCheckState = LatencyCheckState::idle;
    std::optional<std::string> speedWarning;
    std::optional<std::string> displayEmoji;

    friend bool operator==(const ServerProfile&, const ServerProfile&) = default;

    // The identifier derived from the name and the endpoint, so a location keeps its identity (and the stored
    // selection) across refreshes. Port 0 stands for "no endpoint".
    static std::string stableIdentifier(std::string_view name, std::optional<std::string_view> host,
                                        std::optional<std::uint16_t> port);

    // The automatic-selection pseudo-location: name "ui.autoSelect", globe flag, description
    // "ui.byAvailableResources", configuration "{}".
    static ServerProfile automatic();

    // With service routing on and at least one location other than the CDN-fronted profile: the automatic location
    // followed by the given ones; otherwise the list unchanged.
    static std::vector<ServerProfile> automaticSelection(std::vector<ServerProfile> profiles, bool routingEnabled);

    // Reading a subscription body into locations (ServerProfileParsing.cpp).
    static constexpr std::size_t maximumBodyBytes = 10'000'000;
    // A whole body: ClientFailure size above maximumBodyBytes, the errors of parseBody, and ClientError "Подписка
    // не содержит VLESS + XHTTP + REALITY JSON-конфигураций." when no location is found.
    static std::vector<ServerProfile> parseSubscription(std::string_view body);
    // A JSON array or object of configurations (after the strict pre-scan), else the body as share links;
    // ClientFailure depth above nesting level 3.
    static std::vector<ServerProfile> parseBody(std::string_view bytes, int level);
    // An array of configurations (an element's "config" string read as a body of its own), an object's "servers"
    // or "configs" array, or one configuration. Never throws.
    static std::vector<ServerProfile> parseJSONObject(const nlohmann::json& value, int level);
    // One Xray configuration at its position; none without a supported outbound.
    static std::optional<ServerProfile> fromConfiguration(const nlohmann::json& configuration, std::size_t index);

    // The fixed identifier; else a configuration (a JSON object) with a routing balancer tagged "Super_Balancer";
    // else a lower-cased name that begins with "авто" or "auto". A configuration that is not a JSON object never
    // counts by its name.
    bool isAutomaticSelection() const;

    // The allow-list bypass location, told by its name (isAllowlistBypassName).
    bool isAllowlistBypass() const;

    // The catalog entry of the location's city: none for the automatic and the bypass location and without a
    // catalog; else the one entry of the flag's country named by the description (none when none or several match).
    std::optional<LocationCatalog::Entry> catalogEntry(const LocationCatalog* catalog) const;

    // The name to show in the interface language: the automatic and the bypass location look their name up as an
    // interface key; others take the catalog's country name when a catalog is there, else their name.
    std::string localizedName(const LocationCatalog* catalog, std::string_view language) const;

    // The secondary line to show: the automatic and the bypass location look their description up as a key; others
    // take their catalog entry's city name for the language, with the description as the fallback.
    std::string localizedDescription(const LocationCatalog* catalog, std::string_view language) const;

    // Empty for the automatic and the bypass location and for an unchecked one without a figure; "…" while a check
    // runs; "n/a" ("н/д" in Russian) after a check without a figure; else the milliseconds and "ms" ("мс").
    std::string latencyText(std::string_view language) const;
};

// The profiles without the automatic and the allow-list bypass location; ClientError with the localized
// "ui.noCountryLocationsWereFoundRefreshYourSubscriptionOr" when none is left.
std::vector<ServerProfile> countryLocationProfiles(std::vector<ServerProfile> profiles);

// The location to show for a service route's Xray configuration: the first location it parses to, with the
// description of the one listed country location it matches (by flag, then endpoint when several share the flag)
// unless it has one of its own. None when the configuration gives no location. Never throws.
std::optional<ServerProfile> nativeRouteProfile(std::string_view routeConfiguration,
                                                const std::vector<ServerProfile>& profiles);

} // namespace quenvar

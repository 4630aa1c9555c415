/*
 * Derives a location's identifier and the texts the interface shows for it. The tests for the
 * automatic and the bypass location guard the name, description, latency and catalog lookups,
 * because those two carry interface keys instead of a country and a city. A service route's
 * configuration is parsed like a subscription and then borrows its description from the listed
 * profiles. The automatic test parses the configuration anew on each call unless the fixed
 * identifier matches.
 */
#include "QuenvarVPN/model/ServerProfile.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/LocationText.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

// Writes 16 bytes as 32 upper-case digits with dashes before bytes 4, 6, 8 and 10, giving 36
// characters in the 8-4-4-4-12 grouping.
std::string uuidText(const std::array<std::uint8_t, 16>& bytes) {
    constexpr std::string_view hexDigits = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text.push_back('-');
        }
        text.push_back(hexDigits[bytes[index] >> 4]);
        text.push_back(hexDigits[bytes[index] & 0x0F]);
    }
    return text;
}

bool hasSuperBalancer(const nlohmann::json& configuration) {
    const auto routing = configuration.find("routing");
    if (routing == configuration.end() || !routing->is_object()) {
        return false;
    }
    const auto balancers = routing->find("balancers");
    if (balancers == routing->end() || !balancers->is_array()) {
        return false;
    }
    // A list holding anything but objects counts as no list.
    if (!std::all_of(balancers->begin(), balancers->end(),
                     [](const nlohmann::json& entry) { return entry.is_object(); })) {
        return false;
    }
    // The string check must come before get_ref, which throws on a value of another type. An empty
    // list gives false.
    return std::any_of(balancers->begin(), balancers->end(), [](const nlohmann::json& balancer) {
        const auto tag = balancer.find("tag");
        return tag != balancer.end() && tag->is_string() && tag->get_ref<const std::string&>() == "Super_Balancer";
    });
}

} // namespace

std::string ServerProfile::stableIdentifier(std::string_view name, std::optional<std::string_view> host,
                                            std::optional<std::uint16_t> port) {
    // Without a host the port is ignored and written as 0, so name "A" alone gives the key "A||0".
    const std::string key =
        std::string(name) + "|" + std::string(host.value_or("")) + "|" + std::to_string(host ? port.value_or(0) : 0);
    std::array<std::uint8_t, 16> bytes{};
    // Folds the key into 16 bytes: character k is added to byte k mod 16 together with 31 * k,
    // modulo 256. For "A||0" the first four bytes become 41 9B BA 8D. Changing this formula
    // changes the identifiers, and stored selections would no longer match.
    for (std::size_t k = 0; k < key.size(); ++k) {
        const auto byte = static_cast<std::uint8_t>(key[k]);
        bytes[k % 16] = static_cast<std::uint8_t>(bytes[k % 16] + byte + 31 * k);
    }
    // Sets the version digit to 4 and the variant bits to binary 10, as a UUID requires; "A||0"
    // ends as 419BBA8D-0000-4000-8000-000000000000.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return uuidText(bytes);
}

ServerProfile ServerProfile::automatic() {
    ServerProfile profile;
    profile.id = std::string(automaticProfileID);
    profile.name = "ui.autoSelect";
    profile.flag = "🌐";
    profile.serverDescription = "ui.byAvailableResources";
    profile.configData = "{}";
    return profile;
}

std::vector<ServerProfile> ServerProfile::automaticSelection(std::vector<ServerProfile> profiles, bool routingEnabled) {
    // An empty list has no routable location either, so the automatic one is never offered alone.
    const bool routable = std::any_of(profiles.begin(), profiles.end(), [](const ServerProfile& profile) {
        return !CDNTransportPolicy::isCDNConfiguration(profile.configData);
    });
    if (!routingEnabled || !routable) {
        return profiles;
    }
    profiles.insert(profiles.begin(), automatic());
    return profiles;
}

bool ServerProfile::isAutomaticSelection() const {
    if (id == automaticProfileID) {
        return true;
    }
    // With exceptions turned off, malformed text yields a discarded value, which the next check
    // turns into false.
    const nlohmann::json configuration = nlohmann::json::parse(configData, nullptr, false);
    if (configuration.is_discarded() || !configuration.is_object()) {
        return false;
    }
    if (hasSuperBalancer(configuration)) {
        return true;
    }
    const std::string lowered = unicode::lowercased(name);
    return lowered.starts_with("авто") || lowered.starts_with("auto");
}

bool ServerProfile::isAllowlistBypass() const {
    return isAllowlistBypassName(name);
}

std::optional<LocationCatalog::Entry> ServerProfile::catalogEntry(const LocationCatalog* catalog) const {
    if (catalog == nullptr || isAutomaticSelection() || isAllowlistBypass()) {
        return std::nullopt;
    }
    return LocationCatalog::entry(LocationCatalog::countryCode(flag), serverDescription.value_or(""), *catalog);
}

std::string ServerProfile::localizedName(const LocationCatalog* catalog, std::string_view language) const {
    // The language argument matters only for the catalog's country name; the key lookup does not
    // receive it.
    if (isAutomaticSelection() || isAllowlistBypass()) {
        return localized(name);
    }
    if (catalog != nullptr) {
        return LocationCatalog::countryName(LocationCatalog::countryCode(flag), name, language, *catalog);
    }
    return name;
}

std::string ServerProfile::localizedDescription(const LocationCatalog* catalog, std::string_view language) const {
    const std::string description = serverDescription.value_or("");
    if (isAutomaticSelection() || isAllowlistBypass()) {
        return localized(description);
    }
    if (const std::optional<LocationCatalog::Entry> entry = catalogEntry(catalog)) {
        return entry->cityName(language, description);
    }
    return description;
}

std::string ServerProfile::latencyText(std::string_view language) const {
    const bool english = language == "en";
    if (isAutomaticSelection() || isAllowlistBypass()) {
        return {};
    }
    // Tested before the figure, so a running check hides an earlier measurement.
    if (latencyCheckState == LatencyCheckState::pending) {
        return "…";
    }
    if (!latency) {
        if (latencyCheckState == LatencyCheckState::complete) {
            return english ? "n/a" : "н/д";
        }
        return {};
    }
    return std::to_string(*latency) + (english ? " ms" : " мс");
}

std::optional<ServerProfile> nativeRouteProfile(std::string_view routeConfiguration,
                                                const std::vector<ServerProfile>& profiles) {
    std::optional<ServerProfile> shown;
    try {
        std::vector<ServerProfile> parsed = ServerProfile::parseSubscription(routeConfiguration);
        if (parsed.empty()) {
            return std::nullopt;
        }
        shown = std::move(parsed.front());
    } catch (...) {
        return std::nullopt;
    }
    // A description of its own ends the search; the parsed profile is returned as it is.
    if (shown->serverDescription) {
        return shown;
    }
    std::vector<const ServerProfile*> candidates;
    std::vector<const ServerProfile*> closer;
    for (const ServerProfile& profile : profiles) {
        if (profile.isAutomaticSelection() || profile.isAllowlistBypass() || profile.flag != shown->flag) {
            continue;
        }
        candidates.push_back(&profile);
        // Two profiles that both lack an endpoint also compare equal here.
        if (profile.endpointHost == shown->endpointHost && profile.endpointPort == shown->endpointPort) {
            closer.push_back(&profile);
        }
    }
    // A single endpoint match wins, else a single location with that flag, even at another
    // endpoint. With three candidates and one endpoint match, that one is taken; with two
    // candidates and no endpoint match, or two matches, the description stays empty.
    const ServerProfile* match = closer.size() == 1       ? closer.front()
                                 : candidates.size() == 1 ? candidates.front()
                                                          : nullptr;
    shown->serverDescription = match ? match->serverDescription : std::nullopt;
    shown->latencyCheckState = LatencyCheckState::idle;
    return shown;
}

} // namespace quenvar

#pragma once

#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/unit/config/LocationFixtures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar::test {

// Well-formed routing-API documents for the readers' tests, each changed by a row to break one rule.

inline constexpr std::string_view nativeUserID = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
inline constexpr std::string_view nativeInstallationID = "0123456789abcdef0123456789abcdef";
inline const std::string nativeBaseRevision(64, 'a');
inline const std::string nativeAccessToken(43, 'T');

// The case a call throws, or none when it returns.
template <typename Call>
std::optional<NativeRoutingError::Code> routingErrorOf(Call call) {
    try {
        call();
    } catch (const NativeRoutingError& error) {
        return error.code();
    }
    return std::nullopt;
}

// An Xray configuration the route rules admit: one REALITY outbound to a numeric server and a direct one.
inline nlohmann::json nativeRouteConfiguration(std::string_view server = "203.0.113.5") {
    using JSON = nlohmann::json;
    return {
        {"outbounds",
         {{{"tag", "proxy"},
           {"protocol", "vless"},
           {"settings",
            {{"vnext", JSON::array({{{"address", server}, {"port", 443}, {"users", {{{"id", nativeUserID}}}}}})}}},
           {"streamSettings",
            {{"network", "xhttp"}, {"security", "reality"}, {"realitySettings", {{"serverName", "r.example"}}}}}},
          {{"tag", "direct"}, {"protocol", "freedom"}}}},
        {"routing", {{"rules", JSON::array()}}},
    };
}

inline nlohmann::json nativeRouteEntry(std::string id, std::string location, std::string role = "ordinary") {
    return {{"id", std::move(id)},
            {"locationID", std::move(location)},
            {"role", std::move(role)},
            {"configuration", nativeRouteConfiguration()},
            {"baseRevision", nativeBaseRevision},
            {"expectedIPs", {"203.0.113.5"}}};
}

// Two places: "de" with an ordinary and a restricted route, "nl" with an ordinary one.
inline nlohmann::json nativeCatalogDocument(std::int64_t generatedAt, std::int64_t validUntil) {
    return {{"format", "quenvar-native-catalog"},
            {"schemaVersion", 1},
            {"revision", "rev-1"},
            {"generatedAt", generatedAt},
            {"validUntil", validUntil},
            {"locations",
             {{{"id", "de"}, {"name", "Германия"}, {"countryCode", "DE"}},
              {{"id", "nl"}, {"name", "Netherlands"}, {"countryCode", "NL"}}}},
            {"routes",
             {nativeRouteEntry("de-1", "de"), nativeRouteEntry("de-r", "de", "restricted"),
              nativeRouteEntry("nl-1", "nl")}}};
}

inline nlohmann::json nativeSessionDocument(std::int64_t generatedAt, std::int64_t expiresAt) {
    return {{"format", "quenvar-native-session"},
            {"schemaVersion", 1},
            {"accessToken", nativeAccessToken},
            {"expiresAt", expiresAt},
            {"catalog", nativeCatalogDocument(generatedAt, expiresAt)}};
}

// A session whose ordinary routes carry full location configurations, so that an import's body parses; the routes'
// remarks are "route 0", "route 1"... in the catalog's order.
inline nlohmann::json nativeImportSessionDocument(std::int64_t generatedAt, std::int64_t expiresAt) {
    nlohmann::json document = nativeSessionDocument(generatedAt, expiresAt);
    int number = 0;
    for (auto& route : document["catalog"]["routes"]) {
        // The route rules' configuration with the full REALITY stream a location carries.
        nlohmann::json configuration = nativeRouteConfiguration();
        configuration["outbounds"][0]["streamSettings"] =
            fixtures::realityXHTTPLocation()["outbounds"][0]["streamSettings"];
        configuration["remarks"] = "route " + std::to_string(number++);
        route["configuration"] = configuration;
    }
    return document;
}

// An account state read at `serverDate` (the reply's Date), 1024 of 4096 bytes used, expiring at 1800000000.
inline std::string nativeAccountDocument(std::string status, std::int64_t serverDate) {
    return nlohmann::json{{"format", "quenvar-account-state"},
                          {"schemaVersion", 1},
                          {"observedAt", serverDate - 5},
                          {"validUntil", serverDate + 30},
                          {"refreshAfterSeconds", 30},
                          {"status", std::move(status)},
                          {"usedBytes", "1024"},
                          {"totalBytes", "4096"},
                          {"expiresAt", 1'800'000'000},
                          {"lastResetAt", nullptr},
                          {"configurationRevision", std::string(64, 'c')}}
        .dump();
}

} // namespace quenvar::test

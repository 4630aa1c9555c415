#pragma once

#include "QuenvarCore/config/AppRoutingMode.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/config/SiteRoutingRule.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

class KeyValueStore;

// Outbound protocols a start configuration keeps (compared in lower case).
inline constexpr std::array<std::string_view, 5> keptOutboundProtocols = {"vless", "freedom", "blackhole", "dns",
                                                                          "loopback"};

// The "quenvarBackend" block: the saved backend, the saved application filter and the saved application paths.
struct HelperBackendSettings {
    ConnectionBackend mode = ConnectionBackend::xrayTUN;
    AppRoutingMode filterMode = AppRoutingMode::all;
    std::vector<std::string> excludedPaths;
};

// The block as the user defaults hold it: savedConnectionBackend, savedAppRoutingMode and the list under
// directApplicationPaths (empty when absent or of another type).
HelperBackendSettings savedHelperBackendSettings(const KeyValueStore& defaults);

// The one inbound of every start configuration: the TUN inbound the helper's packet path expects.
nlohmann::json tunnelInbound(const nlohmann::json& sniffing);

// The log block of every start configuration: no file, no access log.
nlohmann::json helperLogSettings();

// True for a stream-settings object that runs REALITY over xhttp or splithttp (network and security compared in
// lower case).
bool isRealityXHTTPSettings(const nlohmann::json& streamSettings);

// True for a vless outbound (any letter case) whose stream is the CDN-fronted profile or REALITY over xhttp or
// splithttp (network and security compared in lower case).
bool isRealityXHTTPStream(const nlohmann::json& outbound);

// Turns a location's (or route's) Xray document into the helper's start configuration: pretty-printed JSON with
// sorted keys that passes validateHelperConfiguration. Pure: the caller passes the saved settings and the site
// rules (the settings screen's draft, or the saved ones), which SiteRoutingPolicy::apply adds. Throws ClientError
// messages "Конфигурация не является JSON-объектом." and "Требуется VLESS + XHTTP + REALITY конфигурация.",
// ClientFailure format for a TLS vless outbound that is not the CDN profile, and the errors of the pre-scan, the
// parser, the sanitiser, the site rules, the serialiser and the allow-list, unchanged.
std::string makeRuntimeConfiguration(std::string_view locationDocument, const HelperBackendSettings& backend,
                                     const std::vector<SiteRoutingRule>& siteRules);

} // namespace quenvar

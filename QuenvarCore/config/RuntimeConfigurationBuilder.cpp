/*
 * Turns a location's Xray JSON into the start configuration for the tunnel helper. A fresh object
 * receives the listed top-level members, passes the sanitiser and the outbound checks, and loses
 * the outbounds whose protocol is not kept. Then the tunnel inbound, the log block and the backend
 * block are put in. Site rules follow, and the serialised text is validated last. A failing step
 * throws, so a caller gets a complete, checked document or none.
 */
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/config/SiteRoutingPolicy.h"
#include "QuenvarCore/format/ScannedJSON.h"
#include "QuenvarCore/platform/KeyValueStore.h"

#include <algorithm>

namespace quenvar {
namespace {

using nlohmann::json;

constexpr std::string_view notAnObjectMessage = "Конфигурация не является JSON-объектом.";
constexpr std::string_view unsupportedTransportMessage = "Требуется VLESS + XHTTP + REALITY конфигурация.";

// An outbound whose protocol is missing or not a string counts as not kept, so it is dropped
// without an error.
bool isKeptProtocol(const json& outbound) {
    const json* protocol = findPath(outbound, {"protocol"});
    if (protocol == nullptr || !protocol->is_string()) {
        return false;
    }
    const std::string lowered = asciiLowercased(protocol->get_ref<const std::string&>());
    return std::find(keptOutboundProtocols.begin(), keptOutboundProtocols.end(), lowered) !=
           keptOutboundProtocols.end();
}

// Later loops read the outbounds with at() and no shape checks of their own, so this must run
// before them. An empty array is refused too, since none_of holds when there is nothing to match.
// One matching outbound is enough; the others may use any protocol.
void requireUsableOutbound(const json& working) {
    const json* outbounds = findPath(working, {"outbounds"});
    if (outbounds == nullptr || !outbounds->is_array() ||
        !std::all_of(outbounds->begin(), outbounds->end(), [](const json& outbound) { return outbound.is_object(); }) ||
        std::none_of(outbounds->begin(), outbounds->end(), isRealityXHTTPStream)) {
        throw ClientError::message(std::string(unsupportedTransportMessage));
    }
}

// A TLS vless outbound is only ever the service's CDN profile; anything else over TLS is refused.
void requireExactCDNProfile(const json& working) {
    for (const auto& outbound : working.at("outbounds")) {
        if (stringMember(outbound, "protocol") != "vless") {
            continue;
        }
        const json* stream = findPath(outbound, {"streamSettings"});
        const std::string_view security =
            stream != nullptr && stream->is_object() ? stringMember(*stream, "security") : std::string_view();
        if (security == "tls" && !CDNTransportPolicy::matchesProfile(outbound)) {
            throw ClientFailure(ClientFailureCode::format);
        }
    }
}

json backendBlock(const HelperBackendSettings& backend) {
    return {{"mode", rawValue(backend.mode)},
            {"filterMode", rawValue(backend.filterMode)},
            {"excludedPaths", backend.excludedPaths}};
}

} // namespace

json tunnelInbound(const json& sniffing) {
    return {
        {"tag", tunnelInboundTag},
        {"port", 0},
        {"protocol", "tun"},
        {"settings",
         {{"name", ""},
          {"mtu", 1500},
          {"gateway", {"169.254.77.1/30"}},
          {"autoSystemRoutingTable", {"0.0.0.0/0", "::/0"}},
          {"autoOutboundsInterface", "auto"}}},
        {"sniffing", sniffing},
    };
}

json helperLogSettings() {
    return {{"loglevel", "warning"}, {"access", "none"}};
}

bool isRealityXHTTPSettings(const json& streamSettings) {
    const std::string network = asciiLowercased(stringMember(streamSettings, "network"));
    return (network == "xhttp" || network == "splithttp") &&
           asciiLowercased(stringMember(streamSettings, "security")) == "reality";
}

bool isRealityXHTTPStream(const json& outbound) {
    if (!outbound.is_object() || asciiLowercased(stringMember(outbound, "protocol")) != "vless") {
        return false;
    }
    const json* stream = findPath(outbound, {"streamSettings"});
    if (stream == nullptr || !stream->is_object()) {
        return false;
    }
    return CDNTransportPolicy::matchesProfile(outbound) || isRealityXHTTPSettings(*stream);
}

HelperBackendSettings savedHelperBackendSettings(const KeyValueStore& defaults) {
    HelperBackendSettings settings;
    settings.mode = savedConnectionBackend(defaults);
    settings.filterMode = savedAppRoutingMode(defaults);
    settings.excludedPaths = defaults.get<SettingStringList>(directApplicationPathsKey).value_or(SettingStringList{});
    return settings;
}

std::string makeRuntimeConfiguration(std::string_view locationDocument, const HelperBackendSettings& backend,
                                     const std::vector<SiteRoutingRule>& siteRules) {
    const json location = parseScannedJSON(locationDocument);
    if (!location.is_object()) {
        throw ClientError::message(std::string(notAnObjectMessage));
    }

    // Copying the listed members into an empty object, instead of deleting unwanted ones, leaves
    // out by default any member that is not on the list.
    json working = json::object();
    for (std::string_view key : RuntimeConfiguration::topLevelKeys) {
        if (auto member = location.find(key); member != location.end()) {
            working[std::string(key)] = *member;
        }
    }
    RuntimeConfiguration::sanitize(working);
    requireUsableOutbound(working);
    requireExactCDNProfile(working);

    // Order is preserved: vless, socks, freedom becomes vless, freedom. The outbound that
    // satisfied requireUsableOutbound is a vless one, so the filtered list is never empty.
    json kept = json::array();
    for (const auto& outbound : working.at("outbounds")) {
        if (isKeptProtocol(outbound)) {
            kept.push_back(outbound);
        }
    }
    working["outbounds"] = std::move(kept);
    CDNTransportPolicy::addHostEntries(working);

    // Read straight from the location, so it gets a sanitiser call of its own before it goes into
    // the new inbound.
    const json sniffing = inboundSniffing(location);
    RuntimeConfiguration::sanitize(sniffing);

    // The location's inbounds are present only for the retargeting call, which is given nothing
    // but the working object. The array is replaced by the single tunnel inbound right after it,
    // so these steps cannot change places.
    if (auto inbounds = location.find("inbounds"); inbounds != location.end()) {
        working["inbounds"] = *inbounds;
    }
    retargetInboundTags(working);
    working["inbounds"] = json::array({tunnelInbound(sniffing)});
    working["log"] = helperLogSettings();
    working["quenvarBackend"] = backendBlock(backend);

    // Name rules switch sniffing on in the inbounds they find, so the tunnel inbound must already
    // be in place. Applied earlier, the change would land on inbounds that are about to be
    // replaced.
    working = SiteRoutingPolicy::apply(siteRules, std::move(working));

    // The check reads the very bytes that are returned, not the object they came from.
    std::string bytes = working.dump(2);
    validateHelperConfiguration(bytes);
    return bytes;
}

} // namespace quenvar

#include "QuenvarCore/config/HelperConfiguration.h"

#include "QuenvarCore/config/ConfigurationJSON.h"
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/ScannedJSON.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace quenvar {
namespace {

using nlohmann::json;

// customSockopt sets any option by number, SO_BINDTODEVICE and SO_MARK among them, after interface and mark.
constexpr std::array<std::string_view, 6> interfaceOrProxySocketOptions = {"dialerProxy", "interface", "mark",
                                                                           "bindAddress", "bindPort",  "customSockopt"};
constexpr std::array<std::string_view, 2> ownRouteOutboundKeys = {"proxySettings", "sendThrough"};
constexpr std::array<std::string_view, 5> sniffingKeys = {"enabled", "destOverride", "metadataOnly", "routeOnly",
                                                          "domainsExcluded"};
constexpr std::array<std::string_view, 3> backendKeys = {"mode", "filterMode", "excludedPaths"};
constexpr std::string_view strictObjectRule = "strict-json-object";

template <std::size_t count>
bool contains(const std::array<std::string_view, count>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

const json& outbounds(const json& document) {
    return document.at("outbounds");
}

bool sanitizes(const json& document) {
    try {
        RuntimeConfiguration::sanitize(document);
        return true;
    } catch (const Error&) {
        return false;
    }
}

bool hasOnlyKeptTopLevelKeys(const json& document) {
    for (const auto& [key, value] : document.items()) {
        if (!contains(RuntimeConfiguration::topLevelKeys, key) && key != "inbounds" && key != "log" &&
            key != "quenvarBackend") {
            return false;
        }
    }
    return true;
}

bool hasVLESSOutbound(const json& document) {
    const json* list = findPath(document, {"outbounds"});
    if (list == nullptr || !list->is_array()) {
        return false;
    }
    bool vless = false;
    for (const auto& outbound : *list) {
        if (!outbound.is_object()) {
            return false;
        }
        vless = vless || stringMember(outbound, "protocol") == "vless";
    }
    return vless;
}

// The helper matches "vless" and "freedom" exactly when it binds outbounds to the physical interface, so a
// protocol in any other spelling would escape that binding.
bool hasKeptLowerCaseProtocols(const json& document) {
    return std::all_of(outbounds(document).begin(), outbounds(document).end(), [](const json& outbound) {
        const json* protocol = findPath(outbound, {"protocol"});
        return protocol != nullptr && protocol->is_string() &&
               contains(keptOutboundProtocols, protocol->get_ref<const std::string&>());
    });
}

// Every leg of a vless stream, the XHTTP download legs included, is REALITY over xhttp/splithttp; the CDN profile
// has exactly one leg.
bool hasOnlyAllowedVLESSTransports(const json& document) {
    return std::all_of(outbounds(document).begin(), outbounds(document).end(), [](const json& outbound) {
        if (stringMember(outbound, "protocol") != "vless") {
            return true;
        }
        const auto legs = streamSettingsLegs(outbound);
        return legs && !legs->empty() && isRealityXHTTPStream(outbound) &&
               std::all_of(std::next(legs->begin()), legs->end(),
                           [](const json* leg) { return isRealityXHTTPSettings(*leg); });
    });
}

// Keys are looked up in every spelling the core's decoder accepts, in the sockopt of every leg: a download leg
// dials its own connections.
bool picksNoInterfaceOrProxy(const json& document) {
    for (const auto& outbound : outbounds(document)) {
        for (std::string_view key : ownRouteOutboundKeys) {
            if (findFoldedMember(outbound, key) != nullptr) {
                return false;
            }
        }
        const auto legs = streamSettingsLegs(outbound);
        if (!legs) {
            return false;
        }
        for (const json* leg : *legs) {
            const json* sockopt = findFoldedMember(*leg, "sockopt");
            if (sockopt == nullptr) {
                continue;
            }
            for (std::string_view key : interfaceOrProxySocketOptions) {
                if (findFoldedMember(*sockopt, key) != nullptr) {
                    return false;
                }
            }
        }
    }
    return true;
}

// Exactly the builder's tunnel inbound; only its sniffing settings come from the location.
bool hasOnlyTunnelInbound(const json& document) {
    const json* inbounds = findPath(document, {"inbounds"});
    if (inbounds == nullptr || !inbounds->is_array() || inbounds->size() != 1) {
        return false;
    }
    const json& inbound = (*inbounds)[0];
    const json* sniffing = findPath(inbound, {"sniffing"});
    if (sniffing == nullptr || !sniffing->is_object()) {
        return false;
    }
    for (const auto& [key, value] : sniffing->items()) {
        if (!contains(sniffingKeys, key)) {
            return false;
        }
    }
    return strictlyEqual(inbound, tunnelInbound(*sniffing));
}

bool hasHelperLogSettings(const json& document) {
    const json* log = findPath(document, {"log"});
    return log != nullptr && strictlyEqual(*log, helperLogSettings());
}

bool hasBackendBlock(const json& document) {
    const json* block = findPath(document, {"quenvarBackend"});
    if (block == nullptr || !block->is_object() || block->size() != backendKeys.size()) {
        return false;
    }
    for (std::string_view key : backendKeys) {
        if (!block->contains(key)) {
            return false;
        }
    }
    const json& mode = block->at("mode");
    const json& filterMode = block->at("filterMode");
    const json& paths = block->at("excludedPaths");
    return mode.is_string() && connectionBackendFromRawValue(mode.get_ref<const std::string&>()).has_value() &&
           filterMode.is_string() && appRoutingModeFromRawValue(filterMode.get_ref<const std::string&>()).has_value() &&
           paths.is_array() &&
           std::all_of(paths.begin(), paths.end(), [](const json& path) { return path.is_string(); });
}

struct AllowListRule {
    std::string_view name;
    bool (*holds)(const json& document);
};

// In this order: the outbound rows read "outbounds" only once "vless-outbound" has shown it is an array of objects.
// The rules that judge one part come before "sanitize", the catch-all for forbidden fields anywhere else, so that a
// refusal names the rule of the part that broke it.
constexpr std::array<AllowListRule, 9> allowList = {{
    {"top-level-keys", hasOnlyKeptTopLevelKeys},
    {"vless-outbound", hasVLESSOutbound},
    {"lower-case-protocols", hasKeptLowerCaseProtocols},
    {"vless-transports", hasOnlyAllowedVLESSTransports},
    {"no-interface-or-proxy", picksNoInterfaceOrProxy},
    {"tunnel-inbound", hasOnlyTunnelInbound},
    {"log-block", hasHelperLogSettings},
    {"backend-block", hasBackendBlock},
    {"sanitize", sanitizes},
}};

} // namespace

SystemError helperConfigurationError() {
    return SystemError(errorDomain::helperConfiguration, 1, "Системный компонент отклонил небезопасную конфигурацию.");
}

namespace {

// The first rule the bytes break; `document` holds what they read as once they pass.
std::optional<std::string_view> refusedRule(std::string_view bytes, json& document) {
    try {
        document = parseScannedJSON(bytes);
    } catch (const std::exception&) {
        return strictObjectRule;
    }
    if (!document.is_object()) {
        return strictObjectRule;
    }
    for (const AllowListRule& rule : allowList) {
        if (!rule.holds(document)) {
            return rule.name;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string_view> refusedHelperConfigurationRule(std::string_view bytes) {
    json document;
    return refusedRule(bytes, document);
}

json validatedHelperConfiguration(std::string_view bytes) {
    json document;
    const std::optional<std::string_view> rule = refusedRule(bytes, document);
    if (!rule) {
        return document;
    }
    // The refusal's text is the same for every rule; only this line tells which one it was.
    DebugLog::log(DebugLog::Component::mac, [&] { return "helper-configuration.refused; rule=" + std::string(*rule); });
    throw helperConfigurationError();
}

void validateHelperConfiguration(std::string_view bytes) {
    (void)validatedHelperConfiguration(bytes);
}

} // namespace quenvar

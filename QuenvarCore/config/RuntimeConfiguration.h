#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

// The tag of the one inbound a helper configuration holds: the tunnel inbound, later the helper's SOCKS inbound.
inline constexpr std::string_view tunnelInboundTag = "quenvar-tun";

// Structural rules shared by every Xray configuration the application runs or hands to the helper.
struct RuntimeConfiguration {
    // The top-level keys a runtime configuration may keep from a location or route.
    static constexpr std::array<std::string_view, 6> topLevelKeys = {"outbounds", "dns",         "routing",
                                                                     "policy",    "observatory", "burstObservatory"};

    // Throws ClientFailure format when a field that would bind a socket to an interface or address, set a raw
    // socket option, chain a proxy or make a root-run core read or write a file occurs anywhere (in any spelling
    // the core accepts), and ClientFailure depth when objects and arrays nest deeper than 32 levels. The keys of
    // the core's maps are data, not fields: a host in "dns"."hosts", a header name, a rule's "attrs", a policy
    // level (their values are still checked). Works on a whole configuration or on a part of one; maps are found
    // by their place below the value given.
    static void sanitize(const nlohmann::json& value);

    // The tag of the main VLESS outbound: the outboundTag of the first catch-all rule ("tcp,udp") that routes to a
    // VLESS outbound, else the tag of the first VLESS outbound; none when there is no such text.
    static std::optional<std::string> primaryProxyTag(const nlohmann::json& configuration);
};

// Every stream-settings object the core dials an outbound's connections with: its "streamSettings" object first,
// then each XHTTP download leg below it ("downloadSettings" of "xhttpSettings" or "splithttpSettings", directly or
// under "extra", at any depth), keys matched in every spelling the core's decoder accepts. Empty when the outbound
// has no stream-settings object; none when a leg's place holds something other than an object or null, which no
// rule can judge.
std::optional<std::vector<const nlohmann::json*>> streamSettingsLegs(const nlohmann::json& outbound);
std::optional<std::vector<nlohmann::json*>> streamSettingsLegs(nlohmann::json& outbound);

// Makes every leg of the outbound's stream (streamSettingsLegs) dial out through the interface: the "interface"
// socket option of each, under the spelling of "streamSettings" and "sockopt" the document already uses (a second
// spelling beside it would be a duplicate key to the core). False, the outbound unchanged, when a leg's place holds
// something no rule can judge.
bool bindOutboundToInterface(nlohmann::json& outbound, std::string_view interfaceName);

// The sniffing settings of the location's proxy inbound (tun, else socks, else the first of tun, socks, http,
// mixed), or {enabled, routeOnly, destOverride http/tls/quic} when there is none or it has no sniffing object.
nlohmann::json inboundSniffing(const nlohmann::json& configuration);

// Points every reference to the configuration's proxy inbound tags (DNS tags, loopback outbounds, routing rules) at
// tunnelInboundTag, so that the rules keep applying once the location's inbounds are replaced.
void retargetInboundTags(nlohmann::json& configuration);

} // namespace quenvar

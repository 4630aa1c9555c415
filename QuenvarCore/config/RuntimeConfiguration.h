#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The tag of the one inbound a helper configuration holds: the tunnel inbound, later the helper's SOCKS inbound.
inline constexpr std::string_view tunnelInboundTag = "quenvar-tun";

// Structural rules shared by every Xray configuration the application runs or hands to the helper.
struct RuntimeConfiguration {
    // The top-level keys a runtime configuration may keep from a location or route.
    static constexpr std::array<std::string_view, 6> topLevelKeys = {"outbounds", "dns",         "routing",
                                                                     "policy",    "observatory", "burstObservatory"};

    // Throws ClientFailure format when a key that would bind a socket to an interface or address, chain a proxy
    // or make a root-run core read or write a file occurs anywhere (in any spelling the core accepts), and
    // ClientFailure depth when objects and arrays nest deeper than 32 levels. Works on a whole configuration or
    // on a part of one.
    static void sanitize(const nlohmann::json& value);

    // The tag of the main VLESS outbound: the outboundTag of the first catch-all rule ("tcp,udp") that routes to a
    // VLESS outbound, else the tag of the first VLESS outbound; none when there is no such text.
    static std::optional<std::string> primaryProxyTag(const nlohmann::json& configuration);
};

// The sniffing settings of the location's proxy inbound (tun, else socks, else the first of tun, socks, http,
// mixed), or {enabled, routeOnly, destOverride http/tls/quic} when there is none or it has no sniffing object.
nlohmann::json inboundSniffing(const nlohmann::json& configuration);

// Points every reference to the configuration's proxy inbound tags (DNS tags, loopback outbounds, routing rules) at
// tunnelInboundTag, so that the rules keep applying once the location's inbounds are replaced.
void retargetInboundTags(nlohmann::json& configuration);

} // namespace quenvar

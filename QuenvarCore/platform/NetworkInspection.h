#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace quenvar {

// True for names beginning "utun", "tun" or "ipsec", for names beginning "ppp" that are not in `physicalPPPNames`,
// for WireGuard links (kind "wireguard", or a name beginning "wg") and for every tun and tap device (kind "tun",
// whatever its name: tailscale0, tap0, an OpenVPN client's): on Linux these carry the other VPNs. `linkKind` is the
// kernel's kind of the link, empty when unknown.
bool isTunnelInterface(std::string_view name, const std::set<std::string>& physicalPPPNames, std::string_view linkKind);

// True when a TCP connection to 127.0.0.1 on `port` succeeds; the socket is closed at once.
bool isLocalPortOpen(std::uint16_t port) noexcept;

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/platform/SystemDNSStore.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The local endpoints of a session, all on 127.0.0.1.
// "quenvar-tun" SOCKS inbound (not with Xray TUN); the system proxy of "Системный прокси" points at it.
inline constexpr std::uint16_t localSocksPort = 10889;
// "quenvar-health" SOCKS inbound with the session password.
inline constexpr std::uint16_t healthPort = 10890;
// "quenvar-system-dns" inbound (TUN backends): where the session's system DNS value points.
inline constexpr std::uint16_t systemDNSPort = SessionDNSConfiguration::serverPort;
inline constexpr std::string_view localSocksUser = "quenvar";

// QuenvarDNS code 2: "Конфликт локального DNS-порта VPN."
SystemError systemDNSPortError();

// Each transform below comes in two forms, as those of ConfigurationHardening: on a parsed document, changed in
// place, and on bytes, parsed and serialised again.

// Replaces the inbounds by one SOCKS inbound "quenvar-tun" on 127.0.0.1:port (UDP on; the user "quenvar" with the
// session password when `requirePassword`, else no authentication; the received sniffing settings), drops the
// backend block, and binds every "vless" and "freedom" outbound to the physical interface: the "interface" socket
// option of its stream settings and of each XHTTP download leg below them (RuntimeConfiguration's legs).
void makeSocksRuntimeConfiguration(nlohmann::json& document, std::string_view physicalInterface,
                                   std::string_view password, bool requirePassword, int port);
std::string makeSocksRuntimeConfiguration(std::string_view document, std::string_view physicalInterface,
                                          std::string_view password, bool requirePassword, int port);

// Adds the DNS inbound the system resolver is pointed at (127.0.0.1:port, forwarded to the tunnel gateway's port 53)
// and the rule that hands it to the DNS outbound hardenSubscriptionDNS added. Throws systemDNSPortError for a port
// outside 1024...65535, a document without that outbound, or one with an inbound already on the port or tag.
void addSystemDNSInbound(nlohmann::json& document, int port);
std::string addSystemDNSInbound(std::string_view document, int port);

// 120 s for a document whose balancers fall back to a tagged outbound and that runs an observatory (the core may
// take long to settle on a server), 12 s otherwise.
std::chrono::seconds startupHealthDeadline(const nlohmann::json& document);

// Turns the validated received document into runtime.json for one backend, in place and in the fixed order: the
// SOCKS inbound (sing-box and system proxy), the subscription DNS and its inbound (TUN backends), the health
// inbound, the backup resolvers (TUN backends); gives its one serialisation. `physicalInterface` is used by the two
// SOCKS backends only.
std::string assembleRuntimeConfiguration(nlohmann::json& document, ConnectionBackend backend,
                                         std::string_view physicalInterface, std::string_view password);

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Error.h"

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// Tags the helper adds to a received configuration. A document that already uses one of the first three is refused:
// it could capture the helper's own DNS, health check or backup resolvers.
inline constexpr std::string_view systemDNSTag = "quenvar-system-dns";
inline constexpr std::string_view healthTag = "quenvar-health"; // also the health SOCKS user name
inline constexpr std::string_view backupDNSTag = "quenvar-dns-backup";
inline constexpr std::string_view generatedProxyTag = "quenvar-health-proxy";

// The tunnel's gateway: the DNS target inside the tunnel.
inline constexpr std::string_view tunnelGatewayAddress = "169.254.77.1";

// Two public DNS-over-HTTPS resolvers addressed by IP, so that reaching them needs no name resolution.
inline constexpr std::array<std::string_view, 2> backupDNSURLs = {"https://1.1.1.1/dns-query",
                                                                  "https://8.8.8.8/dns-query"};
inline constexpr int backupDNSTimeoutMs = 4500;

// QuenvarDNS code 1 with one of the subscription-DNS messages.
SystemError dnsConfigurationError(std::string message);
// QuenvarHealth code 1: "Не удалось подготовить защищённую проверку VPN."
SystemError healthCheckError();

// True when the text is non-empty and holds a byte other than A-Z, a-z, 0-9 and "-".
bool hasUnsafeCharacter(std::string_view text) noexcept;

// "tag", "inboundTag", "outboundTag" or "balancerTag" anywhere in the value holding "quenvar-system-dns" (as a
// string or inside an array of strings).
bool containsSystemDNSTag(const nlohmann::json& value);
// The same for "quenvar-health" under "tag" and "inboundTag" only.
bool containsHealthTag(const nlohmann::json& value);
// Any string value anywhere (keys aside) equal to "quenvar-dns-backup".
bool containsBackupDNSTag(const nlohmann::json& value);

// The three transforms below come in two forms: on a parsed document, changed in place (the start command parses
// what it receives once and runs them in turn), and on bytes, which parse the document, transform it and serialise
// it again (compact, sorted keys). A refusal leaves the document as it was; a parse or serialisation failure is the
// JSON library's own exception.

// The refusals of hardenSubscriptionDNS alone: the document is not changed.
void checkSubscriptionDNS(const nlohmann::json& document);

// Routes the tunnel's port-53 traffic to the gateway into a DNS outbound of Xray's own. Refuses (QuenvarDNS code 1)
// a document without explicit DNS servers, a malformed server, a server that leads back into the system resolver
// or the tunnel (loopback, unspecified and 169.254.77.0/24 addresses in every spelling libc or the core reads,
// IPv4-mapped ones included; localhost and the names under it, localhost.localdomain, ip6-localhost and
// ip6-loopback), a document that already uses the system-DNS tag, and malformed routing rules.
void hardenSubscriptionDNS(nlohmann::json& document);
std::string hardenSubscriptionDNS(std::string_view document);

// Adds the password-protected health SOCKS inbound on 127.0.0.1:port and a rule that sends it where ordinary
// traffic goes (the "location" or "Super_Balancer" balancer when there is one). Refuses with healthCheckError a port
// outside 1024...65535, a password that is not 32 to 128 letters, digits and hyphens, a document without a VLESS
// outbound and one that already uses the health tag.
void addHealthInbound(nlohmann::json& document, std::string_view password, int port);
std::string addHealthInbound(std::string_view document, std::string_view password, int port);

// Adds the two backup resolvers, routed like the health check; the document stays unchanged (false; the bytes form
// gives back its input) when its DNS fallback is turned off. QuenvarDNS code 3 for a document without servers, rules
// or the health rule, code 4 when the backup tag is already used.
bool addBackupDNSServers(nlohmann::json& document);
std::string addBackupDNSServers(std::string_view document);

} // namespace quenvar

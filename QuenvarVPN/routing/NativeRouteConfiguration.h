#pragma once

#include "QuenvarCore/format/StrictValue.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// What a service route's Xray configuration may hold before the application runs it in a private core: the eleven
// top-level keys, the four outbound protocols, no proxy chaining or socket binding, VLESS over REALITY (xhttp or
// splithttp) to one numeric server with one user, and routing rules that name only declared outbounds. A
// restricted route has exactly one VLESS outbound, which may be the CDN-fronted profile. Throws NativeRoutingError
// format at the first violation.
void validateNativeRouteConfiguration(const nlohmann::json& configuration, bool restricted);

// A catalog identifier: a present string of 1 to 64 bytes of A-Z, a-z, 0-9, "-", "." and "_". Throws format
// otherwise.
std::string nativeIdentifier(const StrictValue* value);

// A numeric IPv4 address, or failing that a numeric IPv6 address, as inet_pton reads them; false for host names,
// ports, brackets and a text holding NUL (inet_pton would stop at it and take the part before it).
bool isIPAddressLiteral(std::string_view text);

// The REALITY server name of the first outbound tagged "proxy" whose protocol is "vless". Throws the strict reader's
// errors, or format when there is no such outbound or it has no string streamSettings.realitySettings.serverName.
std::string nativeRealityServerName(std::string_view configuration);

// The one configuration of a stored JSON subscription body whose remarks name the whitelist bypass ("обход белых
// списков", "обход бс", "whitelist bypass" in any case), the CDN-fronted ones passed over; written compact with
// sorted keys. None when no element is labelled. Throws format for a body over 10,000,000 bytes, a top level other
// than an array of at most 128 objects, or two labelled elements; the JSON parser's errors pass on unchanged.
std::optional<std::string> whitelistBypassConfigurations(std::string_view body);

} // namespace quenvar

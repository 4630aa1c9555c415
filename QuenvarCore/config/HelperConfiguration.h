#pragma once

#include "QuenvarCore/base/Error.h"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// The one refusal of the allow-list: domain QuenvarHelperConfiguration, code 1.
SystemError helperConfigurationError();

// The allow-list of the helper configuration document, run by the application on what it sends and by the helper
// on what it receives. A document passes only when it is a JSON object that passes the strict pre-scan and
// RuntimeConfiguration::sanitize, and holds nothing but: the kept top-level keys; outbounds of the kept protocols
// (lower case) with at least one vless, every leg of each vless stream (the XHTTP download legs too) REALITY over
// xhttp/splithttp or the CDN-fronted profile, and no leg of any outbound picking an interface, address, raw socket
// option or proxy of its own; the one tunnel inbound; the fixed log block; and the backend block {mode, filterMode,
// excludedPaths}. The count and form of the excluded paths are the helper's to check.
// Throws helperConfigurationError() otherwise, after the debug line "helper-configuration.refused; rule=" and the
// name refusedHelperConfigurationRule gives.
void validateHelperConfiguration(std::string_view bytes);
// The same, handing out the document it read, so that the helper parses what it receives once.
nlohmann::json validatedHelperConfiguration(std::string_view bytes);

// The name of the first rule of the allow-list the document breaks, none when it passes: "strict-json-object",
// "top-level-keys", "vless-outbound", "lower-case-protocols", "vless-transports", "no-interface-or-proxy",
// "tunnel-inbound", "log-block", "backend-block" or "sanitize", checked in this order.
std::optional<std::string_view> refusedHelperConfigurationRule(std::string_view bytes);

} // namespace quenvar

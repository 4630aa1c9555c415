#pragma once

#include "QuenvarCore/base/Error.h"

#include <string_view>

namespace quenvar {

// The one refusal of the allow-list: domain QuenvarHelperConfiguration, code 1.
SystemError helperConfigurationError();

// The allow-list of the helper configuration document, run by the application on what it sends and by the helper
// on what it receives. A document passes only when it is a JSON object that passes the strict pre-scan and
// RuntimeConfiguration::sanitize, and holds nothing but: the kept top-level keys; outbounds of the kept protocols
// (lower case) with at least one vless, each vless REALITY over xhttp/splithttp or the CDN-fronted profile, and none
// picking an interface, address or proxy of its own; the one tunnel inbound; the fixed log block; and the backend
// block {mode, filterMode, excludedPaths}. The count and form of the excluded paths are the helper's to check.
// Throws helperConfigurationError() otherwise.
void validateHelperConfiguration(std::string_view bytes);

} // namespace quenvar

#pragma once

#include "QuenvarCore/platform/HTTPSTransport.h"

#include <stop_token>
#include <string_view>

namespace quenvar {

class Url;

// The user's import of a subscription link through the service's protected session: the only road an import takes
// (no fallback to a plain download).
struct NativeDesktopProtectedImport {
    // The subscription's response, as a download gives it. Until the protected read path exists this throws
    // NativeRoutingError unavailable.
    static HTTPSResponse importSubscription(const Url& url, std::string_view installationID, bool mayStart,
                                            std::stop_token stop);
};

} // namespace quenvar

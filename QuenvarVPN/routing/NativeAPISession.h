#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/SHA256.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarVPN/routing/NativeCatalog.h"
#include "QuenvarVPN/routing/NativeServerReply.h"

#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// One opened routing-API session.
struct NativeAPISession {
    NativeCatalog catalog;
    std::string bearer;                     // the access token, sent as "Bearer " + token
    std::string device;                     // the installation identifier, sent as X-Device-ID
    double deadline = 0;                    // uptime seconds when the session ends
    SHA256Digest subscriptionFingerprint{}; // of the subscription URL, one NUL and the installation identifier
    NativeServerLease lease;
    std::optional<bool> bypassMaintenance;

    // Reads the session reply: a bypass asked for while the service reports maintenance is bypassMaintenance before
    // the body is read; then the exact "quenvar-native-session" document with a 43-character token and a catalog
    // read at the reply's server time. expiresAt must equal the catalog's validUntil and lie at most 60 s past the
    // reply's Date, and some of it must remain at the uptime now. Throws NativeRoutingError (expired for the clock
    // and the windows, format for shapes) or the strict reader's and the route rules' own errors.
    static NativeAPISession fromReply(const NativeServerReply& reply, const Url& subscriptionURL,
                                      const std::string& installationID, bool bypassRequested,
                                      const Clock& clock = Clock::system());

    // True while the session still serves this subscription, installation and place: the same fingerprint, more
    // than 25 s of the catalog's validity left by the session's server clock and more than 25 s to the deadline.
    bool isReusable(const Url& subscriptionURL, std::string_view installationID, std::string_view placeID,
                    const Clock& clock = Clock::system()) const;

    // GET native/v1/probe for a route of this session's catalog with the challenge. Throws expired past the deadline
    // or for a route the catalog does not hold.
    HTTPSRequest probeRequest(const NativeRoute& route, std::string_view challenge,
                              const Clock& clock = Clock::system()) const;
};

// SHA-256 of the URL's absolute text, one NUL byte and the installation identifier.
SHA256Digest nativeSubscriptionFingerprint(const Url& subscriptionURL, std::string_view installationID);

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarVPN/routing/NativeAPISession.h"
#include "QuenvarVPN/routing/NativeCapacitySnapshot.h"
#include "QuenvarVPN/routing/NativeProbeEndpoint.h"
#include "QuenvarVPN/routing/NativeServerReply.h"
#include "QuenvarVPN/subscription/NativeAccountState.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quenvar {

// What the direct requests of the routing-API client go out through: the HTTPS transport, the bundle whose versions
// they carry, the clock whose uptime times each exchange, and a last change to each request before it leaves (tests
// point the API host at a scripted server and trust its CA there; the product leaves it empty).
struct NativeRoutingEnvironment {
    std::shared_ptr<HTTPSTransport> transport;
    BundleInfo bundle;
    const Clock* clock = &Clock::system();
    std::function<void(HTTPSRequest&)> adjustRequest;
};

// An account state with the server clock it was read by: the reply's Date + 1 at the uptime the exchange began.
// The entitlement gate judges the state by this clock taken again when it looks, never by the local wall clock,
// which may be minutes off the server's.
struct NativeAccountReading {
    NativeAccountState state;
    double serverAtStart = 0;
    double started = 0;

    // serverAtStart + the uptime since `started`; time that seems to run backwards or is not a number counts as none.
    double serverTime(double uptime) const noexcept;
};

// The client of the service's routing API. With a private endpoint every request goes through that running core's
// SOCKS5 listener; otherwise straight to the service. A re-send through a private core when the direct path is
// unavailable needs both the bootstrap configuration and the core; that road is not open yet, so an unavailable
// direct request stays unavailable whatever the two fields hold.
struct NativeRoutingAPI {
    static constexpr std::int64_t sessionReplyLimit = 10'000'000;
    static constexpr std::int64_t accountReplyLimit = 4096;
    static constexpr std::int64_t capacityReplyLimit = 65'536;

    std::optional<std::string> bootstrapConfiguration{};  // an Xray configuration for the private core
    std::optional<std::filesystem::path> core{};          // the Xray executable for the private core
    std::optional<NativeProbeEndpoint> privateEndpoint{}; // a running core's SOCKS5 listener
    NativeRoutingEnvironment environment;

    // One exchange with a body of at most `limit` bytes: through the private endpoint (purpose control) when there
    // is one, else direct. Throws NativeRoutingError (the transport's and the gate's cases, expired for a reply
    // without a fresh Date, format for a bad bypass state), or CancellationError when `stop` was requested and a
    // direct transfer ended unavailable, or a private one was cancelled.
    NativeServerReply send(HTTPSRequest request, std::int64_t limit, std::stop_token stop = {}) const;

    // POST native/v1/session; the reply read as a session of this subscription and installation. Throws format
    // before sending for a URL without a token or an invalid installation identifier, and whatever send and the
    // session reader throw.
    NativeAPISession session(const Url& subscriptionURL, const std::string& installationID, bool bypass,
                             std::stop_token stop = {}) const;

    // POST native/v1/account with {subscriptionToken, installationID}; the reply read against the server's clock
    // (its Date + 1 + the uptime since the exchange began). Throws format before sending for a URL without a token
    // or an invalid installation identifier.
    NativeAccountReading account(const Url& subscriptionURL, const std::string& installationID,
                                 std::stop_token stop = {}) const;

    // GET native/v1/capacity with the session's bearer, read against the session's catalog and clock. Throws expired
    // without sending when the session's deadline has passed, and again when it passed during the exchange.
    NativeCapacitySnapshot capacity(const NativeAPISession& session, bool rebalance, std::stop_token stop = {}) const;

    // The requests exactly as they are sent, before the transport's own changes; for the checks above.
    HTTPSRequest sessionRequest(const Url& subscriptionURL, const std::string& installationID, bool bypass) const;
    HTTPSRequest accountRequest(const Url& subscriptionURL, const std::string& installationID) const;
    HTTPSRequest capacityRequest(const NativeAPISession& session, bool rebalance) const;
};

} // namespace quenvar

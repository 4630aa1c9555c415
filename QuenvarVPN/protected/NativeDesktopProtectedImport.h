#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/platform/HTTPSTransport.h"
#include "QuenvarVPN/protected/NativeDesktopImportAttempt.h"
#include "QuenvarVPN/routing/NativeAPISession.h"
#include "QuenvarVPN/routing/NativeProbeEndpoint.h"
#include "QuenvarVPN/routing/NativeRoutingAPI.h"
#include "QuenvarVPN/subscription/NativeAccountState.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

class HelperInstallationGate;
class Url;

// The subscription-userinfo value of an imported subscription: "upload=0; download=D; total=T; expire=E" with the
// account's used and total bytes and its end in whole Unix seconds.
std::string protectedImportUserInfo(const NativeAccountState& account);

// The response an import hands the subscription refresh, as a download would give it: status 200 (HTTP/1.1) with
// exactly Content-Type "application/json", profile-title "Quenvar VPN" and the userinfo above.
HTTPSResponse renderProtectedImportResponse(const NativeAccountState& account, std::string body);

// The body of an import: the route configurations, each read strictly (at most 10,000,000 bytes), as one JSON array
// in their order, keys sorted, no white space. The strict reader's failures pass through.
std::string protectedImportBody(const std::vector<std::string_view>& configurations);

// The subscription an import reads through the private endpoint, from the session and the account state read there,
// at the uptime `uptime`: an account the service blocks is its ClientFailure; the configurations of the catalog's
// ordinary routes, in route order, must be at least one and as many as its places, and the catalog must stay valid
// for more than 25 s past the session's server clock (else NativeRoutingError expired); the body must parse as a
// subscription (the parser's failure passes through). Answers the rendered response.
HTTPSResponse protectedImportSubscription(const NativeAPISession& session, const NativeAccountState& account,
                                          double uptime);

// The user's import of a subscription link, the only road an import takes (no fallback to a download): one protected
// session of intent explicitImport, whose runtime proves this device imports this subscription and opens a private
// endpoint through which the subscription is read. One import at a time; an attempt that did not end cleanly is
// kept in quarantine, and the next import first tries to finish it.
class NativeDesktopProtectedImport {
public:
    // What the subscription read does once the runtime's private endpoint is open: the endpoint and the link's
    // credentials in, the rendered response out. Runs as the attempt's read.
    using ReadSubscription = std::function<HTTPSResponse(const Url& subscriptionURL, const std::string& installationID,
                                                         const NativeProbeEndpoint& endpoint, std::stop_token stop)>;

    // The standard read: a routing-API client with no bootstrap configuration and no core, every request through
    // the endpoint; the session (bypass set), then the account, made into the subscription.
    static HTTPSResponse fetchSubscription(const NativeRoutingEnvironment& routing, const Url& subscriptionURL,
                                           const std::string& installationID, const NativeProbeEndpoint& endpoint,
                                           std::stop_token stop);

    struct Environment {
        std::filesystem::path helperSocket;
        std::function<std::shared_ptr<NativeDesktopImportAttempt>()> makeAttempt;
        ReadSubscription readSubscription;
        const Clock* clock = &Clock::system();
        std::string appVersion = "0.0.0-dev";
        std::string osVersion = "0.0.0";

        // The standard socket and attempts, the running bundle's short version and the kernel's release.
        static Environment standard();
    };

    // The process's importer, made on first use with the standard environment; never destroyed.
    static NativeDesktopProtectedImport& shared();

    explicit NativeDesktopProtectedImport(Environment environment);

    // Blocking, never on the main thread. Answers the subscription's response. NativeRoutingError unavailable,
    // before anything is sent, for a link without a token, an invalid installation identifier, an import already
    // running or a quarantined attempt that still does not finish; then the flow's failures, an access failure of
    // the routing API thrown as its ClientFailure. A stop cancels the attempt at once (CancellationError).
    // `installAllowed` lets the readiness step install or update the helper through `installation`.
    HTTPSResponse importSubscription(const Url& subscriptionURL, std::string_view installationID, bool installAllowed,
                                     HelperInstallationGate& installation, std::stop_token stop = {});

private:
    HTTPSResponse flow(NativeDesktopImportAttempt& attempt, const Url& subscriptionURL, const std::string& token,
                       const std::string& installationID, bool installAllowed, HelperInstallationGate& installation,
                       std::stop_token stop);

    const Environment environment_;

    std::mutex lock_;
    bool occupied_ = false;
    std::shared_ptr<NativeDesktopImportAttempt> quarantine_;
};

} // namespace quenvar

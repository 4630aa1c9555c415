/*
 * Builds the routing API's session, account and capacity requests, sends them and reads the
 * replies. Each of the three operations passes a built request to send(), which picks the private
 * listener or the direct transport and returns the body with the server's time and the uptime at
 * the start. Account and capacity readings then carry server time forward by uptime.
 * privateEndpoint shapes both the headers and the path, so it must not change between building a
 * request and sending it.
 */
#include "QuenvarVPN/routing/NativeRoutingAPI.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/subscription/InstallationIdentity.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarVPN/routing/NativeDesktopPrivateHTTP.h"
#include "QuenvarVPN/routing/NativeHTTPRequest.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

// The view borrows the argument's text. A temporary argument lives until the end of the full
// expression, long enough for the header readers in send(), but the view must not be stored beyond
// that.
std::optional<std::string_view> viewOf(const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// The token and installation of the session and account requests, checked before either is built.
std::string subscriptionTokenOf(const Url& subscriptionURL, const std::string& installationID) {
    auto token = NativeControlIngress::subscriptionToken(subscriptionURL);
    if (!token || !InstallationIdentity::isValid(installationID)) {
        throw NativeRoutingError(Code::format);
    }
    return std::move(*token);
}

HTTPSRequest controlRequest(std::string method, std::string_view path) {
    HTTPSRequest request;
    request.method = std::move(method);
    // The join adds no separator, so the base text has to end exactly where the path begins; the
    // paths passed in start without a slash.
    request.url = NativeControlIngress::directBase().text() + std::string(path);
    return request;
}

} // namespace

NativeServerReply NativeRoutingAPI::send(HTTPSRequest request, std::int64_t limit, std::stop_token stop) const {
    // Runs before the path is chosen, so it can change private requests as well as direct ones.
    if (environment.adjustRequest) {
        environment.adjustRequest(request);
    }
    if (privateEndpoint) {
        NativeDesktopPrivateHTTP transport(limit, *privateEndpoint, NativeDesktopPrivateHTTP::Purpose::control,
                                           *environment.transport, environment.bundle, *environment.clock);
        return transport.run(request, stop);
    }
    // Read before the transfer, so that time counted from it covers the whole exchange. A slow
    // reply then makes the estimated server time late, not early.
    const double started = nativeUptimeSeconds(*environment.clock);
    NativeHTTPRequest transport(limit, *environment.transport, environment.bundle);
    HTTPSResponse response;
    try {
        // Declared after transport and inside the try block, so it is unregistered before
        // transport is destroyed; its destructor waits for a callback still running on another
        // thread. If stop was requested earlier, the constructor calls cancel() at once, before
        // run() starts.
        const std::stop_callback cancelTransport(stop, [&transport] { transport.cancel(); });
        response = transport.run(std::move(request));
    } catch (const NativeRoutingError& error) {
        // Only unavailable can turn into a cancellation, since a stopped transfer may end that
        // way. Other codes go out unchanged even after a stop request.
        if (error.code() != Code::unavailable) {
            throw;
        }
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        // The re-send through a private core comes with route selection; until then the direct path is the only one.
        throw;
    }
    NativeServerReply reply;
    // The headers are judged before the body is handed over, so a reply without a fresh Date or
    // with a bad bypass state never reaches the body's reader.
    reply.serverSeconds =
        nativeServerSeconds(viewOf(response.headers.first("Date")), viewOf(response.headers.first("Age")));
    reply.bypassMaintenance = nativeBypassMaintenance(viewOf(response.headers.first("X-Quenvar-Bypass-State")));
    reply.data = std::move(response.body);
    reply.started = started;
    return reply;
}

HTTPSRequest NativeRoutingAPI::sessionRequest(const Url& subscriptionURL, const std::string& installationID,
                                              bool bypass) const {
    const std::string token = subscriptionTokenOf(subscriptionURL, installationID);
    HTTPSRequest request = controlRequest("POST", "native/v1/session");
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Native-Transport", privateEndpoint ? "private-v2" : "cdn-1"}};
    // Unlike the account and capacity builders, this one adds the header on the argument alone.
    // The private channel's allow-list demands it, so a session sent that way needs bypass to be
    // true.
    if (bypass) {
        request.headers.add("X-Native-Bypass", "1");
    }
    request.body = nlohmann::json{{"subscriptionToken", token}, {"installationID", installationID}}.dump();
    return request;
}

HTTPSRequest NativeRoutingAPI::accountRequest(const Url& subscriptionURL, const std::string& installationID) const {
    const std::string token = subscriptionTokenOf(subscriptionURL, installationID);
    HTTPSRequest request = controlRequest("POST", "native/v1/account");
    request.headers = {{"Content-Type", "application/json"}};
    // The private channel's allow-list requires both headers; a direct account request carries
    // neither.
    if (privateEndpoint) {
        request.headers.add("X-Native-Transport", "private-v2");
        request.headers.add("X-Native-Bypass", "1");
    }
    request.body = nlohmann::json{{"subscriptionToken", token}, {"installationID", installationID}}.dump();
    return request;
}

HTTPSRequest NativeRoutingAPI::capacityRequest(const NativeAPISession& session, bool rebalance) const {
    HTTPSRequest request = controlRequest("GET", "native/v1/capacity");
    request.headers = {{"Authorization", "Bearer " + session.bearer}, {"X-Device-ID", session.device}};
    if (privateEndpoint) {
        request.headers.add("X-Native-Transport", "private-v2");
        request.headers.add("X-Native-Bypass", "1");
    }
    // Independent of the path taken. capacity() gives the same flag to the snapshot reader, so the
    // request and its reading agree.
    if (rebalance) {
        request.headers.add("X-Native-Rebalance", "1");
    }
    return request;
}

NativeAPISession NativeRoutingAPI::session(const Url& subscriptionURL, const std::string& installationID, bool bypass,
                                           std::stop_token stop) const {
    const NativeServerReply reply =
        send(sessionRequest(subscriptionURL, installationID, bypass), sessionReplyLimit, stop);
    return NativeAPISession::fromReply(reply, subscriptionURL, installationID, bypass, *environment.clock);
}

NativeCapacitySnapshot NativeRoutingAPI::capacity(const NativeAPISession& session, bool rebalance,
                                                  std::stop_token stop) const {
    const Clock& clock = *environment.clock;
    // The negated comparison makes a NaN deadline count as expired, and also one equal to the
    // present uptime.
    if (!(session.deadline > nativeUptimeSeconds(clock))) {
        throw NativeRoutingError(Code::expired);
    }
    const NativeServerReply reply = send(capacityRequest(session, rebalance), capacityReplyLimit, stop);
    // Read again because the exchange takes time: with a deadline of 100, a request sent at 99 and
    // answered at 101 is dropped without parsing the reply.
    const double uptime = nativeUptimeSeconds(clock);
    if (!(session.deadline > uptime)) {
        throw NativeRoutingError(Code::expired);
    }
    // A lease with serverAtStart 1000 and started 50, read at uptime 80, gives a server time of
    // 1030. A negative or non-finite difference gives infinity, which is later than any finite
    // validity limit and so cannot pass for an early time.
    const double elapsed = uptime - session.lease.started;
    const double now = std::isfinite(elapsed) && elapsed >= 0 ? session.lease.serverAtStart + elapsed
                                                              : std::numeric_limits<double>::infinity();
    return NativeCapacitySnapshot::fromJSON(reply.data, session.catalog.revision, session.catalog.routes, rebalance,
                                            session.catalog.validUntil, now);
}

double NativeAccountReading::serverTime(double uptime) const noexcept {
    const double elapsed = uptime - started;
    return serverAtStart + (elapsed > 0 ? elapsed : 0);
}

NativeAccountReading NativeRoutingAPI::account(const Url& subscriptionURL, const std::string& installationID,
                                               std::stop_token stop) const {
    const NativeServerReply reply = send(accountRequest(subscriptionURL, installationID), accountReplyLimit, stop);
    NativeAccountReading reading;
    // The HTTP Date header has whole seconds, so the true time can be almost a second later, and
    // adding 1 takes the upper end. With serverSeconds 1000, started 20 and uptime 23, the state
    // is parsed against 1004.
    reading.serverAtStart = reply.serverSeconds + 1;
    reading.started = reply.started;
    // Has to follow the two assignments above, because serverTime() computes from both fields.
    reading.state = NativeAccountState::parse(reply.data, reading.serverTime(nativeUptimeSeconds(*environment.clock)));
    return reading;
}

} // namespace quenvar

/*
 * Turns a server reply into a session with a bearer token, a catalog and a deadline, and decides
 * how long it may be used. fromReply checks the reply and converts the server's expiry into a
 * deadline on the local uptime clock. From then on isReusable and probeRequest compare uptimes
 * only, so a change of the wall clock does not lengthen a session. An unfit session makes
 * isReusable answer false, whereas probeRequest throws expired.
 */
#include "QuenvarVPN/routing/NativeAPISession.h"

#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarVPN/routing/NativeCharacterClasses.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

constexpr std::size_t sessionLimit = 10'000'000;
constexpr std::size_t tokenLength = 43;
constexpr double maximumExpiryPastDate = 60;
// Reuse needs more than this many seconds left; a probe only needs the deadline not to have come.
constexpr double reuseMargin = 25;

[[noreturn]] void refuse() {
    throw NativeRoutingError(Code::format);
}

[[noreturn]] void expire() {
    throw NativeRoutingError(Code::expired);
}

} // namespace

SHA256Digest nativeSubscriptionFingerprint(const Url& subscriptionURL, std::string_view installationID) {
    std::string bytes = subscriptionURL.text();
    // The zero byte marks where the URL ends; without it "ab" with "c" and "a" with "bc" would
    // give the same digest.
    bytes.push_back('\0');
    bytes.append(installationID);
    return sha256(bytes);
}

NativeAPISession NativeAPISession::fromReply(const NativeServerReply& reply, const Url& subscriptionURL,
                                             const std::string& installationID, bool bypassRequested,
                                             const Clock& clock) {
    // Decided before the body is read, so a maintenance reply is reported as such whatever its
    // body holds.
    if (bypassRequested && reply.bypassMaintenance == true) {
        throw NativeRoutingError(Code::bypassMaintenance);
    }
    const StrictObject object = nativeJSONObject(reply.data, sessionLimit);
    requireNativeKeys(object, {"format", "schemaVersion", "accessToken", "expiresAt", "catalog"});
    requireNativeFormat(object, "quenvar-native-session");
    const std::string& token = nativeText(object.find("accessToken"));
    if (token.size() != tokenLength || containsNonBase64URLCharacter(token)) {
        refuse();
    }
    const StrictValue* catalogValue = object.find("catalog");
    if (catalogValue->kind() != StrictValueKind::object) {
        refuse();
    }
    const double elapsed = nativeUptimeSeconds(clock) - reply.started;
    // Server time is taken one second ahead and moved on by the time since the request started; a
    // negative or NaN elapsed adds nothing.
    const double catalogNow = reply.serverSeconds + 1 + (elapsed > 0 ? elapsed : 0); // NaN compares false too
    NativeAPISession session;
    session.catalog = NativeCatalog::fromJSON(catalogValue->toJSON().dump(), catalogNow);

    const auto expiresAt = static_cast<double>(nativeUnixSeconds(object.find("expiresAt")));
    // The session and its catalog must end at the same second, so one deadline serves both.
    if (expiresAt != session.catalog.validUntil) {
        expire();
    }
    // Read again, because parsing the catalog took time that must count against the deadline.
    const double uptime = nativeUptimeSeconds(clock);
    const double serverSeconds = reply.serverSeconds;
    // The finite checks keep NaN out of the arithmetic below. With serverSeconds 1000, an
    // expiresAt of 1060 passes and 1061 is expired.
    if (!std::isfinite(serverSeconds) || serverSeconds < 0 ||
        serverSeconds > static_cast<double>(nativeLatestUnixSeconds) || !std::isfinite(uptime) ||
        !std::isfinite(reply.started) || uptime < reply.started || expiresAt > serverSeconds + maximumExpiryPastDate) {
        expire();
    }
    // With serverSeconds 1000, expiresAt 1050 and started 200, remaining is 49 and the deadline
    // 249. Counting from the request's start, not the reply's arrival, makes the deadline err on
    // the early side.
    const double remaining = expiresAt - (serverSeconds + 1);
    const double deadline = reply.started + remaining;
    if (remaining < 0 || !(deadline > uptime)) {
        expire();
    }
    session.bearer = token;
    session.device = installationID;
    session.deadline = deadline;
    session.subscriptionFingerprint = nativeSubscriptionFingerprint(subscriptionURL, installationID);
    session.lease = {reply.started, serverSeconds + 1, deadline};
    session.bypassMaintenance = reply.bypassMaintenance;
    return session;
}

bool NativeAPISession::isReusable(const Url& subscriptionURL, std::string_view installationID, std::string_view placeID,
                                  const Clock& clock) const {
    if (nativeSubscriptionFingerprint(subscriptionURL, installationID) != subscriptionFingerprint) {
        return false;
    }
    const double elapsed = nativeUptimeSeconds(clock) - lease.started;
    if (!std::isfinite(elapsed) || elapsed < 0) {
        return false;
    }
    // For that session serverAtStart is 1001: after 20 s the sum is 1046 and it is reusable, after
    // 24 s it reaches 1050 and is not.
    if (!(catalog.validUntil > lease.serverAtStart + elapsed + reuseMargin)) {
        return false;
    }
    if (!(deadline > nativeUptimeSeconds(clock) + reuseMargin)) {
        return false;
    }
    // A session is no use for a place its catalog does not list, however fresh it is.
    return std::any_of(catalog.places.begin(), catalog.places.end(),
                       [placeID](const NativeCatalog::Place& place) { return place.id == placeID; });
}

HTTPSRequest NativeAPISession::probeRequest(const NativeRoute& route, std::string_view challenge,
                                            const Clock& clock) const {
    if (!(deadline > nativeUptimeSeconds(clock))) {
        expire();
    }
    // The route is matched by id alone; the role used below comes from the caller's `route`, not
    // from the catalog's entry.
    if (std::none_of(catalog.routes.begin(), catalog.routes.end(),
                     [&route](const NativeRoute& known) { return known.id == route.id; })) {
        expire();
    }
    HTTPSRequest request;
    request.method = "GET";
    request.url = NativeControlIngress::directBase().text() + "native/v1/probe";
    request.headers = {{"Authorization", "Bearer " + bearer}, {"X-Device-ID", device}, {"X-Native-Route-ID", route.id}};
    if (route.role == NativeRoute::Role::restricted) {
        request.headers.add("X-Native-Bypass", "1");
    }
    request.headers.add("X-Native-Challenge", std::string(challenge));
    return request;
}

} // namespace quenvar

/*
 * Runs one subscription import through the helper's protected runtime and renders the outcome as
 * an HTTPS response. importSubscription claims the single slot, settles a quarantined attempt and
 * makes a new one; flow then drives it in a fixed order: helper ready, begin, bootstrap,
 * challenge, commit, start, openBootstrap, read. In the standard environment the read is
 * fetchSubscription, which leads to protectedImportSubscription. Success and failure both go
 * through the attempt's finish(), and an attempt that does not finish is parked in quarantine_.
 * lock_ guards occupied_ and quarantine_ and is not held while the flow runs.
 */
#include "QuenvarVPN/protected/NativeDesktopProtectedImport.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/platform/BundleInfo.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "QuenvarCore/subscription/InstallationIdentity.h"
#include "QuenvarCore/subscription/NativeControlIngress.h"
#include "QuenvarVPN/model/DiagnosticsExport.h"
#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/model/NativeOperationPermit.h"
#include "QuenvarVPN/model/ServerProfile.h"
#include "QuenvarVPN/protected/HelperProtectedCommands.h"
#include "QuenvarVPN/routing/NativeJSON.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;
using Command = NativeDesktopRuntimeCommand;

constexpr std::size_t controlReplyLimit = 4096;
constexpr std::size_t configurationLimit = 10'000'000;
// Measured on the local monotonic clock from just before the challenge is sent; the commit must
// not be sent once this much has passed.
constexpr auto commitWindow = std::chrono::seconds(55);
// The most seconds by which a commit reply's validUntil may lie after its observedAt.
constexpr std::int64_t commitSpan = 60;
// The catalog must outlast the estimated server time by more than this when the subscription is built.
constexpr double freshnessMargin = 25;

// Equal sizes plus every listed key found leave no room for an unlisted key, provided the list
// itself names no key twice.
bool hasExactly(const StrictObject& object, std::initializer_list<std::string_view> keys) {
    if (object.size() != keys.size()) {
        return false;
    }
    for (std::string_view key : keys) {
        if (object.find(key) == nullptr) {
            return false;
        }
    }
    return true;
}

// "major.minor.patch" of the kernel's release, each part that does not read as a number 0.
std::string kernelVersionText(std::string_view release) {
    const std::string numbers = kernelVersionNumbers(release);
    int parts[3] = {0, 0, 0};
    std::size_t start = 0;
    for (int& part : parts) {
        // find() gives npos after the last dot, and min() turns that into the end of the text. For
        // "6.8" the parts are [0,1) and [2,3); start then becomes 4, past the size of 3, so the
        // loop stops and the third part keeps its 0.
        const std::size_t end = std::min(numbers.find('.', start), numbers.size());
        if (start < end && std::from_chars(numbers.data() + start, numbers.data() + end, part).ec != std::errc()) {
            part = 0;
        }
        start = end + 1;
        if (start > numbers.size()) {
            break;
        }
    }
    return NativeDesktopRuntimeIPC::versionText(parts[0], parts[1], parts[2]);
}

// The flow's check before each step: the caller's stop, then the attempt's own cancel.
void check(NativeDesktopImportAttempt& attempt, std::stop_token stop) {
    if (stop.stop_requested() || attempt.isCancelled()) {
        throw CancellationError();
    }
}

std::string sendJSONControl(const HelperSocketClient& client, NativeDesktopImportAttempt& attempt,
                            const nlohmann::json& payload, std::stop_token stop) {
    // The exchange blocks, so the stop is checked again once the reply is in: a cancel that came
    // meanwhile ends the flow here instead of letting the next command go out.
    std::string reply = helperProtectedOperation(client, attempt.identifier(), Command::control, payload.dump());
    check(attempt, stop);
    return reply;
}

// The routing API's access refusals reach the user as the failures the rest of the client shows for them.
[[noreturn]] void rethrowMapped(const std::exception_ptr& error) {
    // Rethrowing is how the stored exception's type is found. A routing error with a client
    // failure is replaced by it; other routing errors go on unchanged through the bare throw, and
    // exceptions of other types are not caught here at all.
    try {
        std::rethrow_exception(error);
    } catch (const NativeRoutingError& routing) {
        if (const std::optional<ClientFailureCode> failure = routing.clientFailure()) {
            throw ClientFailure(*failure);
        }
        throw;
    }
}

} // namespace

std::string protectedImportUserInfo(const NativeAccountState& account) {
    // The cast cuts the fraction off, so an end of 1700000000.9 is written as 1700000000.
    return "upload=0; download=" + std::to_string(account.usedBytes) + "; total=" + std::to_string(account.totalBytes) +
           "; expire=" + std::to_string(static_cast<std::int64_t>(account.expiresAt));
}

HTTPSResponse renderProtectedImportResponse(const NativeAccountState& account, std::string body) {
    HTTPSResponse response;
    response.status = 200;
    response.headers = HTTPSHeaders{
        {"Content-Type", "application/json"},
        {"profile-title", "Quenvar VPN"},
        {"subscription-userinfo", protectedImportUserInfo(account)},
    };
    response.body = std::move(body);
    return response;
}

std::string protectedImportBody(const std::vector<std::string_view>& configurations) {
    // Starts as an explicit array so that an empty list gives "[]" and not "null".
    nlohmann::json array = nlohmann::json::array();
    for (std::string_view configuration : configurations) {
        // nlohmann's objects keep their keys sorted; dump() without an indent writes no white space.
        array.push_back(StrictValue(nativeJSONObject(configuration, configurationLimit)).toJSON());
    }
    return array.dump();
}

HTTPSResponse protectedImportSubscription(const NativeAPISession& session, const NativeAccountState& account,
                                          double uptime) {
    // The account comes first: a blocked account is reported as such even when the catalog is also
    // empty or stale.
    if (const std::optional<ClientFailureCode> failure = ClientFailure::fromAccessState(account.status)) {
        throw ClientFailure(*failure);
    }
    // These views point into the routes of `session`, which must stay alive and unchanged until
    // the body is built.
    std::vector<std::string_view> configurations;
    for (const NativeRoute& route : session.catalog.routes) {
        if (route.role == NativeRoute::Role::ordinary) {
            configurations.push_back(route.configuration);
        }
    }
    // Built before the count is checked, so a configuration the strict reader refuses surfaces as
    // that reader's failure rather than as expired.
    std::string body = protectedImportBody(configurations);
    if (configurations.empty() || configurations.size() != session.catalog.places.size()) {
        throw NativeRoutingError(Code::expired);
    }
    // Estimates the server's time now from the lease. With started 50, serverAtStart 1000 and
    // uptime 60, elapsed is 10 and the estimate 1010; adding the margin gives 1035, so a
    // validUntil of 1035 is refused and 1036 passes. The comparison is negated so that a NaN on
    // either side is refused too.
    const double elapsed = uptime - session.lease.started;
    if (!std::isfinite(elapsed) || elapsed < 0 ||
        !(session.lease.serverAtStart + elapsed + freshnessMargin < session.catalog.validUntil)) {
        throw NativeRoutingError(Code::expired);
    }
    (void)ServerProfile::parseSubscription(body);
    // The body is moved only after the parse above has read it; that parse is run for its failure
    // alone and its result is dropped.
    return renderProtectedImportResponse(account, std::move(body));
}

NativeDesktopProtectedImport::Environment NativeDesktopProtectedImport::Environment::standard() {
    Environment environment;
    environment.helperSocket = SystemPaths::standard().helperSocket;
    environment.makeAttempt = [] {
        return std::make_shared<NativeDesktopImportAttempt>();
    };
    NativeRoutingEnvironment routing;
    routing.transport = std::make_shared<HTTPSClient>();
    routing.bundle = BundleInfo::main();
    // The routing environment is captured by value, so the callback does not depend on this
    // function's locals, and its copies share the one transport through the shared_ptr.
    environment.readSubscription = [routing](const Url& url, const std::string& installationID,
                                             const NativeProbeEndpoint& endpoint, std::stop_token stop) {
        return fetchSubscription(routing, url, installationID, endpoint, stop);
    };
    environment.appVersion = BundleInfo::main().appShortVersion();
    environment.osVersion = kernelVersionText(runningKernelRelease());
    return environment;
}

HTTPSResponse NativeDesktopProtectedImport::fetchSubscription(const NativeRoutingEnvironment& routing,
                                                              const Url& subscriptionURL,
                                                              const std::string& installationID,
                                                              const NativeProbeEndpoint& endpoint,
                                                              std::stop_token stop) {
    NativeRoutingAPI api;
    api.privateEndpoint = endpoint;
    api.environment = routing;
    const NativeAPISession session = api.session(subscriptionURL, installationID, true, stop);
    const NativeAccountReading account = api.account(subscriptionURL, installationID, stop);
    // The uptime is read after both requests, so the time they took counts against the catalog's
    // freshness.
    return protectedImportSubscription(session, account.state, nativeUptimeSeconds(*routing.clock));
}

NativeDesktopProtectedImport& NativeDesktopProtectedImport::shared() {
    // Never destroyed: an import may still run on a worker when the process exits.
    static NativeDesktopProtectedImport* importer = new NativeDesktopProtectedImport(Environment::standard());
    return *importer;
}

NativeDesktopProtectedImport::NativeDesktopProtectedImport(Environment environment)
    : environment_(std::move(environment)) {}

HTTPSResponse NativeDesktopProtectedImport::importSubscription(const Url& subscriptionURL,
                                                               std::string_view installationID, bool installAllowed,
                                                               HelperInstallationGate& installation,
                                                               std::stop_token stop) {
    // Both credentials are checked before the slot is claimed, so a refusal here has nothing to
    // undo.
    const std::optional<std::string> token = NativeControlIngress::subscriptionToken(subscriptionURL);
    if (!token || !InstallationIdentity::isValid(installationID)) {
        throw NativeRoutingError(Code::unavailable);
    }
    {
        std::lock_guard lock(lock_);
        if (occupied_) {
            throw NativeRoutingError(Code::unavailable);
        }
        occupied_ = true;
    }
    // Frees the slot on every way out, exceptions included. It is declared only after occupied_
    // was set by this call: a caller turned away above never builds it and so cannot free the slot
    // of the import that is running.
    struct Vacate {
        NativeDesktopProtectedImport& owner;
        ~Vacate() {
            std::lock_guard lock(owner.lock_);
            owner.occupied_ = false;
        }
    } vacate{*this};

    std::shared_ptr<NativeDesktopImportAttempt> quarantined;
    {
        std::lock_guard lock(lock_);
        quarantined = quarantine_;
    }
    if (quarantined) {
        // Called on a copy of the pointer with lock_ released, so ending an old attempt does not
        // hold up other users of the lock. If it still does not finish, it stays in quarantine_
        // and no new attempt is made.
        if (!quarantined->finish()) {
            throw NativeRoutingError(Code::unavailable);
        }
        std::lock_guard lock(lock_);
        if (quarantine_ == quarantined) {
            quarantine_.reset();
        }
    }

    const std::shared_ptr<NativeDesktopImportAttempt> attempt = environment_.makeAttempt();
    // If the stop was already requested, the callback runs right here, before the flow starts. It
    // is declared after `attempt`, so it is destroyed first, and its destructor waits for a
    // callback running on another thread; the captured reference therefore stays valid.
    const std::stop_callback cancelAttempt(stop, [&attempt] { attempt->cancel(); });
    return flow(*attempt, subscriptionURL, *token, std::string(installationID), installAllowed, installation, stop);
}

HTTPSResponse NativeDesktopProtectedImport::flow(NativeDesktopImportAttempt& attempt, const Url& subscriptionURL,
                                                 const std::string& token, const std::string& installationID,
                                                 bool installAllowed, HelperInstallationGate& installation,
                                                 std::stop_token stop) {
    const HelperSocketClient client(environment_.helperSocket, *environment_.clock);
    // The readiness step's cancellation: the caller's stop or the attempt's cancel, whichever comes first.
    NativeOperationPermit permit;
    const std::stop_callback cancelPermit(stop, [&permit] { permit.cancel(); });
    // Kept outside the try block because the response may be handed out only after finish() below
    // has confirmed the end.
    std::optional<HTTPSResponse> result;
    try {
        const HelperResponse status = ensureHelperReady(installAllowed, permit, client, installation, stop);
        // Refused before markBegun: a helper that is already running something, or whose version
        // is not exactly the required one, gets no protected begin from this attempt.
        if (status.running || status.version != requiredHelperVersion) {
            throw NativeRoutingError(Code::unavailable);
        }
        const NativeDesktopPhysicalIdentity physical = attempt.capturePhysicalInterface();

        check(attempt, stop);
        attempt.markBegun(); // from here on the attempt's end sends protected-end
        // The attempt is marked before this call, so a begin that throws after the helper has
        // received it is still followed by an end.
        helperProtectedBegin(client, attempt.identifier(), physical,
                             NativeDesktopProtectedSession::Intent::explicitImport);

        check(attempt, stop);
        const std::string envelope = sendJSONControl(client, attempt, {{"op", "bootstrap"}}, stop);
        // The envelope is not interpreted here. Only its size is checked, 1 to 4096 bytes, and it
        // is passed back in base64 with the start command.
        if (envelope.empty() || envelope.size() > controlReplyLimit) {
            throw NativeRoutingError(Code::format);
        }

        // Taken before sending, so the round trip uses up part of the commit window.
        const Clock::MonotonicTime challengeSent = environment_.clock->monotonicNow();
        const std::string challenge = sendJSONControl(
            client, attempt,
            {{"op", "importChallenge"}, {"subscriptionToken", token}, {"installationID", installationID}}, stop);
        const StrictObject challengeReply = nativeJSONObject(challenge, controlReplyLimit);
        // Must come before the other uses of the reply: the find() results are dereferenced with
        // no null test, which relies on both keys being there.
        if (!hasExactly(challengeReply, {"importAction", "expiresAt"}) ||
            challengeReply.find("importAction")->kind() != StrictValueKind::string) {
            throw NativeRoutingError(Code::expired);
        }
        // expiresAt only has to be positive and is not compared with a local clock. The limit
        // applied is the 55 s window, where exactly 55 s is already too late; being monotonic, it
        // does not shift when the wall clock is set.
        if (nativeUnixSeconds(challengeReply.find("expiresAt")) <= 0 ||
            environment_.clock->monotonicNow() >= challengeSent + commitWindow) {
            throw NativeRoutingError(Code::expired);
        }

        const nlohmann::json deviceInfo = {
            {"platform", "macOS"},
            {"osVersion", environment_.osVersion},
            {"deviceModel", "Mac"},
            {"appVersion", environment_.appVersion},
        };
        const std::string commit = sendJSONControl(client, attempt,
                                                   {{"op", "importCommit"},
                                                    {"subscriptionToken", token},
                                                    {"installationID", installationID},
                                                    {"actionNonce", challengeReply.find("importAction")->asString()},
                                                    {"deviceInfo", deviceInfo}},
                                                   stop);
        const StrictObject commitReply = nativeJSONObject(commit, controlReplyLimit);
        if (!hasExactly(commitReply, {"imported", "observedAt", "validUntil"})) {
            throw NativeRoutingError(Code::format);
        }
        const StrictValue& imported = *commitReply.find("imported");
        // The kind is tested first so that asBoolean() is reached only for a boolean; a false is
        // refused just like a wrong type.
        if (imported.kind() != StrictValueKind::boolean || !imported.asBoolean()) {
            throw NativeRoutingError(Code::format);
        }
        const std::int64_t observedAt = nativeUnixSeconds(commitReply.find("observedAt"));
        const std::int64_t validUntil = nativeUnixSeconds(commitReply.find("validUntil"));
        // With observedAt 1000, a validUntil from 1001 to 1060 passes, while 1000 and 1061 are
        // refused.
        if (!(0 < observedAt && observedAt < validUntil && validUntil <= observedAt + commitSpan)) {
            throw NativeRoutingError(Code::format);
        }

        const nlohmann::json start = {
            {"envelope", encodeBase64(envelope)},
            {"subscriptionToken", token},
            {"installationID", installationID},
        };
        (void)helperProtectedOperation(client, attempt.identifier(), Command::start, start.dump());

        check(attempt, stop);
        const NativeProbeEndpoint endpoint = NativeProbeEndpoint::parse(
            helperProtectedOperation(client, attempt.identifier(), Command::openBootstrap, ""));

        // Run as the attempt's read so that cancelling the attempt can reach it. The lambda owns
        // copies of what it needs, and its `token` parameter is the read's stop token, not the
        // subscription token of the outer scope.
        result = attempt.read<HTTPSResponse>(
            [read = environment_.readSubscription, subscriptionURL, installationID, endpoint](std::stop_token token) {
                return read(subscriptionURL, installationID, endpoint, token);
            },
            stop);

        // A cancel that arrived during the read discards the response, even a complete one.
        check(attempt, stop);
    } catch (...) {
        // The error is kept first, so that the attempt is ended before the caller sees the
        // failure.
        const std::exception_ptr error = std::current_exception();
        // A failed finish does not replace the original error. The attempt is only parked for the
        // next import, and shared_from_this keeps it alive after the caller's pointer is gone.
        if (!attempt.finish()) {
            std::lock_guard lock(lock_);
            quarantine_ = attempt.shared_from_this();
        }
        rethrowMapped(error);
    }

    // Placed after the try block so that this throw does not enter the handler above. Without a
    // confirmed end the response is dropped, although the read succeeded.
    if (!attempt.finish()) {
        std::lock_guard lock(lock_);
        quarantine_ = attempt.shared_from_this();
        throw NativeRoutingError(Code::unavailable);
    }
    if (stop.stop_requested()) {
        // Already ended cleanly: the failure path's finish only drains again.
        (void)attempt.finish();
        throw CancellationError();
    }
    // Has a value here: the try block is left without an exception only after the read was
    // assigned.
    return std::move(*result);
}

} // namespace quenvar

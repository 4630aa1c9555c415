// The connect task: the asynchronous body of one connect attempt. It prepares the helper, takes the protected, the
// service-routing or the ordinary road, hands the start to the helper and applies what came back, each write only
// while the attempt is still the model's.
#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/config/StatusText.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/HelperStartStep.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

using Phase = ConnectionState::Phase;

constexpr auto modelComponent = DebugLog::Component::mac;

// Packs a routing code as an exception_ptr, so refusals decided here reach applyConnectFailure in
// the same form as caught errors.
std::exception_ptr routingError(NativeRoutingError::Code code) {
    return std::make_exception_ptr(NativeRoutingError(code));
}

// An exception_ptr can be inspected only by rethrowing it. The pointer must not be null, because
// rethrowing null is undefined; the caller tests it first.
bool isRoutingError(const std::exception_ptr& error, NativeRoutingError::Code code) {
    try {
        std::rethrow_exception(error);
    } catch (const NativeRoutingError& routing) {
        return routing.code() == code;
    } catch (...) {
        return false;
    }
}

// Carries the outcome from the worker thread back to the coroutine. Exactly one member is set: the
// route on success, the error otherwise.
struct RouteAnswer {
    std::shared_ptr<const NativeRoute> route;
    std::exception_ptr error;
};

} // namespace

// Takes the attempt by value, so it lives in this coroutine's frame and the references given to
// startConnection and applyStartOutcome stay valid while they are awaited. After each wait, self
// is tested before any member is touched, since the model may have been destroyed meanwhile.
QCoro::Task<> ClientModel::connectTask(ConnectAttempt attempt, std::stop_token stop) {
    QPointer self(this);
    const std::int64_t revision = attempt.revision;
    if (connectionRevision_ != revision) {
        co_return;
    }
    // Reads a member through this, so after a wait it may be called only once self has been found
    // alive. It covers both ways of losing an attempt: a newer revision and a requested stop.
    const auto overtaken = [&] {
        return connectionRevision_ != revision || stop.stop_requested();
    };

    // Installing may bring up a password prompt, so it happens only for a connect the user asked
    // for, with no VPN up and no helper installed.
    if (attempt.options.userInitiated && !attempt.wasConnected && !helperInstalled_) {
        setDiagnostics("Подготавливаю системный компонент. macOS может запросить пароль…");
        // Each future is named, not a temporary of the co_await: g++ 12 mishandles such temporaries in a coroutine.
        QFuture<std::exception_ptr> preparing = QtConcurrent::run(
            [client = helper_, gate = dependencies_.helperInstallation]() noexcept -> std::exception_ptr {
                // The worker is noexcept, so an escaping exception would terminate the process. It
                // is returned as a value and handled after the wait; null means success.
                try {
                    updateHelper(client, gate.get());
                    return nullptr;
                } catch (...) {
                    return std::current_exception();
                }
            });
        const std::exception_ptr failure = co_await preparing;
        if (!self) {
            co_return;
        }
        if (failure) {
            applyConnectFailure(attempt, failure);
            finishConnectAttempt(revision);
            co_return;
        }
        if (overtaken()) {
            finishConnectAttempt(revision);
            co_return;
        }
        setHelperInstalled(true);
    }

    // The protected road ends inside this block on every path. A failure here is reported and
    // never falls through to the ordinary roads below.
    if (bypassEnabled_) {
        const ConnectionBackend backend = savedConnectionBackend(*dependencies_.userDefaults);
        std::exception_ptr failure;
        std::optional<NativeDesktopProtectedConnection::Connected> result;
        if (attempt.wasConnected ||
            (backend != ConnectionBackend::xrayTUN && backend != ConnectionBackend::singBoxTUN) ||
            !Url::parse(subscriptionURL_)) {
            // Refused without a network call when a VPN was already up, when the saved backend is
            // neither of the two TUN kinds, or when the subscription URL does not parse.
            failure = routingError(NativeRoutingError::Code::unavailable);
        } else {
            NativeDesktopProtectedConnection::Configure configure = [self,
                                                                     revision](const std::string& routeConfiguration) {
                // This callback runs in the middle of the protected connect, when the attempt may
                // already be overtaken. Throwing stops it from supplying a configuration for an
                // attempt that no longer counts.
                if (!self || self->connectionRevision_ != revision) {
                    throw NativeRoutingError(NativeRoutingError::Code::cancelled);
                }
                return self->buildStartConfiguration(routeConfiguration);
            };
            std::optional<std::string> location;
            // An empty location stands for the automatic choice; otherwise the selected location's
            // own configuration is passed.
            if (attempt.location.id != automaticProfileID) {
                location = attempt.location.configData;
            }
            try {
                // A connect function supplied in the dependencies takes precedence over the shared
                // connection. Both take the same arguments, so the code after the wait does not
                // depend on which one ran.
                QCoro::Task<NativeDesktopProtectedConnection::Connected> connecting =
                    dependencies_.protectedConnect
                        ? dependencies_.protectedConnect(subscriptionURL_, installationID_, location, configure)
                        : NativeDesktopProtectedConnection::shared().connect(subscriptionURL_, installationID_,
                                                                             location, configure);
                result = co_await std::move(connecting);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            if (self) {
                applyConnectFailure(attempt, failure);
                finishConnectAttempt(revision);
            }
            co_return;
        }
        // The connection came up, but the attempt was overtaken or the model is gone. The release
        // is awaited before finishConnectAttempt, because that call may begin the next connection.
        if (!self || overtaken()) {
            // Nobody takes this connection any more: it is ended, whatever the release says.
            QCoro::Task<bool> releasing = NativeDesktopProtectedConnection::shared().release();
            static_cast<void>(co_await std::move(releasing));
            if (self) {
                finishConnectAttempt(revision);
            }
            co_return;
        }
        applyProtectedSuccess(attempt, std::move(*result));
        finishConnectAttempt(revision);
        co_return;
    }

    // The routing API is used only when the bundle enables it and the location is not a CDN
    // configuration. Otherwise the configuration built in connect goes to the helper as it is.
    const bool serviceRouting = dependencies_.bundle.nativeRoutingEnabled &&
                                !CDNTransportPolicy::isCDNConfiguration(attempt.location.configData);
    if (!serviceRouting) {
        // Empty only for the automatic location, since connect builds the configuration for every
        // other one before starting this task.
        if (!attempt.configuration) {
            // The automatic location needs a route, and only the routing API gives one.
            applyConnectFailure(attempt, routingError(NativeRoutingError::Code::unavailable));
            finishConnectAttempt(revision);
            co_return;
        }
        QCoro::Task<> starting = startConnection(attempt, stop, nullptr, *attempt.configuration);
        co_await std::move(starting);
        co_return;
    }

    const std::optional<Url> subscription = Url::parse(subscriptionURL_);
    const std::filesystem::path core = dependencies_.bundle.resourcesDirectory() / "xray";
    std::error_code missing;
    // The overload taking an error_code returns false on a file system error instead of throwing,
    // so an unreadable path is treated like a missing core.
    if (!subscription || !std::filesystem::exists(core, missing)) {
        applyConnectFailure(attempt, routingError(NativeRoutingError::Code::unavailable));
        finishConnectAttempt(revision);
        co_return;
    }
    setDiagnostics(localized("ui.bypassCheckingRoute"));
    DebugLog::log(modelComponent, [] { return "native.resolve.begin"; });
    NativeRouteRequest request;
    request.subscriptionURL = subscriptionURL_;
    request.installationID = installationID_;
    if (attempt.location.id != automaticProfileID) {
        request.location = attempt.location.configData;
    }
    // Asks for the location of the route now in use, so a reconnect with this option can stay
    // there. Without an active route the preference is left unset.
    if (attempt.options.keepRouteLocation && nativeActiveRoute_) {
        request.preferredLocationID = nativeActiveRoute_->locationID;
    }
    request.bypass = bypassEnabled_;
    NativeRoutingAPI api;
    api.bootstrapConfiguration = cachedRoutingConfiguration();
    api.core = core;
    api.environment = {dependencies_.https, dependencies_.bundle, dependencies_.clock,
                       dependencies_.prepareServiceRequest};
    // The worker gets copies of the resolver, the request and the stop token, so it never touches
    // the model from its own thread.
    QFuture<RouteAnswer> resolving =
        QtConcurrent::run([resolve = dependencies_.resolveRoute, api, request, stop]() noexcept -> RouteAnswer {
            try {
                // A missing resolver is reported as unavailable, which leads to the same fallback
                // below as an API that cannot be reached.
                if (!resolve) {
                    throw NativeRoutingError(NativeRoutingError::Code::unavailable);
                }
                // Held through a shared pointer to const, so this attempt and nativeActiveRoute_
                // can refer to one route without copying it.
                return {std::make_shared<const NativeRoute>(resolve(api, request, stop)), nullptr};
            } catch (...) {
                return {nullptr, std::current_exception()};
            }
        });
    const RouteAnswer answer = co_await resolving;
    if (!self) {
        co_return;
    }
    // Only unavailable opens the fallback. Any other routing error is a real answer about this
    // request and ends the attempt further down.
    if (answer.error && isRoutingError(answer.error, NativeRoutingError::Code::unavailable)) {
        DebugLog::log(modelComponent, [&] {
            return std::string("native.resolve.fallback; manual-runtime=") + (attempt.configuration ? "true" : "false");
        });
        if (overtaken()) {
            finishConnectAttempt(revision);
            co_return;
        }
        // The bypass was off when the request was made but may have been switched on during the
        // wait. In that case, or for the automatic location, which has no configuration of its
        // own, the error is reported instead of connecting the ordinary way.
        if (!bypassEnabled_ && attempt.configuration) {
            setDiagnostics(
                "API маршрутов недоступен. Подключаю страну обычным способом, без автоматического обхода БС.");
            // The null route tells applyStartOutcome that this connection has no active route and
            // that the selected location is the one to show.
            QCoro::Task<> starting = startConnection(attempt, stop, nullptr, *attempt.configuration);
            co_await std::move(starting);
            co_return;
        }
        applyConnectFailure(attempt, answer.error);
        finishConnectAttempt(revision);
        co_return;
    }
    if (answer.error) {
        applyConnectFailure(attempt, answer.error);
        finishConnectAttempt(revision);
        co_return;
    }
    if (overtaken()) {
        finishConnectAttempt(revision);
        co_return;
    }
    std::string configuration;
    // The route's document goes through the same builder as a manual one. One that cannot be built
    // fails the attempt before the helper is asked for anything.
    try {
        configuration = buildStartConfiguration(answer.route->configuration);
    } catch (...) {
        applyConnectFailure(attempt, std::current_exception());
        finishConnectAttempt(revision);
        co_return;
    }
    const bool restricted = answer.route->role == NativeRoute::Role::restricted;
    DebugLog::log(modelComponent, [&] {
        return std::string("native.resolve.finished; role=") + (restricted ? "restricted" : "ordinary");
    });
    setDiagnostics("Маршрут проверен: " + asciiUppercased(answer.route->locationID) + ", " +
                   (restricted ? "защищённый вход" : "обычный вход") + ".");
    QCoro::Task<> starting = startConnection(attempt, stop, answer.route, std::move(configuration));
    co_await std::move(starting);
}

// Common end of the ordinary and service-routing roads: it clears away a retained protected
// session, issues a permit, starts the helper and passes the outcome on. A null route means the
// configuration came directly from the selected location.
QCoro::Task<> ClientModel::startConnection(const ConnectAttempt& attempt, std::stop_token stop,
                                           std::shared_ptr<const NativeRoute> route, std::string configuration) {
    QPointer self(this);
    const std::int64_t revision = attempt.revision;
    if (connectionRevision_ != revision || stop.stop_requested()) {
        finishConnectAttempt(revision);
        co_return;
    }
    // The helper refuses an ordinary start while a protected session is held: that session is ended first.
    NativeDesktopProtectedConnection& protectedConnection = NativeDesktopProtectedConnection::shared();
    if (const std::shared_ptr<NativeDesktopImportAttempt> retained = protectedConnection.retainedAttempt()) {
        retained->cancel();
        QCoro::Task<bool> releasing = protectedConnection.release();
        const bool released = co_await std::move(releasing);
        if (!self) {
            co_return;
        }
        // Without a confirmed release the helper would still refuse the start, so the attempt ends
        // here with that reason.
        if (!released) {
            applyConnectFailure(attempt, std::make_exception_ptr(ClientError::message(
                                             "Остановка защищённого соединения не подтверждена.")));
            finishConnectAttempt(revision);
            co_return;
        }
        // The release was a wait, so the attempt may have been overtaken since the check at the
        // top.
        if (connectionRevision_ != revision || stop.stop_requested()) {
            finishConnectAttempt(revision);
            co_return;
        }
    }
    // The permit it replaces belongs to an attempt that ended: released, not cancelled.
    const std::shared_ptr<NativeOperationPermit> permit = std::make_shared<NativeOperationPermit>();
    // Shared with the model so that connect and systemWillSleep can cancel a start already in the
    // helper's hands.
    nativeSwitchPermit_ = permit;
    QCoro::Task<HelperStartOutcome> starting =
        startThroughHelper(attempt.wasConnected, revision, configuration, permit, attempt.options.afterUpdate);
    HelperStartOutcome outcome = co_await std::move(starting);
    // Only the model's existence is tested here. The revision is left to applyStartOutcome,
    // because a start overtaken by sleep alone may still have to be accepted.
    if (!self) {
        co_return;
    }
    QCoro::Task<> applying = applyStartOutcome(attempt, permit, std::move(route), configuration, std::move(outcome));
    co_await std::move(applying);
}

// Turns the helper's outcome into model state. A response means success. Without one the failure
// is not taken at face value: the helper is asked whether a tunnel is running, and the phase
// follows its answer.
QCoro::Task<> ClientModel::applyStartOutcome(const ConnectAttempt& attempt,
                                             const std::shared_ptr<NativeOperationPermit>& permit,
                                             std::shared_ptr<const NativeRoute> route, const std::string& configuration,
                                             HelperStartOutcome outcome) {
    QPointer self(this);
    const std::int64_t revision = attempt.revision;
    // The will-sleep handler raises the revision but leaves the permit: a start it did not stop still counts while
    // the model is connecting for it.
    const auto accepted = [&] {
        // Say the attempt holds revision 7. Sleep makes it 8 but keeps the permit, so a result
        // arriving while connecting is accepted. A new connect also makes it 8 but drops the
        // permit, so the same result is rejected.
        return connectionRevision_ == revision || (nativeSwitchPermit_ == permit && state_.is(Phase::connecting));
    };
    if (!accepted()) {
        finishConnectAttempt(revision);
        co_return;
    }
    if (outcome.logs) {
        failedAttemptLogs_ = redactLogText(lastCharacters(*outcome.logs, failedAttemptLogLimit));
        emit failedAttemptLogsChanged();
        emit modelChanged();
    }
    if (outcome.response) {
        setHelperInstalled(true);
        setHelperStatusUncertain(false);
        setState(ConnectionState::connected());
        // A null route clears the previous one, so a later request with keepRouteLocation cannot
        // prefer a location that is no longer in use.
        nativeActiveRoute_ = route;
        nativeActiveRuntime_ = configuration;
        // The route may lead to another location than the one selected, so the matching profile is
        // looked up from its configuration. The selected location is shown when there is no route
        // or no match.
        std::optional<ServerProfile> shown = route ? nativeRouteProfile(route->configuration, profiles_) : std::nullopt;
        setConnectedProfile(shown ? std::move(shown) : std::optional<ServerProfile>(attempt.location));
        // Keeps the ID that was selected, even when it is the automatic one, and not the profile
        // shown. performPendingLocationSwitch compares it with selectedID_, so a resolved
        // profile's ID here would cause a needless reconnect.
        connectedSelectionID_ = attempt.location.id;
        setBypassError(std::nullopt);
        publish(mapScope_, mapScopeOfLocation(connectedProfile_), &ClientModel::mapScopeChanged);
        const double now = uptime();
        // Replaces whatever the previous connection left in the recovery gate and sets its last
        // field a minute ahead: an uptime of 1000 gives 1060.
        nativeRecoveryGate_ = NativeRecoveryGate{0, 0, std::nullopt, std::nullopt, now + 60};
        // Pressure readings from the previous connection say nothing about this one, so they are
        // dropped before a new deadline is drawn.
        nativeRebalanceGate_.pressureSince.reset();
        nativeRebalanceGate_.lastSample.reset();
        nativeRebalanceGate_.attemptedEpoch.reset();
        drawRebalanceDeadline(now);
        connectedAt_ = dependencies_.clock->wallNow();
        setElapsed(0);
        startTimer();
        setDiagnostics(outcome.response->message);
        // Uptime is in seconds: a request at 12.0 and a finish at 14.5 give 2500 ms.
        const auto took = static_cast<std::int64_t>((uptime() - attempt.requestedAt) * 1000);
        setDiagnostics("Подключение заняло " + std::to_string(took) + " мс.");
        if (attempt.options.refreshAfterConnect) {
            // The refresh runs as a task of its own, so this attempt finishes without waiting for
            // it.
            ModelTask::start([self](std::stop_token) -> QCoro::Task<> {
                if (self) {
                    co_await self->refreshSubscriptionOrOpenSettings(false);
                }
            });
        }
        finishConnectAttempt(revision);
        co_return;
    }

    // An empty failure text counts as none, so the user is always given a reason.
    const std::string message = outcome.failure && !outcome.failure->empty()
                                    ? *outcome.failure
                                    : std::string("Не удалось подключить Xray TUN.");
    // Without helper logs the message itself is kept as the log, so a failed attempt does not
    // leave the log of an earlier one on show.
    failedAttemptLogs_ = redactLogText(lastCharacters(outcome.logs ? *outcome.logs : message, failedAttemptLogLimit));
    emit failedAttemptLogsChanged();
    emit modelChanged();
    // A failed start does not prove that nothing is running; an earlier tunnel may have survived
    // it. The probe runs on a worker so that the main thread is not blocked.
    QFuture<std::optional<HelperResponse>> probing =
        QtConcurrent::run([client = helper_]() noexcept { return helperStatusProbe(client); });
    const std::optional<HelperResponse> status = co_await probing;
    if (!self) {
        co_return;
    }
    // Judged as the outcome was: a revision moved only by sleep must not leave the model connecting with no task.
    if (!accepted()) {
        finishConnectAttempt(revision);
        co_return;
    }
    setDiagnostics(message);
    // No answer is treated like a running tunnel, because reporting a disconnect could be false.
    // The phase becomes connected, but with no profile or route, since it is unknown what is
    // running.
    if (!status || status->running) {
        setState(ConnectionState::connected());
        nativeActiveRoute_.reset();
        nativeActiveRuntime_.reset();
        setConnectedProfile(std::nullopt);
        // An existing start time is kept, because the tunnel may be the one that was up before
        // this attempt.
        if (!connectedAt_) {
            connectedAt_ = dependencies_.clock->wallNow();
        }
        // From here connect refuses new attempts until the doubt is cleared.
        markHelperStatusUncertain(message);
        startTimer();
    } else {
        // Reached only when the helper answered that nothing is running, so the timer, the start
        // time and the route can be dropped along with the connection.
        setState(ConnectionState::failed(message));
        setHelperStatusUncertain(false);
        timer_.reset();
        connectedAt_.reset();
        nativeActiveRoute_.reset();
        nativeActiveRuntime_.reset();
        setConnectedProfile(std::nullopt);
    }
    finishConnectAttempt(revision);
}

// Has no revision check of its own: connectTask calls it right after finding the attempt still
// current, with no wait between.
void ClientModel::applyProtectedSuccess(const ConnectAttempt& attempt,
                                        NativeDesktopProtectedConnection::Connected result) {
    setHelperInstalled(true);
    setHelperStatusUncertain(false);
    setState(ConnectionState::connected());
    nativeActiveRoute_ = result.route;
    // The runtime is moved out, but the route stays in result because the profile lookup below
    // still reads it.
    nativeActiveRuntime_ = std::move(result.runtime);
    std::optional<ServerProfile> shown =
        result.route ? nativeRouteProfile(result.route->configuration, profiles_) : std::nullopt;
    setConnectedProfile(shown ? std::move(shown) : std::optional<ServerProfile>(attempt.location));
    connectedSelectionID_ = attempt.location.id;
    setBypassError(std::nullopt);
    publish(mapScope_, mapScopeOfLocation(connectedProfile_), &ClientModel::mapScopeChanged);
    connectedAt_ = dependencies_.clock->wallNow();
    setElapsed(0);
    startTimer();
    setDiagnostics(result.response.message);
}

// Logs the error even for an overtaken attempt, but changes the model only while the revision
// matches. Being called for a superseded attempt is therefore harmless, and callers need not check
// first.
void ClientModel::applyConnectFailure(const ConnectAttempt& attempt, std::exception_ptr error) {
    DebugLog::error(modelComponent, "native.resolve", error);
    if (connectionRevision_ != attempt.revision) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const NativeRoutingError& routing) {
        // A routing error may carry a client failure code. handleClientFailure then decides the
        // outcome alone, and the general handling below is skipped. Other exceptions fall through
        // to it.
        if (const std::optional<ClientFailureCode> code = routing.clientFailure()) {
            handleClientFailure(*code);
            return;
        }
    } catch (...) {
    }
    const std::string text = errorText(error);
    setState(attempt.wasConnected ? ConnectionState::connected() : ConnectionState::failed(text));
    // Set when the attempt came from moving the bypass switch: the switch goes back to the given
    // position with a general text, while the specific error goes to the diagnostics.
    if (attempt.options.restoreBypass) {
        restoreBypassPosition(*attempt.options.restoreBypass, localized("ui.bypassChangeFailed"));
    }
    setDiagnostics(attempt.wasConnected ? text + " Прежний VPN не отключён." : text);
}

// Must be the last step of an attempt, after its final phase is set: a pending switch is held back
// while connecting, and performing it may call connect and start a new revision. An attempt that
// has been superseded does nothing here and leaves the pending switch in place.
void ClientModel::finishConnectAttempt(std::int64_t revision) {
    if (connectionRevision_ == revision) {
        performPendingLocationSwitch();
    }
}

} // namespace quenvar

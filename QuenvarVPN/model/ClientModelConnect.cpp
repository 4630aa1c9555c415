// The connect request, the pending location switch and the will-sleep handler: the synchronous ends of a connect
// attempt on the main thread.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/config/SiteRoutingPolicy.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/HelperStartStep.h"
#include "QuenvarVPN/shell/AppUpdater.h"

#include <QPointer>

namespace quenvar {
namespace {

using Phase = ConnectionState::Phase;

constexpr auto modelComponent = DebugLog::Component::mac;

constexpr std::string_view statusUncertainText =
    "Статус системного компонента недоступен. Проверка продолжается; автоматическое переподключение приостановлено.";
// Opens with a space because it is appended straight after an error text.
constexpr std::string_view previousVPNKeptText = " Прежний VPN не отключён.";

const char* flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

// Runs its refusals first, before the phase, the revision or any running work is touched, so an
// early return leaves an existing connection as it was. Past those checks it cancels older work,
// moves to connecting, takes a new revision and starts connectTask, which does the waiting.
void ClientModel::connect(ConnectOptions options) {
    DebugLog::log(modelComponent, [&] {
        return std::string("connect.request; busy=") + flag(isBusy()) +
               "; helper-status-uncertain=" + flag(helperStatusUncertain_) +
               "; native=" + flag(dependencies_.bundle.nativeRoutingEnabled);
    });
    if (isSubscriptionRevoked()) {
        revokeSubscriptionAccess(ClientError::accessDenied().what());
        return;
    }
    // A block recorded for another subscription or installation says nothing about this one.
    if (accountBlockedMessage_ && accountContext_ == subscriptionURL_ + std::string(1, '\0') + installationID_) {
        // The key joins the subscription URL and the installation ID with a NUL, so "ab" with "c"
        // and "a" with "bc" cannot be mistaken for the same pair.
        const std::string message = *accountBlockedMessage_;
        setSubscriptionError(message);
        setDiagnostics(message);
        return;
    }
    if (previewMode_ || isBusy() || isInstallingHelper_ || AppUpdater::shared().installing()) {
        return;
    }
    publish(clientUpdateRequired_, false, &ClientModel::clientUpdateRequiredChanged);
    cancelBypassCheck();
    // While it is unknown whether the helper still runs a tunnel, no start is attempted.
    // applyStartOutcome sets this doubt after a failed start and clears it once the helper has
    // given a definite answer.
    if (helperStatusUncertain_) {
        setDiagnostics(std::string(statusUncertainText));
        return;
    }
    const std::optional<ServerProfile> location = selectedProfile();
    if (!location) {
        if (!subscriptionURL_.empty()) {
            setDiagnostics("Сначала обновите подписку.");
        } else {
            setShowingSettings(false);
        }
        return;
    }
    // Read before setState below overwrites the phase. Failure paths use it to return to connected
    // instead of failed.
    const bool wasConnected = state_.is(Phase::connected);

    // Older work notices the cancellation or the new revision at its next step; nothing here waits for it.
    if (nativeConnectTask_) {
        nativeConnectTask_->cancel();
    }
    if (nativeSwitchPermit_) {
        // Dropping the permit as well as cancelling it matters: applyStartOutcome accepts a late
        // result whose permit is still the model's, and an older attempt must not pass that test
        // once this one begins.
        nativeSwitchPermit_->cancel();
        nativeSwitchPermit_.reset();
    }
    resetNativeRecovery();
    const bool automatic = location->id == automaticProfileID;
    diagnosticConnectionID_ = diagnosticHistory().beginAttempt("connect", automatic, bypassEnabled_, false,
                                                               DiagnosticHistory::countryCode(location->flag));
    setState(ConnectionState::connecting());
    // The revision identifies this attempt. If it goes from 7 to 8, a continuation still holding 7
    // sees the mismatch after its next wait and stops writing to the model.
    const std::int64_t revision = ++connectionRevision_;
    cancelAndClear(wakeRecovery_);
    wakeRecoveryRequested_ = false;
    // Taken before the configuration is built, so the duration reported on success covers the
    // whole attempt and not just the helper call.
    const double requestedAt = uptime();
    cancelAndClear(routeProbeTask_);
    ++latencyGeneration_;
    std::vector<ServerProfile> cleared = profiles_;
    for (ServerProfile& profile : cleared) {
        profile.latency.reset();
        profile.latencyCheckState = LatencyCheckState::idle;
    }
    setProfiles(std::move(cleared));
    setDiagnostics("Проверяю конфигурацию выбранной локации…");

    ConnectAttempt attempt{revision, *location, std::nullopt, requestedAt, wasConnected, options};
    // The automatic location's configuration comes from the route the connect task resolves.
    if (!automatic) {
        // Building here lets a bad configuration fail before the helper is involved. No task
        // exists yet to end the attempt, so the catch block has to leave the connecting phase
        // itself.
        try {
            attempt.configuration = buildStartConfiguration(location->configData);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            DebugLog::error(modelComponent, "configuration.validate", error);
            const std::string text = errorText(error);
            // Nothing has been asked of the helper at this point, so a VPN that was up is still up
            // and the phase goes back to connected.
            setState(wasConnected ? ConnectionState::connected() : ConnectionState::failed(text));
            if (options.restoreBypass) {
                restoreBypassPosition(*options.restoreBypass, text);
            }
            setDiagnostics(wasConnected ? text + std::string(previousVPNKeptText) : text);
            return;
        }
    }
    // The task holds a QPointer, so it does nothing if the model is destroyed before the body
    // runs.
    nativeConnectTask_ =
        ModelTask::start([self = QPointer(this), attempt = std::move(attempt)](std::stop_token stop) -> QCoro::Task<> {
            if (self) {
                co_await self->connectTask(attempt, std::move(stop));
            }
        });
}

// Reads the backend settings and site rules at the moment of the call. For a route resolved later,
// that means the values saved by then, not those at the time of the request. It can throw, and
// connect and connectTask turn that into a failed attempt.
std::string ClientModel::buildStartConfiguration(const std::string& xrayDocument) const {
    const KeyValueStore& defaults = *dependencies_.userDefaults;
    return makeRuntimeConfiguration(xrayDocument, savedHelperBackendSettings(defaults),
                                    SiteRoutingPolicy::loadSaved(defaults));
}

// Writes the switch to both the published field and the saved defaults, so the screen and the next
// launch agree on the restored position.
void ClientModel::restoreBypassPosition(bool enabled, std::string error) {
    publish(bypassEnabled_, enabled, &ClientModel::bypassEnabledChanged);
    dependencies_.userDefaults->set("bypassEnabled", enabled);
    setBypassError(std::move(error));
}

void ClientModel::performPendingLocationSwitch() {
    if (!pendingLocationSwitch_) {
        return;
    }
    // Returns with the flag still set, so the switch is postponed, not lost. finishConnectAttempt
    // calls this again when an attempt ends.
    if (preparingForExit_ || isRemovingSubscription_ || state_.is(Phase::connecting) ||
        state_.is(Phase::disconnecting) || helperStatusUncertain_) {
        return;
    }
    pendingLocationSwitch_ = false;
    // Choosing B and then A again while A is connected leaves both IDs equal, so the request is
    // dropped without a reconnect.
    if (selectedID_ != connectedSelectionID_) {
        ConnectOptions options;
        options.userInitiated = true;
        connect(options);
    }
}

void ClientModel::systemWillSleep() {
    ModelTask::start([self = QPointer(this)](std::stop_token) -> QCoro::Task<> {
        if (!self) {
            co_return;
        }
        cancelAndClear(self->wakeRecovery_);
        self->wakeRecoveryRequested_ = false;
        self->cancelBypassCheck();
        // The permit stays the model's: a start that still succeeds while connecting is taken (see the connect task).
        if (self->nativeSwitchPermit_) {
            self->nativeSwitchPermit_->cancel();
        }
        self->resetNativeRecovery();
        // Overtakes connect work in progress: a task holding 7 finds 8 after its next wait. Only
        // applyStartOutcome can still accept its result, through the permit left in place above.
        ++self->connectionRevision_;
        if (!self->previewMode_) {
            self->networkDiagnostics().invalidate();
        }
    });
}

// The view actions define the button's own form; this one stands in until they are linked.
__attribute__((weak)) void ClientModel::toggleConnection() {
    // Connecting counts as on, so a press during an attempt ends it instead of requesting another.
    if (state_.is(Phase::connecting) || state_.is(Phase::connected)) {
        disconnect();
    } else {
        ConnectOptions options;
        options.userInitiated = true;
        connect(options);
    }
}

} // namespace quenvar

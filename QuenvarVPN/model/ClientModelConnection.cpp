// The model's start-up, disconnect and the watch over a connected tunnel.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/protected/NativeDesktopProtectedConnection.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionState::Phase;

constexpr auto modelComponent = DebugLog::Component::mac;

const char* flag(bool value) {
    return value ? "true" : "false";
}

// What start-up asks off the main thread: the helper's status and, without one, who carries the tunnel address.
struct StartupProbe {
    std::optional<HelperResponse> status;
    std::optional<std::string> tunnelInterface;
};

} // namespace

void ClientModel::start() {
    // The task runs up to its first wait here, so `isStarting` is set before this returns.
    startUp();
}

QCoro::Task<> ClientModel::startUp() {
    if (previewMode_ || startupBegan_) {
        co_return;
    }
    QPointer self(this);
    DebugLog::log(modelComponent, [&] {
        return "app.launch; version=" + dependencies_.bundle.appShortVersion() +
               "; build=" + dependencies_.bundle.version.value_or("dev");
    });
    startupBegan_ = true;
    isStarting_ = true;
    // The network-path monitor and the sleep and wake observers join here.
    installUpdateHooks();

    // Each future is named, not a temporary of the co_await: g++ 12 mishandles such temporaries in a coroutine.
    QFuture<StartupProbe> asked =
        QtConcurrent::run([client = helper_, interfaceName = dependencies_.interfaceName]() noexcept {
            StartupProbe result;
            result.status = helperStatusProbe(client);
            if (!result.status && interfaceName) {
                try {
                    result.tunnelInterface = interfaceName(tunnelAddress);
                } catch (...) {
                    result.tunnelInterface.reset();
                }
            }
            return result;
        });
    const StartupProbe probe = co_await asked;
    if (!self) {
        co_return;
    }
    const bool available = probe.status.has_value();
    const bool running = available && probe.status->running;
    const bool versionMatches = available && probe.status->version == requiredHelperVersion;
    DebugLog::log(modelComponent, [&] {
        return std::string("startup.helper-status; available=") + flag(available) + "; running=" + flag(running) +
               "; version-matches=" + flag(versionMatches);
    });
    setHelperInstalled(versionMatches);

    // A tunnel still running is taken as connected; its version does not matter here, and which location it carries
    // is not known.
    if (running && !isBusy()) {
        setState(ConnectionState::connected());
        connectedAt_ = dependencies_.clock->wallNow();
        startTimer();
    } else if (!available && probe.tunnelInterface && !isBusy()) {
        setState(ConnectionState::connected());
        connectedAt_ = dependencies_.clock->wallNow();
        markHelperStatusUncertain();
        startTimer();
    }
    if (isSubscriptionRevoked()) {
        revokeSubscriptionAccess(ClientError::accessDenied().what());
        isStarting_ = false;
        co_return;
    }
    const bool reconnectAfterUpdate = dependencies_.userDefaults->get<bool>("reconnectAfterUpdate").value_or(false);
    if (reconnectAfterUpdate) {
        // An adopted tunnel is the connection the update interrupted: nothing to reconnect.
        if (state_.is(Phase::connected)) {
            dependencies_.userDefaults->remove("reconnectAfterUpdate");
        } else if (selectedProfile() && state_.is(Phase::disconnected)) {
            dependencies_.userDefaults->remove("reconnectAfterUpdate");
            ConnectOptions options;
            options.afterUpdate = true;
            options.refreshAfterConnect = true;
            connect(options);
            isStarting_ = false;
            co_return;
        }
    }
    if (subscriptionURL_.empty()) {
        isStarting_ = false;
        co_return;
    }
    if (autoConnect_ && helperInstalled_ && selectedProfile() && state_.is(Phase::disconnected)) {
        ConnectOptions options;
        options.refreshAfterConnect = true;
        connect(options);
        isStarting_ = false;
        co_return;
    }
    QCoro::Task<> refreshing = refreshSubscriptionOrOpenSettings(false);
    co_await std::move(refreshing);
    if (!self) {
        co_return;
    }
    // Without a location before the refresh, the reconnect after an update waits for the one it brought.
    if (reconnectAfterUpdate && selectedProfile() && state_.is(Phase::disconnected)) {
        dependencies_.userDefaults->remove("reconnectAfterUpdate");
        ConnectOptions options;
        options.afterUpdate = true;
        connect(options);
        isStarting_ = false;
        co_return;
    }
    if (autoConnect_ && helperInstalled_ && state_.is(Phase::disconnected)) {
        connect();
        isStarting_ = false;
        co_return;
    }
    if (autoPing_) {
        startLatencyTest(false);
    }
    isStarting_ = false;
}

void ClientModel::disconnect() {
    NativeDesktopProtectedConnection& protectedConnection = NativeDesktopProtectedConnection::shared();
    pendingLocationSwitch_ = false;
    // A second disconnect while the first one's stop is under way waits for that stop's answer: taking the model
    // to disconnected now would show a tunnel whose stop failed as gone.
    if (state_.is(Phase::disconnecting) && !protectedConnection.retainedAttempt()) {
        return;
    }
    if (previewMode_) {
        setState(ConnectionState::disconnected());
        setConnectedProfile(std::nullopt);
        connectedSelectionID_.reset();
        return;
    }
    if (nativeSwitchPermit_) {
        nativeSwitchPermit_->cancel();
        nativeSwitchPermit_.reset();
    }
    if (nativeConnectTask_) {
        nativeConnectTask_->cancel();
    }
    if (const std::shared_ptr<NativeDesktopImportAttempt> attempt = protectedConnection.retainedAttempt()) {
        attempt->cancel();
    }
    resetNativeRecovery();
    ++connectionRevision_;
    cancelAndClear(wakeRecovery_);
    wakeRecoveryRequested_ = false;
    if (!state_.is(Phase::connecting) && !state_.is(Phase::connected) && !protectedConnection.retainedAttempt()) {
        setState(ConnectionState::disconnected());
        return;
    }
    setState(ConnectionState::disconnecting());
    setDiagnostics("Отключаю Xray TUN…");
    ModelTask::start([self = QPointer(this), revision = connectionRevision_](std::stop_token) -> QCoro::Task<> {
        if (self) {
            co_await self->disconnectTask(revision);
        }
    });
}

QCoro::Task<> ClientModel::disconnectTask(std::int64_t revision) {
    QPointer self(this);
    const bool released = co_await NativeDesktopProtectedConnection::shared().release();
    if (!self) {
        co_return;
    }
    if (!released) {
        // The protected session may still run: stopping the helper under it would leave it unowned.
        if (connectionRevision_ == revision) {
            setState(ConnectionState::failed("Остановка защищённого соединения не подтверждена."));
            markHelperStatusUncertain("Повторите отключение.");
        }
        co_return;
    }
    // Once sent, nothing cancels the stop: it runs to its answer on a worker.
    QFuture<HelperRequestOutcome> stopping =
        QtConcurrent::run([client = helper_]() noexcept { return helperRequestOutcome(client, HelperCommand::stop); });
    const HelperRequestOutcome stop = co_await stopping;
    if (!self || connectionRevision_ != revision) {
        co_return;
    }
    if (stop.response) {
        setHelperStatusUncertain(false);
        timer_.reset();
        connectedAt_.reset();
        setElapsed(0);
        setState(ConnectionState::disconnected());
        nativeActiveRoute_.reset();
        nativeActiveRuntime_.reset();
        setConnectedProfile(std::nullopt);
        setDiagnostics(stop.response->message);
        co_return;
    }
    // The tunnel is taken as still up; the tick's probes find out whether it really is.
    setState(ConnectionState::connected());
    nativeActiveRoute_.reset();
    nativeActiveRuntime_.reset();
    if (!connectedAt_) {
        connectedAt_ = dependencies_.clock->wallNow();
    }
    markHelperStatusUncertain(stop.failure.empty() ? "Не удалось отключить Xray TUN." : stop.failure);
    startTimer();
}

QCoro::Task<> ClientModel::timerTick() {
    QPointer self(this);
    if (!connectedAt_) {
        co_return;
    }
    setElapsed(static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(dependencies_.clock->wallNow() - *connectedAt_).count()));
    scheduleNativeHealthCheck();
    // The wake check owns the helper link until it ends.
    if (wakeRecoveryRequested_ || wakeRecovery_) {
        co_return;
    }
    if (!state_.is(Phase::connected)) {
        co_return;
    }
    const std::int64_t revision = connectionRevision_;
    if (helperObservation_.inFlight ||
        uptime() - helperObservation_.completedAt < HelperObservationPolicy::minimumInterval) {
        co_return;
    }
    const std::uint64_t sequence = ++helperObservation_.sequence;
    helperObservation_.inFlight = HelperObservationPolicy::Ticket{sequence, revision};

    QFuture<HelperRequestOutcome> asking = QtConcurrent::run(
        [client = helper_]() noexcept { return helperRequestOutcome(client, HelperCommand::status); });
    const HelperRequestOutcome probe = co_await asking;
    if (!self) {
        co_return;
    }
    if (helperObservation_.inFlight != HelperObservationPolicy::Ticket{sequence, revision}) {
        co_return;
    }
    helperObservation_.inFlight.reset();
    helperObservation_.completedAt = uptime();
    if (connectionRevision_ != revision) {
        co_return;
    }
    const HelperLinkObservation observation = !probe.response           ? HelperLinkObservation::noAnswer
                                              : probe.response->running ? HelperLinkObservation::running
                                                                        : HelperLinkObservation::stopped;
    if (state_.is(Phase::connected)) {
        observeHelperLink(observation, probe.response || probe.failure.empty()
                                           ? std::nullopt
                                           : std::optional<std::string>(probe.failure));
    }
}

void ClientModel::observeHelperLink(HelperLinkObservation observation, const std::optional<std::string>& message) {
    if (!state_.is(Phase::connected)) {
        return;
    }
    switch (observation) {
    case HelperLinkObservation::running:
        if (helperStatusUncertain_) {
            setHelperStatusUncertain(false);
            setDiagnostics("Связь с системным компонентом восстановлена. Туннель запущен.");
        }
        return;
    case HelperLinkObservation::stopped: {
        const std::string text = "Туннель остановлен. Откройте диагностику или подключитесь повторно.";
        setHelperStatusUncertain(false);
        resetNativeRecovery();
        timer_.reset();
        connectedAt_.reset();
        nativeActiveRoute_.reset();
        nativeActiveRuntime_.reset();
        setConnectedProfile(std::nullopt);
        setState(ConnectionState::failed(text));
        setDiagnostics(text);
        return;
    }
    case HelperLinkObservation::noAnswer:
        markHelperStatusUncertain(message);
        return;
    }
}

void ClientModel::scheduleNativeHealthCheck() {
    // A protected connection watches itself.
    if (NativeDesktopProtectedConnection::shared().retainedAttempt()) {
        return;
    }
    if (!dependencies_.bundle.nativeRoutingEnabled) {
        return;
    }
    // The route health check itself comes with service routing.
}

} // namespace quenvar

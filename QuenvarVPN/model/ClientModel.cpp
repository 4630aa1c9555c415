/*
 * Builds the client's model from its stored settings and start mode, then keeps its published
 * properties, timers and derived texts in step. A property with side effects is stored first,
 * announced by its own signal and modelChanged(), and then handed to its handler, which compares
 * old and new values to decide on notices, log lines and network checks. Plain properties go
 * through publish() and stop at the signals. Waiting work runs as cancellable tasks that hold the
 * model weakly, so a task may resume after the model is gone. Time limits on the user's notices
 * follow the wall clock, while countdowns and the recovery and rebalance gates follow the
 * monotonic one.
 */
#include "QuenvarVPN/model/ClientModel.h"

#include "QuenvarCore/base/SHA256.h"
#include "QuenvarCore/config/StatusText.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarVPN/shell/LanguageTables.h"
#include "QuenvarVPN/subscription/KeychainStore.h"

#include <QPointer>
#include <QVariantMap>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

constexpr auto modelComponent = DebugLog::Component::mac;

// Written only by shared() and read without a lock, which is why the first call belongs on the
// main thread.
ClientModel* sharedModel = nullptr;

// The medium time style without a date: hours, minutes and seconds of the local time.
std::string localTimeText(Clock::WallTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // The text takes eight characters and a NUL, as in "14:03:09", so 16 bytes leave room.
    char text[16] = {};
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

QCoro::Task<bool> previewOrdinaryRouteCheck(ModelTimers* timers, std::stop_token stop) {
    // A cancelled wait answers true as well: the preview shows a working route either way.
    co_await sleepFor(*timers, 2s, stop);
    co_return true;
}

// Moves a blocking check to a QtConcurrent worker and awaits its future. The parameters are taken
// by value so that the coroutine frame owns them across the await, and the worker's lambda holds
// its own copies. An absent check and a failed one both give an empty text.
QCoro::Task<std::string> runNetworkCheck(std::function<std::string(std::stop_token)> check, std::stop_token stop) {
    if (!check) {
        co_return std::string();
    }
    // Named, not a temporary of the co_await: g++ 12 mishandles such temporaries in a coroutine.
    QFuture<std::string> text = QtConcurrent::run([check, stop]() noexcept -> std::string {
        // The lambda is noexcept, so an exception leaving it would end the process; it becomes an
        // empty text instead.
        try {
            return check(stop);
        } catch (...) {
            return {};
        }
    });
    co_return co_await text;
}

// Called from the constructor's initializer list, where an exception would prevent the model from
// being created. A failing random source is logged and leaves a default gate instead.
NativeRebalanceGate freshRebalanceGate(RandomSource& random) noexcept {
    try {
        return NativeRebalanceGate::fresh(random);
    } catch (const std::exception& error) {
        DebugLog::error(modelComponent, "rebalance-seed", error);
        return NativeRebalanceGate();
    }
}

// A 53-bit draw scaled to 0...1, both ends included.
double unitDraw(RandomSource& random) {
    // The shift by 11 leaves 53 of the 64 bits, as many as a double holds exactly. All bits clear
    // give 0; all bits set give (2^53 - 1) / (2^53 - 1), exactly 1.
    std::uint64_t bits = 0;
    random.fill(reinterpret_cast<unsigned char*>(&bits), sizeof bits);
    return static_cast<double>(bits >> 11) / static_cast<double>((std::uint64_t(1) << 53) - 1);
}

} // namespace

// The members initialized after dependencies_ read from it and not from the parameter, which has
// been moved from by then. This relies on dependencies_ being declared before helper_ and
// nativeRebalanceGate_ in the class. The random source must be present, since it is dereferenced
// here.
ClientModel::ClientModel(ClientModelDependencies dependencies, bool preview, OrdinaryRouteCheck checkOrdinaryRoute,
                         QObject* parent)
    : QObject(parent)
    , dependencies_(std::move(dependencies))
    , helper_(dependencies_.helperSocket)
    , nativeRebalanceGate_(freshRebalanceGate(*dependencies_.random)) {
    // From here on userDefaults is never null; isSubscriptionRevoked() and interfaceLanguage()
    // dereference it without a check.
    if (!dependencies_.userDefaults) {
        dependencies_.userDefaults = std::make_shared<InMemoryKeyValueStore>();
    }
    const KeyValueStore& defaults = *dependencies_.userDefaults;
    // These three settings are read before the branch on previewMode_, so a preview takes them
    // from its store too. Members are assigned directly throughout the constructor: nothing can be
    // connected to the signals yet.
    autoConnect_ = defaults.get<bool>("autoConnect").value_or(false);
    showMenuBarIcon_ = defaults.get<bool>("showMenuBarIcon").value_or(false);
    autoPing_ = defaults.get<bool>("autoPing").value_or(true);

    const StartMode& mode = dependencies_.startMode;
    previewMode_ = preview || mode.renderMode;
    if (!previewMode_) {
        checkOrdinaryRoute_ = std::move(checkOrdinaryRoute);
        bypassEnabled_ = defaults.get<bool>("bypassEnabled").value_or(false);
        bypassMaintenance_ = defaults.get<bool>("macHelperBypassMaintenance").value_or(false);
        installationID_.clear();
        // The sink comes before the credentials, so that whatever is logged while they load
        // reaches the history.
        installLogSink();
        loadCredentials();
        return;
    }
    // With this argument the preview's own check replaces even one passed by the caller. The
    // lambda keeps the timers pointer and not the model, so the timers must outlive the check.
    if (mode.hasArgument("--preview-ordinary-route-working")) {
        checkOrdinaryRoute_ = [timers = dependencies_.timers](std::stop_token stop) {
            return previewOrdinaryRouteCheck(timers, std::move(stop));
        };
    } else {
        checkOrdinaryRoute_ = std::move(checkOrdinaryRoute);
    }
    bypassEnabled_ = false;
    bypassMaintenance_ = mode.hasArgument("--preview-bypass-maintenance");
    // A fixed identifier gives the same subscriptionContext() in every preview that has the same
    // link.
    installationID_ = previewInstallationID;
    // The onboarding preview skips the stored snapshot and so starts without locations.
    if (!mode.hasArgument("--preview-onboarding")) {
        restoreCachedSubscription();
    }
    helperInstalled_ = true;
}

ClientModel::~ClientModel() {
    // Only a model that installed the sink removes it: a preview must not take away the sink of
    // another model.
    if (installedLogSink_) {
        DebugLog::setSink({});
    }
    // A cancelled wait may still resume once the model is destroyed. The coroutines in this file
    // therefore test their QPointer after each wait, before they touch a member.
    for (ModelTaskHandle* task : {&subscriptionNoticeExpiry_, &latencyDisplayTask_, &routeProbeTask_, &bypassCheckTask_,
                                  &wakeRecovery_, &nativeConnectTask_, &nativeRecoveryTask_, &accountTask_}) {
        cancelAndClear(*task);
    }
}

ClientModel& ClientModel::shared(ClientModelDependencies dependencies) {
    if (sharedModel == nullptr) {
        // Never released: the views, the quit coordination and the update hooks hold it until the process ends.
        sharedModel = new ClientModel(std::move(dependencies));
    }
    return *sharedModel;
}

ClientModel* ClientModel::sharedIfCreated() noexcept {
    return sharedModel;
}

void ClientModel::installLogSink() {
    // Called for its side effect: it fills diagnosticHistory_, which the lambda below copies.
    // Without it the sink would capture a null pointer.
    diagnosticHistory();
    // The sink outlives the model on workers that are still logging, so it holds the history and the system clock.
    DebugLog::setSink([history = diagnosticHistory_](DebugLog::Component component, std::string_view message) {
        history->record("[" + localTimeText(Clock::system().wallNow()) + "] [" + std::string(rawValue(component)) +
                        "] " + std::string(message));
    });
    installedLogSink_ = true;
}

// Creates the history on the first call and returns the same object afterwards. The log sink
// shares its ownership, so replacing it here would leave the sink writing to the old one.
DiagnosticHistory& ClientModel::diagnosticHistory() {
    if (!diagnosticHistory_) {
        const std::filesystem::path directory = dependencies_.paths
                                                    ? DiagnosticHistory::directory("QuenvarVPN", *dependencies_.paths)
                                                    : std::filesystem::path();
        diagnosticHistory_ = std::make_shared<DiagnosticHistory>(
            directory, "Quenvar macOS " + dependencies_.bundle.appShortVersion(), Clock::system());
    }
    return *diagnosticHistory_;
}

SettingsNetworkDiagnostics& ClientModel::networkDiagnostics() {
    if (!networkDiagnostics_) {
        // The callbacks capture the clock pointer and a copy of the check, not the model, so a
        // check still running never reaches into a destroyed model.
        const Clock* clock = dependencies_.clock;
        networkDiagnostics_ = std::make_unique<SettingsNetworkDiagnostics>(
            [check = dependencies_.networkCheck](std::stop_token stop) {
                return runNetworkCheck(check, std::move(stop));
            },
            [clock] { return std::chrono::duration<double>(clock->monotonicNow().time_since_epoch()).count(); },
            [](std::string_view line) { DebugLog::log(DebugLog::Component::native, [&] { return line; }); }, *clock);
    }
    return *networkDiagnostics_;
}

// The properties with handlers.

void ClientModel::setState(ConnectionState state) {
    // The old state is kept for the handler, which runs after both signals. A directly connected
    // slot therefore sees the new state before the notice, the log line and the network check have
    // followed it.
    const ConnectionState old = std::exchange(state_, std::move(state));
    emit stateChanged();
    emit modelChanged();
    stateDidChange(old);
}

void ClientModel::stateDidChange(const ConnectionState& old) {
    using Phase = ConnectionState::Phase;
    // A new failure or any other move brings the failure notice back; the same failure again leaves it as it is.
    if (!(old.is(Phase::failed) && state_.is(Phase::failed) && old.message == state_.message)) {
        setConnectionNoticeDismissed(false);
    }
    // The failure notice is settled before this return, so a failure with a new text brings the
    // notice back without another phase line or network check.
    if (old.samePhase(state_)) {
        return;
    }
    DebugLog::log(modelComponent, [&] {
        return "session.phase; from=" + std::string(old.caseName()) + "; to=" + std::string(state_.caseName());
    });
    // An attempt stays open through connecting and disconnecting and is closed once. Going from
    // connecting to connected records the attempt and clears the identifier, so the later
    // disconnect finds nothing to close. A disconnect that still finds one ended an attempt before
    // it connected, hence "cancelled".
    if (diagnosticConnectionID_ &&
        (state_.is(Phase::connected) || state_.is(Phase::failed) || state_.is(Phase::disconnected))) {
        diagnosticHistory().finishAttempt(*diagnosticConnectionID_,
                                          state_.is(Phase::disconnected) ? "cancelled" : state_.caseName());
        diagnosticConnectionID_.reset();
    }
    refreshNetworkDiagnostics();
}

void ClientModel::setSubscriptionRefreshState(SubscriptionRefreshState state) {
    subscriptionRefreshState_ = std::move(state);
    emit subscriptionRefreshStateChanged();
    emit modelChanged();
    subscriptionRefreshStateDidChange();
}

void ClientModel::subscriptionRefreshStateDidChange() {
    setSubscriptionNoticeDismissed(false);
    // Cancelled before the kind is looked at: otherwise the expiry of an earlier success would
    // still be pending while a failure or a new refresh is shown.
    cancelAndClear(subscriptionNoticeExpiry_);
    if (subscriptionRefreshState_.kind != SubscriptionRefreshState::Kind::succeeded) {
        // A failure notice stays until the user closes it.
        return;
    }
    // The 4.8 seconds count from the success's own date, not from now. A success dated 3 seconds
    // ago leaves 1800 ms, and one dated 10 seconds ago gives 0 instead of a negative delay.
    // Rounding up keeps the timer from being set a fraction of a millisecond short.
    const Clock::WallTime date = subscriptionRefreshState_.date;
    const Clock::WallTime expiry = date + std::chrono::milliseconds(4800);
    const auto delay = std::max(std::chrono::ceil<std::chrono::milliseconds>(expiry - dependencies_.clock->wallNow()),
                                std::chrono::milliseconds(0));
    subscriptionNoticeExpiry_ =
        ModelTask::start([self = QPointer(this), date, expiry, delay](std::stop_token stop) -> QCoro::Task<> {
            if (self) {
                co_await self->subscriptionNoticeExpiryTask(date, expiry, delay, std::move(stop));
            }
        });
}

// Hides the success notice once its expiry has passed on the wall clock; a clock set back
// meanwhile lengthens the wait. The date identifies the refresh this task belongs to.
QCoro::Task<> ClientModel::subscriptionNoticeExpiryTask(Clock::WallTime date, Clock::WallTime expiry,
                                                        std::chrono::milliseconds delay, std::stop_token stop) {
    QPointer self(this);
    ModelTimers& timers = *dependencies_.timers;
    const Clock& clock = *dependencies_.clock;
    // The wait comes first in the condition, so self is tested after resuming. The timers and the
    // clock are referenced directly, not through the model, and need no such test.
    if (!co_await sleepFor(timers, delay, stop) || !self) {
        co_return;
    }
    // A timer that fires a little early waits out the rest, so the notice never stays for want of a millisecond.
    while (clock.wallNow() < expiry) {
        if (!co_await sleepFor(timers, std::chrono::ceil<std::chrono::milliseconds>(expiry - clock.wallNow()), stop) ||
            !self) {
            co_return;
        }
    }
    // A refresh that has replaced this one carries another state or date, and its notice must
    // stay.
    if (subscriptionRefreshState_ == SubscriptionRefreshState::succeeded(date)) {
        setSubscriptionNoticeDismissed(true);
    }
}

void ClientModel::setDiagnostics(std::string text) {
    diagnostics_ = std::move(text);
    emit diagnosticsChanged();
    emit modelChanged();
    diagnosticsDidChange();
}

void ClientModel::diagnosticsDidChange() {
    // Only the log entry is redacted; diagnostics_ keeps the text as it was set.
    logEntries_.push_back("[" + localTimeText(dependencies_.clock->wallNow()) + "] " + redactLogText(diagnostics_));
    // Drops the oldest entries down to the limit: with 201 entries and a limit of 200, one goes
    // from the front.
    if (logEntries_.size() > logEntryLimit) {
        logEntries_.erase(logEntries_.begin(),
                          logEntries_.begin() + static_cast<std::ptrdiff_t>(logEntries_.size() - logEntryLimit));
    }
    emit logEntriesChanged();
    emit modelChanged();
}

void ClientModel::setBypassError(std::optional<std::string> error) {
    const std::optional<std::string> old = std::exchange(bypassError_, std::move(error));
    emit bypassErrorChanged();
    emit modelChanged();
    // Signals go out on every assignment, but a dismissed notice returns only for a different
    // value. Clearing an error counts as a difference too.
    if (old != bypassError_) {
        setConnectionNoticeDismissed(false);
    }
}

void ClientModel::setConnectedProfile(std::optional<ServerProfile> profile) {
    const std::optional<ServerProfile> old = std::exchange(connectedProfile_, std::move(profile));
    emit connectedProfileChanged();
    emit modelChanged();
    // Only the identifiers are compared, so new details of the same location do not restart the
    // network check. Gaining or losing the connected location does, since none differs from every
    // identifier.
    const auto identifier = [](const std::optional<ServerProfile>& value) {
        return value ? std::optional<std::string>(value->id) : std::nullopt;
    };
    if (identifier(old) != identifier(connectedProfile_)) {
        refreshNetworkDiagnostics();
    }
}

// Plain setters.

void ClientModel::setShowingSettings(bool showing) {
    // As in the other plain setters, an equal value is announced too, because publish() does not
    // compare.
    publish(showingSettings_, showing, &ClientModel::showingSettingsChanged);
}

void ClientModel::setSettingsSection(std::string section) {
    publish(settingsSection_, std::move(section), &ClientModel::settingsSectionChanged);
}

void ClientModel::setLatencyNotice(std::optional<std::string> notice) {
    publish(latencyNotice_, std::move(notice), &ClientModel::latencyNoticeChanged);
}

QString ClientModel::latencyNoticeForView() const {
    // No notice and an empty one look the same here; hasLatencyNotice() tells them apart.
    return QString::fromStdString(latencyNotice_.value_or(std::string()));
}

void ClientModel::setSubscriptionNoticeDismissed(bool dismissed) {
    publish(subscriptionNoticeDismissed_, dismissed, &ClientModel::subscriptionNoticeDismissedChanged);
}

void ClientModel::setConnectionNoticeDismissed(bool dismissed) {
    publish(connectionNoticeDismissed_, dismissed, &ClientModel::connectionNoticeDismissedChanged);
}

void ClientModel::setHelperStatusUncertain(bool uncertain) {
    publish(helperStatusUncertain_, uncertain, &ClientModel::helperStatusUncertainChanged);
}

void ClientModel::setHelperInstalled(bool installed) {
    publish(helperInstalled_, installed, &ClientModel::helperInstalledChanged);
}

void ClientModel::setElapsed(int elapsed) {
    publish(elapsed_, elapsed, &ClientModel::elapsedChanged);
}

// Derived values.

bool ClientModel::isBusy() const noexcept {
    // A subscription refresh and a latency test do not count as busy; code that must exclude them
    // has to check their own flags.
    return preparingForExit_ || isRemovingSubscription_ || state_.is(ConnectionState::Phase::connecting) ||
           state_.is(ConnectionState::Phase::disconnecting);
}

std::string ClientModel::subscriptionContext() const {
    std::string pair = subscriptionURL_;
    // The NUL keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
    // the same digest.
    pair.push_back('\0');
    pair += installationID_;
    return sha256Hex(pair);
}

bool ClientModel::isSubscriptionRevoked() const {
    // An absent entry is an empty optional, which equals no string, so it means not revoked. Since
    // the digest covers the link and the installation, changing either ends the match.
    return !previewMode_ &&
           dependencies_.userDefaults->get<std::string>("revokedSubscriptionContext") == subscriptionContext();
}

// Returns a copy, which stays valid when the locations are replaced. An identifier that is no
// longer in the list gives none and does not fall back to the first location.
std::optional<ServerProfile> ClientModel::selectedProfile() const {
    if (!selectedID_) {
        return profiles_.empty() ? std::nullopt : std::optional<ServerProfile>(profiles_.front());
    }
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const ServerProfile& profile) { return profile.id == *selectedID_; });
    return found == profiles_.end() ? std::nullopt : std::optional<ServerProfile>(*found);
}

// A connection without a recorded selection never counts as pending. With one recorded, clearing
// the selection does count, because none differs from the recorded identifier.
bool ClientModel::hasPendingSelection() const {
    return state_.is(ConnectionState::Phase::connected) && connectedSelectionID_ &&
           selectedID_ != connectedSelectionID_;
}

SettingsNetworkDiagnostics::Context ClientModel::networkDiagnosticsContext() const {
    // The order matters: the first two values are both strings, so swapping them could go
    // unnoticed by the compiler.
    return {subscriptionContext(), std::string(state_.caseName()), connectionRevision_,
            connectedProfile_ ? std::optional<std::string>(connectedProfile_->id) : std::nullopt,
            diagnosticNetworkRevision_};
}

// State operations.

void ClientModel::refreshNetworkDiagnostics() {
    if (previewMode_) {
        return;
    }
    SettingsNetworkDiagnostics& check = networkDiagnostics();
    // Invalidated before the conditions below, so a result from the earlier situation is dropped
    // even when no new check follows, as after a disconnect with the panel closed.
    check.invalidate();
    if (state_.is(ConnectionState::Phase::connected)) {
        // A connection is checked whether or not the panel is open. Without one, a check needs the
        // open panel and no operation that is still changing the network.
        check.refresh(networkDiagnosticsContext(), SettingsNetworkDiagnostics::Source::connected);
    } else if (networkDiagnosticsPanelOpen_ && !isBusy()) {
        check.refresh(networkDiagnosticsContext(), SettingsNetworkDiagnostics::Source::panel);
    }
}

void ClientModel::startLatencyCountdown() {
    // The previous countdown ends first, so that two tasks never write the same counter with
    // different deadlines.
    cancelAndClear(latencyDisplayTask_);
    publish(latencySecondsRemaining_, 10, &ClientModel::latencySecondsRemainingChanged);
    // A monotonic deadline keeps the countdown right when the system time is changed.
    const Clock::MonotonicTime deadline = dependencies_.clock->monotonicNow() + 10s;
    latencyDisplayTask_ = ModelTask::start([self = QPointer(this), deadline](std::stop_token stop) -> QCoro::Task<> {
        if (self) {
            co_await self->latencyCountdownTask(deadline, std::move(stop));
        }
    });
}

QCoro::Task<> ClientModel::latencyCountdownTask(Clock::MonotonicTime deadline, std::stop_token stop) {
    QPointer self(this);
    ModelTimers& timers = *dependencies_.timers;
    const Clock& clock = *dependencies_.clock;
    while (!stop.stop_requested()) {
        // Wakes five times a second, and what is left is computed from the deadline each time, so
        // late wake-ups do not add up.
        if (!co_await sleepFor(timers, 200ms, stop) || !self) {
            co_return;
        }
        const auto left = deadline - clock.monotonicNow();
        const int seconds = left < 1s ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::seconds>(left).count());
        publish(latencySecondsRemaining_, seconds, &ClientModel::latencySecondsRemainingChanged);
        if (seconds == 0) {
            co_return;
        }
    }
}

void ClientModel::startTimer() {
    // Released before the new timer is made: plain assignment would keep both alive until the new
    // one had been created.
    timer_.reset();
    timer_ = dependencies_.timers->repeating(1s, [self = QPointer(this)] {
        if (!self) {
            return;
        }
        // Every fire is a task of its own: a tick still waiting for its probe does not hold up the next.
        ModelTask::start([self](std::stop_token) -> QCoro::Task<> {
            if (self) {
                co_await self->timerTick();
            }
        });
    });
}

void ClientModel::markHelperStatusUncertain(std::optional<std::string> detail) {
    // Read before the setter overwrites it. Every call resets the recovery, but only the first one
    // sets the status text; since each setDiagnostics() adds a log entry, repeated reports would
    // otherwise push older entries out of the list.
    const bool already = helperStatusUncertain_;
    setHelperStatusUncertain(true);
    resetNativeRecovery();
    if (already) {
        // The first notice stays.
        return;
    }
    std::string text = "Статус системного компонента недоступен. Проверка продолжается; автоматическое переподключение "
                       "приостановлено.";
    if (detail) {
        text += " " + *detail;
    }
    setDiagnostics(std::move(text));
}

void ClientModel::resetNativeRecovery() {
    ++nativeRecoveryGeneration_;
    cancelAndClear(nativeRecoveryTask_);
    nativeRecoverySession_.reset();
    // One reading serves both gates and the last probe, so their intervals all start at the same
    // instant.
    const double now = uptime();
    nativeRecoveryGate_ = NativeRecoveryGate{0, 0, std::nullopt, std::nullopt, now};
    // The rebalance gate is cleared field by field and not replaced: fields not named here or in
    // drawRebalanceDeadline() keep the values the gate was created with.
    nativeRebalanceGate_.pressureSince.reset();
    nativeRebalanceGate_.lastSample.reset();
    nativeRebalanceGate_.attemptedEpoch.reset();
    drawRebalanceDeadline(now);
    nativeLastProbe_ = now;
}

void ClientModel::drawRebalanceDeadline(double now) {
    double share = 300;
    try {
        share = 300 * unitDraw(*dependencies_.random);
    } catch (const std::exception& error) {
        // The latest possible time: no move comes sooner than it could.
        DebugLog::error(modelComponent, "rebalance-delay", error);
    }
    // With now at 1000 and a draw of 0.5 the share is 150 and the sample falls at 2350; the
    // possible range is 2200 to 2500. A failed draw leaves the share at 300 and gives 2500. The
    // earliest move is the same moment, so no move is due before the first sample.
    nativeRebalanceGate_.nextSample = now + 1200 + share;
    nativeRebalanceGate_.earliestMove = nativeRebalanceGate_.nextSample;
}

// Ends the check and withdraws its question to the user. Dropping the context as well leaves no
// finished check that a later confirmation could rely on. Both flags are announced even when no
// check was running.
void ClientModel::cancelBypassCheck() {
    cancelAndClear(bypassCheckTask_);
    publish(checkingBypassNetwork_, false, &ClientModel::checkingBypassNetworkChanged);
    publish(showingWiFiConfirmation_, false, &ClientModel::showingWiFiConfirmationChanged);
    bypassCheckContext_.reset();
}

// Seconds since the monotonic clock's own starting point: meaningful only against other values of
// this function, not as a time of day.
double ClientModel::uptime() const noexcept {
    return std::chrono::duration<double>(dependencies_.clock->monotonicNow().time_since_epoch()).count();
}

std::string ClientModel::interfaceLanguage() const {
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // argument and hides the free function.
    return quenvar::interfaceLanguage(*dependencies_.userDefaults);
}

std::shared_ptr<const LocationCatalog> ClientModel::catalog() const {
    // Null without a provider, so callers have to pass on or handle a null catalog.
    return dependencies_.catalog ? dependencies_.catalog() : nullptr;
}

// QML's forms.

QString ClientModel::phaseName() const {
    // The name is a view, which need not end in a NUL, so its length is passed along.
    return QString::fromUtf8(state_.caseName().data(), static_cast<int>(state_.caseName().size()));
}

QString ClientModel::connectionStatusTextForView() const {
    return QString::fromStdString(connectionStatusText());
}

QString ClientModel::connectButtonTitleForView() const {
    return QString::fromStdString(connectButtonTitle());
}

QString ClientModel::elapsedTextForView() const {
    return QString::fromStdString(elapsedText());
}

QString ClientModel::diagnosticsForView() const {
    return QString::fromStdString(diagnostics_);
}

QVariantList ClientModel::locationsForView() const {
    // Catalog, language and selection are read once, so all rows of a list agree. Holding the
    // shared pointer keeps the catalog alive while the loop hands out its raw pointer.
    const std::shared_ptr<const LocationCatalog> shown = catalog();
    const std::string language = interfaceLanguage();
    const std::optional<ServerProfile> selected = selectedProfile();
    QVariantList locations;
    for (const ServerProfile& profile : profiles_) {
        QVariantMap location;
        location.insert(QStringLiteral("id"), QString::fromStdString(profile.id));
        location.insert(QStringLiteral("name"), QString::fromStdString(profile.localizedName(shown.get(), language)));
        location.insert(QStringLiteral("flag"), QString::fromStdString(profile.flag));
        location.insert(QStringLiteral("description"),
                        QString::fromStdString(profile.localizedDescription(shown.get(), language)));
        location.insert(QStringLiteral("latency"), QString::fromStdString(profile.latencyText(language)));
        // Follows selectedProfile(), so the first row is marked when nothing has been chosen,
        // although selectedIDForView() is empty then.
        location.insert(QStringLiteral("selected"), selected && selected->id == profile.id);
        locations.append(location);
    }
    return locations;
}

QString ClientModel::selectedIDForView() const {
    return selectedID_ ? QString::fromStdString(*selectedID_) : QString();
}

QString ClientModel::settingsSectionForView() const {
    return QString::fromStdString(settingsSection_);
}

void ClientModel::setSettingsSectionFromView(const QString& section) {
    setSettingsSection(section.toStdString());
}

} // namespace quenvar

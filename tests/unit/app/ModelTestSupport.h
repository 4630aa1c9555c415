#pragma once

// What the model's tests drive it with: a clock and timers that move only when the test says so, the event loop
// pumped until something holds, and a look at the model's private fields.

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "tests/support/TempDirectory.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quenvar::test {

// Wall and monotonic time that move together, only through advance(). Safe to read from any thread. Named apart
// from the support library's ManualClock: two classes of one name in one program break each other at link time.
class ModelClock final : public Clock {
public:
    WallTime wallNow() const override { return WallTime(std::chrono::nanoseconds(wall_.load())); }
    MonotonicTime monotonicNow() const override { return MonotonicTime(std::chrono::nanoseconds(monotonic_.load())); }

    void advance(std::chrono::nanoseconds step) {
        wall_ += step.count();
        monotonic_ += step.count();
    }
    // Moves the wall clock alone, as a user setting the time does.
    void setWall(WallTime time) { wall_ = time.time_since_epoch().count(); }

private:
    // 2024-03-01 12:00:00 UTC and an uptime of 1000 s.
    std::atomic<std::int64_t> wall_{std::int64_t(1'709'294'400) * 1'000'000'000};
    std::atomic<std::int64_t> monotonic_{std::int64_t(1000) * 1'000'000'000};
};

// Timers on the manual clock: advance() moves the clock to each due timer in turn, fires it and runs the event
// loop's posted work (so the coroutines it resumes go on) before it looks for the next one.
class ManualTimers final : public ModelTimers {
public:
    explicit ManualTimers(ModelClock& clock)
        : clock_(clock) {}

    std::unique_ptr<ModelTimer> singleShot(std::chrono::milliseconds delay, std::function<void()> fire) override;
    std::unique_ptr<ModelTimer> repeating(std::chrono::milliseconds interval, std::function<void()> fire) override;

    void advance(std::chrono::milliseconds step);
    // The timers that have not fired (single) or still repeat.
    std::size_t pending() const;
    std::size_t repeatingCount() const;
    // The delay a pending timer was set with and the time left until it fires; none once it has fired or gone.
    struct Schedule {
        std::chrono::milliseconds delay;
        std::chrono::milliseconds left;
    };
    std::optional<Schedule> schedule(const ModelTimer* timer) const;

private:
    struct Entry {
        Clock::MonotonicTime due;
        std::chrono::milliseconds interval;
        bool repeat = false;
        std::function<void()> fire;
    };
    class Handle;

    std::unique_ptr<ModelTimer> add(std::chrono::milliseconds delay, bool repeat, std::function<void()> fire);

    ModelClock& clock_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 0;
};

// A source that hands out the same byte again and again.
class FixedRandomSource final : public RandomSource {
public:
    explicit FixedRandomSource(unsigned char byte = 0x80)
        : byte_(byte) {}
    void fill(unsigned char* bytes, std::size_t count) override { std::fill(bytes, bytes + count, byte_); }

private:
    unsigned char byte_;
};

// Runs the event loop until the condition holds (true) or the real-time limit passes (false).
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the work the event loop has been handed.
void drainEvents();

} // namespace quenvar::test

namespace quenvar {

// gtest's form of a state: "failed(text)".
inline void PrintTo(const ConnectionState& state, std::ostream* out) {
    *out << state.caseName();
    if (state.is(ConnectionState::Phase::failed)) {
        *out << "(" << state.message << ")";
    }
}

// The model's private fields, for the tests only.
class ClientModelTestAccess {
public:
    static std::optional<Clock::WallTime>& connectedAt(ClientModel& model) { return model.connectedAt_; }
    static HelperObservationPolicy& helperObservation(ClientModel& model) { return model.helperObservation_; }
    static std::optional<std::string>& diagnosticConnectionID(ClientModel& model) {
        return model.diagnosticConnectionID_;
    }
    static std::optional<std::string>& connectedSelectionID(ClientModel& model) { return model.connectedSelectionID_; }
    static std::optional<std::int64_t>& preparedExitRevision(ClientModel& model) { return model.preparedExitRevision_; }
    static std::shared_ptr<NativeOperationPermit>& nativeSwitchPermit(ClientModel& model) {
        return model.nativeSwitchPermit_;
    }
    static ModelTaskHandle& wakeRecovery(ClientModel& model) { return model.wakeRecovery_; }
    static bool& wakeRecoveryRequested(ClientModel& model) { return model.wakeRecoveryRequested_; }
    static bool& networkDiagnosticsPanelOpen(ClientModel& model) { return model.networkDiagnosticsPanelOpen_; }
    static void raiseLatencyGeneration(ClientModel& model) { ++model.latencyGeneration_; }
    static std::vector<ServerProfile>& profiles(ClientModel& model) { return model.profiles_; }
    static bool& isInstallingHelper(ClientModel& model) { return model.isInstallingHelper_; }
    static bool& clientUpdateRequired(ClientModel& model) { return model.clientUpdateRequired_; }
    static bool& checkingBypassNetwork(ClientModel& model) { return model.checkingBypassNetwork_; }
    static bool& showingWiFiConfirmation(ClientModel& model) { return model.showingWiFiConfirmation_; }
    static std::int64_t nativeRecoveryGeneration(ClientModel& model) { return model.nativeRecoveryGeneration_; }
    static const NativeRecoveryGate& nativeRecoveryGate(ClientModel& model) { return model.nativeRecoveryGate_; }
    static const NativeRebalanceGate& nativeRebalanceGate(ClientModel& model) { return model.nativeRebalanceGate_; }
    static double nativeLastProbe(ClientModel& model) { return model.nativeLastProbe_; }
    static bool timerRunning(ClientModel& model) { return model.timer_ != nullptr; }
    static bool startupBegan(ClientModel& model) { return model.startupBegan_; }
    static const ClientModel::OrdinaryRouteCheck& checkOrdinaryRoute(ClientModel& model) {
        return model.checkOrdinaryRoute_;
    }
    static const std::string& installationID(ClientModel& model) { return model.installationID_; }
    static void setInstallationID(ClientModel& model, std::string id) { model.installationID_ = std::move(id); }
    static void setSubscriptionURL(ClientModel& model, std::string url) { model.subscriptionURL_ = std::move(url); }
    static void setProfiles(ClientModel& model, std::vector<ServerProfile> profiles) {
        model.profiles_ = std::move(profiles);
    }
    static void setSelectedID(ClientModel& model, std::optional<std::string> id) { model.selectedID_ = std::move(id); }
    static void setElapsed(ClientModel& model, int seconds) { model.elapsed_ = seconds; }
    static void setBypassEnabled(ClientModel& model, bool enabled) { model.bypassEnabled_ = enabled; }
    static void setSubscriptionSummary(ClientModel& model, SubscriptionSummary summary) {
        model.subscriptionSummary_ = std::move(summary);
    }
    static void setPreparingForExit(ClientModel& model, bool preparing) { model.preparingForExit_ = preparing; }
    // With their signals, as the model's own setters send them.
    static void setSubscriptionError(ClientModel& model, std::optional<std::string> error) {
        model.setSubscriptionError(std::move(error));
    }
    static void setRefreshing(ClientModel& model, bool refreshing) { model.setIsRefreshing(refreshing); }
    static void replaceProfiles(ClientModel& model, std::vector<ServerProfile> profiles) {
        model.setProfiles(std::move(profiles));
    }
    static void raiseConnectionRevision(ClientModel& model) { ++model.connectionRevision_; }
    static std::int64_t& subscriptionAccessRevision(ClientModel& model) { return model.subscriptionAccessRevision_; }
    static const std::optional<std::string>& subscriptionSnapshotID(ClientModel& model) {
        return model.subscriptionSnapshotID_;
    }
    static bool refreshTimerArmed(ClientModel& model) { return model.refreshTimer_ != nullptr; }
    static const ModelTimer* accountTimer(ClientModel& model) { return model.accountTimer_.get(); }
    static bool accountPollRunning(ClientModel& model) {
        return model.accountTask_ && !model.accountTask_->isFinished();
    }
    static bool& isStarting(ClientModel& model) { return model.isStarting_; }
    static bool& isRefreshing(ClientModel& model) { return model.isRefreshing_; }
    static bool& isTestingLatency(ClientModel& model) { return model.isTestingLatency_; }
    static bool& isRemovingSubscription(ClientModel& model) { return model.isRemovingSubscription_; }
    static std::string& failedAttemptLogs(ClientModel& model) { return model.failedAttemptLogs_; }
    static std::vector<std::string>& logEntries(ClientModel& model) { return model.logEntries_; }
    static bool historyCreated(ClientModel& model) { return model.diagnosticHistory_ != nullptr; }
    // The bypass switch and the view actions.
    static std::optional<std::string>& accountBlockedMessage(ClientModel& model) {
        return model.accountBlockedMessage_;
    }
    static std::string& nativeNetworkSignature(ClientModel& model) { return model.nativeNetworkSignature_; }
    static bool& pendingLocationSwitch(ClientModel& model) { return model.pendingLocationSwitch_; }
    static bool bypassCheckRunning(ClientModel& model) { return model.bypassCheckTask_ != nullptr; }
    static bool preparingForExit(ClientModel& model) { return model.preparingForExit_; }
    // The four tasks an exit ends first: connect, route check, wake check, account.
    static ModelTaskHandle& nativeConnectTask(ClientModel& model) { return model.nativeConnectTask_; }
    static ModelTaskHandle& nativeRecoveryTask(ClientModel& model) { return model.nativeRecoveryTask_; }
    static ModelTaskHandle& accountTask(ClientModel& model) { return model.accountTask_; }
    // Connecting.
    static void setHelperInstalled(ClientModel& model, bool installed) { model.helperInstalled_ = installed; }
    static void setHelperStatusUncertain(ClientModel& model, bool uncertain) {
        model.helperStatusUncertain_ = uncertain;
    }
    static void setAccountBlock(ClientModel& model, std::string context, std::optional<std::string> message) {
        model.accountContext_ = std::move(context);
        model.accountBlockedMessage_ = std::move(message);
    }
    static std::shared_ptr<const NativeRoute>& nativeActiveRoute(ClientModel& model) {
        return model.nativeActiveRoute_;
    }
    static const std::optional<std::string>& nativeActiveRuntime(ClientModel& model) {
        return model.nativeActiveRuntime_;
    }
    static bool connectTaskRunning(ClientModel& model) {
        return model.nativeConnectTask_ && !model.nativeConnectTask_->isFinished();
    }
};

} // namespace quenvar

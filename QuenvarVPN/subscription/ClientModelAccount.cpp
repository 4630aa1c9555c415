// The model's account polling: the service's account state about every half minute while the application is active
// and every minute otherwise, each newer state into the summary, a confirmed block shown and the connection ended, a
// new configuration revision refreshing the subscription at most once a minute.
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/routing/NativeRouteConfiguration.h"
#include "QuenvarVPN/routing/NativeRoutingAPI.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/shell/AppUpdater.h"
#include "QuenvarVPN/subscription/SubscriptionSnapshotStore.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

// What one account request came back with, carried back to the main thread as a value.
struct AccountAnswer {
    std::optional<NativeAccountReading> reading;
    std::optional<NativeRoutingError::Code> routingError; // none with a reading, or for any other failure
};

} // namespace

// The old handle is dropped before the new timer is made, so the model holds one pending poll and
// the latest delay wins. In a preview nothing is ever scheduled.
void ClientModel::scheduleAccountPoll(std::chrono::milliseconds delay) {
    if (previewMode_) {
        return;
    }
    accountTimer_.reset();
    accountTimer_ = dependencies_.timers->singleShot(delay, [self = QPointer(this)] {
        if (self) {
            self->accountTimerFired();
        }
    });
}

void ClientModel::accountTimerFired() {
    if (accountTask_ && !accountTask_->isFinished()) {
        return; // a poll that still runs absorbs the timer
    }
    accountTask_ = ModelTask::start([self = QPointer(this)](std::stop_token stop) -> QCoro::Task<> {
        if (self) {
            co_await self->pollAccount(std::move(stop));
        }
    });
}

// A missing directory or an unreadable snapshot gives nullopt instead of an error, so the poll
// still runs, just without a bootstrap configuration.
std::optional<std::string> ClientModel::cachedRoutingConfiguration() const {
    try {
        const auto directory = applicationSupportDirectory();
        if (!directory) {
            return std::nullopt;
        }
        const auto stored = SubscriptionSnapshotStore(*directory)
                                .loadStored(subscriptionSnapshotID_, subscriptionURL_, installationID_);
        return whitelistBypassConfigurations(stored.payload);
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<> ClientModel::pollAccount(std::stop_token stop) {
    QPointer self(this);
    // The paths that leave this coroutine with the model alive call this first, or polling would
    // stop for good. A run skipped because the model is busy therefore still books the next one.
    const auto end = [this] {
        scheduleNextAccountPoll();
    };
    if (previewMode_ || isRemovingSubscription_ || isRefreshing_ || isBusy() || AppUpdater::shared().installing()) {
        end();
        co_return;
    }
    const auto url = Url::parse(subscriptionURL_);
    if (!url || installationID_.empty()) {
        end();
        co_return;
    }
    // The NUL keeps the two parts apart: link "ab" with ID "c" and link "a" with ID "bc" would
    // otherwise give the same context. A changed context restarts the gate, so counts from one
    // link never carry over to the next.
    const std::string context = subscriptionURL_ + std::string(1, '\0') + installationID_;
    if (context != accountContext_) {
        accountContext_ = context;
        accountFollowUp_.restart();
        accountBlockedMessage_.reset();
    }
    NativeRoutingAPI api;
    api.bootstrapConfiguration = cachedRoutingConfiguration();
    // A cached configuration that refers to the CDN is not used as bootstrap; the request then
    // goes out as if nothing were cached.
    if (api.bootstrapConfiguration &&
        CDNTransportPolicy::referencesCDN(std::string_view(*api.bootstrapConfiguration))) {
        api.bootstrapConfiguration.reset();
    }
    if (const auto core = dependencies_.bundle.resourcesDirectory() / "xray"; std::filesystem::exists(core)) {
        api.core = core;
    }
    api.environment = {dependencies_.https, dependencies_.bundle, dependencies_.clock,
                       dependencies_.prepareServiceRequest};
    // Named, not a temporary of the co_await: g++ 12 mishandles such temporaries in a coroutine.
    QFuture<AccountAnswer> asked = QtConcurrent::run([api, link = *url, id = installationID_, stop]() noexcept {
        AccountAnswer answer;
        try {
            answer.reading = api.account(link, id, stop);
        } catch (const NativeRoutingError& error) {
            answer.routingError = error.code();
        } catch (...) {
        }
        return answer;
    });
    const AccountAnswer answer = co_await asked;
    if (!self) {
        co_return;
    }
    if (answer.reading) {
        // Awaited to its end, including a subscription refresh it may start, so the next poll is
        // booked after that refresh.
        co_await handleAccountState(*answer.reading, context, stop);
    } else {
        handleAccountError(answer.routingError, context, stop);
    }
    if (self) {
        end();
    }
}

QCoro::Task<> ClientModel::handleAccountState(NativeAccountReading reading, std::string context, std::stop_token stop) {
    QPointer self(this);
    const NativeAccountState& state = reading.state;
    // The conditions are tested again because the link or the model's state may have changed
    // during the request. A running refresh is no reason to leave here; the gate is told of it
    // instead.
    if (stop.stop_requested() || subscriptionURL_ + std::string(1, '\0') + installationID_ != context ||
        isRemovingSubscription_ || AppUpdater::shared().installing() || isBusy()) {
        co_return;
    }
    // The gate judges by the server's clock of this answer, read again now: the local one may be minutes off.
    const auto decision = accountFollowUp_.take(state, reading.serverTime(uptime()), uptime(), isRefreshing_);
    if (!decision) {
        co_return;
    }
    SubscriptionSummary summary = subscriptionSummary_;
    applyAccountState(summary, state);
    setSubscriptionSummary(summary);
    summarySubscriptionURL_ = subscriptionURL_;
    persistSubscriptionSummary();
    if (decision->blockCleared) {
        // Clears the error only when it is still the block's own text; an error set since by
        // something else stays on screen.
        if (subscriptionError_ == accountBlockedMessage_) {
            setSubscriptionError(std::nullopt);
        }
        accountBlockedMessage_.reset();
    } else if (decision->confirmedBlock) {
        // The new revision makes a refresh that is under way out of date, so its result cannot
        // overwrite the block.
        ++subscriptionAccessRevision_;
        accountBlockedMessage_ = decision->confirmedBlock;
        setSubscriptionError(decision->confirmedBlock);
        if (state_.is(ConnectionState::Phase::connected)) {
            disconnect();
        }
        setDiagnostics(*decision->confirmedBlock);
    }
    if (!decision->refreshForRevision) {
        co_return;
    }
    co_await refreshSubscriptionOrOpenSettings(false);
    if (!self || stop.stop_requested() || subscriptionURL_ + std::string(1, '\0') + installationID_ != context) {
        co_return;
    }
    // The refresh swallows its exceptions, so the error field is what tells its outcome. After a
    // failure the gate is not told that this revision was fetched.
    if (!subscriptionError_) {
        accountFollowUp_.refreshed(state.configurationRevision);
    }
}

void ClientModel::handleAccountError(std::optional<NativeRoutingError::Code> code, const std::string& context,
                                     std::stop_token stop) {
    const bool current = !stop.stop_requested() && subscriptionURL_ + std::string(1, '\0') + installationID_ == context;
    if (code) {
        // A code that maps to a client failure is an answer about the account or the app, so it
        // goes to handleClientFailure instead of the failure count.
        if (const auto failure = NativeRoutingError::clientFailure(*code)) {
            if (current && !isRemovingSubscription_ && !AppUpdater::shared().installing()) {
                handleClientFailure(*failure);
            }
            return; // not counted
        }
        if (*code == NativeRoutingError::Code::unauthorized) {
            if (current && !isRemovingSubscription_) {
                accountFollowUp_.failed();
            }
            return;
        }
    }
    accountFollowUp_.failed();
}

void ClientModel::scheduleNextAccountPoll() {
    accountTask_.reset();
    // An empty link ends the chain of polls; applySubscription starts it again through
    // scheduleSubscriptionRefresh.
    if (subscriptionURL_.empty() || isRemovingSubscription_) {
        return;
    }
    const bool active = dependencies_.applicationActive && dependencies_.applicationActive();
    const double seconds = accountFollowUp_.nextDelay(active, *dependencies_.random);
    // The cast cuts off fractions of a millisecond: 30.5 seconds become 30500 ms.
    scheduleAccountPoll(std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000)));
}

} // namespace quenvar

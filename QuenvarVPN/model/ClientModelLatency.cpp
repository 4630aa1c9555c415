// The model's latency test: TCP probes of the locations, at most four in flight, their figures written as they come.
#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/model/ClientModel.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <qcoro/qcorofuture.h>
#include <utility>

namespace quenvar {
namespace {

constexpr std::size_t probesInFlight = 4;

// One probe's answer, told apart by the location's identifier and configuration as they were when it started.
struct LatencyResult {
    std::string id;
    std::string configData;
    std::optional<std::int64_t> milliseconds;
};

using LatencyProbe = std::function<std::optional<std::int64_t>(const std::string& host, std::uint16_t port)>;

// Where the probes leave their answers in the order they finish, and what the test awaits the next one on. A
// future takes only one continuation, so the test waits on a promise of its own rather than on the probes' futures.
class LatencyMailbox {
public:
    void deliver(LatencyResult result) {
        std::shared_ptr<QPromise<void>> waiting;
        {
            const std::lock_guard guard(mutex_);
            results_.push_back(std::move(result));
            waiting = std::exchange(waiting_, nullptr);
        }
        if (waiting) {
            waiting->finish();
        }
    }

    // Finished at once when an answer is there.
    QFuture<void> next() {
        const std::lock_guard guard(mutex_);
        auto promise = std::make_shared<QPromise<void>>();
        QFuture<void> future = promise->future();
        promise->start();
        if (!results_.empty()) {
            promise->finish();
        } else {
            waiting_ = std::move(promise);
        }
        return future;
    }

    LatencyResult take() {
        const std::lock_guard guard(mutex_);
        LatencyResult result = std::move(results_.front());
        results_.pop_front();
        return result;
    }

private:
    std::mutex mutex_;
    std::deque<LatencyResult> results_;
    std::shared_ptr<QPromise<void>> waiting_;
};

// A probe on a worker. Once the test has been called off, a probe that has not begun gives no figure unprobed.
void startProbe(const LatencyProbe& probe, const std::shared_ptr<std::atomic<bool>>& calledOff,
                const std::shared_ptr<LatencyMailbox>& mailbox, const ServerProfile& profile) {
    // The answer comes through the mailbox; the future of the run is not needed.
    (void)QtConcurrent::run([probe, calledOff, mailbox, id = profile.id, configData = profile.configData,
                             host = profile.endpointHost, port = profile.endpointPort]() noexcept {
        LatencyResult result{id, configData, std::nullopt};
        if (!calledOff->load() && host && port && probe) {
            try {
                result.milliseconds = probe(*host, *port);
            } catch (...) {
                result.milliseconds.reset();
            }
        }
        mailbox->deliver(std::move(result));
    });
}

} // namespace

void ClientModel::startLatencyTest(bool announce) {
    if (previewMode_ || isTestingLatency_ || isBusy() || profiles_.empty()) {
        return;
    }
    cancelAndClear(latencyDisplayTask_);
    latencySecondsRemaining_ = 0;
    emit latencySecondsRemainingChanged();
    isTestingLatency_ = true;
    emit isTestingLatencyChanged();
    const std::int64_t generation = ++latencyGeneration_;
    std::vector<ServerProfile> snapshot;
    for (ServerProfile& profile : profiles_) {
        profile.latency.reset();
        const bool bypass = profile.isAllowlistBypass();
        profile.latencyCheckState =
            profile.isAutomaticSelection() || bypass ? LatencyCheckState::idle : LatencyCheckState::pending;
        if (!bypass) {
            snapshot.push_back(profile);
        }
    }
    emit profilesChanged();
    emit modelChanged();
    ModelTask::start([self = QPointer(this), generation, snapshot = std::move(snapshot),
                      announce](std::stop_token) -> QCoro::Task<> {
        if (self) {
            co_await self->runLatencyTest(generation, snapshot, announce);
        }
    });
}

QCoro::Task<> ClientModel::runLatencyTest(std::int64_t generation, std::vector<ServerProfile> snapshot, bool announce) {
    QPointer self(this);
    std::vector<ServerProfile> candidates;
    std::copy_if(snapshot.begin(), snapshot.end(), std::back_inserter(candidates),
                 [](const ServerProfile& profile) { return !profile.isAutomaticSelection(); });
    const LatencyProbe probe = dependencies_.latencyProbe;
    const auto calledOff = std::make_shared<std::atomic<bool>>(false);
    const auto mailbox = std::make_shared<LatencyMailbox>();
    std::size_t running = 0;
    std::size_t next = 0;
    while (next < candidates.size() && running < probesInFlight) {
        startProbe(probe, calledOff, mailbox, candidates[next++]);
        ++running;
    }
    bool stale = false;
    while (running > 0) {
        // Named, not a temporary of the co_await: g++ 12 mishandles such temporaries in a coroutine.
        QFuture<void> arrival = mailbox->next();
        co_await arrival;
        if (!self) {
            co_return;
        }
        const LatencyResult result = mailbox->take();
        --running;
        if (stale) {
            continue; // only waiting for the probes that already run
        }
        if (latencyGeneration_ != generation || isBusy()) {
            calledOff->store(true);
            stale = true;
            continue;
        }
        const auto profile = std::find_if(profiles_.begin(), profiles_.end(), [&](const ServerProfile& candidate) {
            return candidate.id == result.id && candidate.configData == result.configData;
        });
        if (profile != profiles_.end()) {
            profile->latency = result.milliseconds ? std::optional<int>(static_cast<int>(std::min<std::int64_t>(
                                                         *result.milliseconds, std::numeric_limits<int>::max())))
                                                   : std::nullopt;
            profile->latencyCheckState = LatencyCheckState::complete;
            emit profilesChanged();
            emit modelChanged();
        }
        if (next < candidates.size()) {
            startProbe(probe, calledOff, mailbox, candidates[next++]);
            ++running;
        }
    }
    if (latencyGeneration_ == generation && !isBusy()) {
        startLatencyCountdown();
        if (announce) {
            setDiagnostics(localized("ui.latencyUpdated"));
        }
    }
    finishLatencyTest(generation);
}

void ClientModel::finishLatencyTest(std::int64_t generation) {
    isTestingLatency_ = false;
    emit isTestingLatencyChanged();
    emit modelChanged();
    if (latencyGeneration_ != generation) {
        return; // the profiles belong to the newer test
    }
    bool changed = false;
    for (ServerProfile& profile : profiles_) {
        if (profile.latencyCheckState == LatencyCheckState::pending) {
            profile.latencyCheckState = LatencyCheckState::idle;
            changed = true;
        }
    }
    if (changed) {
        emit profilesChanged();
        emit modelChanged();
    }
}

} // namespace quenvar

/*
 * Answers a host name with addresses that were reached through one captured interface. The
 * resolver checks and registers a request under its lock, posts a task to its serial queue and
 * blocks the caller on the task's signal. On the queue the task opens one connection per address
 * family, feeds their events to its policy and publishes once the policy yields a list. Publishing
 * stores the text, wakes the caller and then unregisters the task, which is what `join` waits for.
 * `close` must come before `join`, and both the caller and the task have their own time limit.
 */
#include "QuenvarCore/runtime/NativeCapturedResolver.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/PinnedSocketConnector.h"

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

constexpr auto taskLifetime = 3s;
constexpr auto callerWait = 3s;
constexpr auto gracePeriod = 200ms;
constexpr std::size_t maximumAnswerBytes = 4096;
constexpr std::size_t maximumHostBytes = 253;
constexpr std::size_t maximumLabelBytes = 63;

bool isLabelCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool isCapturableType(InterfaceType type) noexcept {
    return type == InterfaceType::wifi || type == InterfaceType::cellular || type == InterfaceType::wiredEthernet;
}

} // namespace

// One call of resolve: its connections, timers and policy. After creation everything but `completed_` and
// `output_` (under `lock_`) is touched only on the resolver's queue, where every event and timer of the task runs;
// those hold the task weakly and do nothing once it is gone.
class NativeNameTask : public std::enable_shared_from_this<NativeNameTask> {
public:
    using Family = NativeCapturedAddressFamily;

    NativeNameTask(std::shared_ptr<SerialQueue> queue, std::shared_ptr<NativeCapturedConnector> connector,
                   TimerScheduler& timers, std::string host, std::function<void()> joined)
        : signal_(0, timers.timedWait())
        , queue_(std::move(queue))
        , connector_(std::move(connector))
        , timers_(timers)
        , host_(std::move(host))
        , joined_(std::move(joined)) {}

    // The caller's side: true when an answer came by the deadline.
    bool waitUntil(Clock::MonotonicTime deadline) { return signal_.waitUntil(deadline); }

    std::string output() {
        std::lock_guard lock(lock_);
        return output_;
    }

    // A `close` that falls between registration and the post of this call can queue its cancel
    // first. The task then arrives here already cancelled and must open no connection.
    void start() {
        if (policy_.cancelled || didJoin_) {
            finish();
            return;
        }
        for (const Family family : nativeCapturedAddressFamilies) {
            if (policy_.finishing || policy_.cancelled || policy_.published || policy_.registered.contains(family)) {
                cancel();
                return;
            }
            // Entered before `connect`, because the cancelled event counts only for a family found
            // in `pending`.
            policy_.registered.insert(family);
            policy_.pending.insert(family);
            try {
                // The right side is evaluated before the map is indexed, so a `connect` that
                // throws leaves no null entry for `cancelConnections` to dereference.
                connections_[family] = connector_->connect(
                    host_, family, [weak = weak_from_this(), family](const NativeCapturedConnectionEvent& event) {
                        if (const auto task = weak.lock()) {
                            task->changed(family, event);
                        }
                    });
            } catch (const std::exception&) {
                // No connection, so no cancelled event will come for it.
                policy_.pending.erase(family);
                // If the first family connected and the second threw, the first is cancelled too,
                // and its cancelled event lets the task finish.
                cancel();
                return;
            }
        }
        deadline_ = timers_.once(*queue_, taskLifetime, [weak = weak_from_this()] {
            if (const auto task = weak.lock()) {
                task->cancel();
            }
        });
    }

    // The deadline, a caller that stopped waiting, or the resolver's close.
    void cancel() {
        // Marked before the connections are told, so that a ready event already queued behind this
        // call is ignored by `pathChanged`.
        policy_.cancel();
        grace_.cancel();
        cancelConnections();
        finish();
    }

private:
    // Only the cancelled event takes a family out of `pending`. A failed connection is therefore
    // cancelled and waited for, not dropped on the spot.
    void changed(Family family, const NativeCapturedConnectionEvent& event) {
        switch (event.state) {
        case NativeCapturedConnectionState::failed:
            readyFamilies_.erase(family);
            // Until the result is settled, a failure also withdraws an address the family had
            // already given, for instance during the grace period. Afterwards the answer stays as
            // it is.
            if (!policy_.finishing && !policy_.published) {
                policy_.failedFamilies.insert(family);
                policy_.addresses.erase(family);
            }
            if (const auto found = connections_.find(family); found != connections_.end()) {
                found->second->cancel();
            }
            return;
        case NativeCapturedConnectionState::ready:
            readyFamilies_.insert(family);
            pathChanged(family, event.path);
            return;
        case NativeCapturedConnectionState::cancelled:
            readyFamilies_.erase(family);
            // A repeated cancelled event erases nothing here and so cannot finish the task a
            // second time.
            if (policy_.pending.erase(family) != 0) {
                connections_.erase(family);
                finish();
            }
            return;
        }
    }

    void pathChanged(Family family, const NativeCapturedPath& path) {
        if (!readyFamilies_.contains(family) || policy_.finishing || policy_.cancelled) {
            return;
        }
        // An unsatisfied path or a peer of the other family gives no answer. The connection stays
        // open and the family stays pending, so the other family or the deadline has to end the
        // task.
        if (!path.satisfied || path.remoteFamily != family) {
            return;
        }
        switch (policy_.accept(family, path.remoteAddress)) {
        case NativeCapturedResolutionPolicy::Outcome::ignore:
            return;
        case NativeCapturedResolutionPolicy::Outcome::arm:
            // With a first address 400 ms after the start, this timer fires at about 600 ms unless
            // the other family concludes the task before that.
            grace_ = timers_.once(*queue_, gracePeriod, [weak = weak_from_this()] {
                if (const auto task = weak.lock()) {
                    task->graceEnded();
                }
            });
            return;
        case NativeCapturedResolutionPolicy::Outcome::done:
            conclude();
            return;
        }
    }

    void graceEnded() {
        if (policy_.elapseGrace()) {
            conclude();
        }
    }

    // Enough was accepted: the connections' cancelled events then empty `pending`, and the last one publishes.
    void conclude() {
        grace_.cancel();
        cancelConnections();
        finish();
    }

    void cancelConnections() {
        for (const auto& [family, connection] : connections_) {
            connection->cancel();
        }
    }

    // Called after each step that could be the last. An empty list, a failed dump and a text above
    // the limit all become the empty text, so a caller never sees "[]" or a cut array.
    void finish() {
        const std::optional<std::vector<std::string>> list = policy_.publish();
        if (!list) {
            return; // a family's cancelled event finishes again
        }
        std::string text;
        if (!list->empty()) {
            try {
                text = nlohmann::json(*list).dump();
            } catch (const std::exception&) {
                text.clear();
            }
            if (text.size() > maximumAnswerBytes) {
                text.clear();
            }
        }
        // The answer is handed over before the task is unregistered, so a successful `join` means
        // that the callers' answers were already set.
        complete(std::move(text));
        doneWith();
    }

    void complete(std::string text) {
        {
            // The text is stored before the signal, so a caller that wakes finds it in `output`.
            // Only the first completion counts.
            std::lock_guard lock(lock_);
            if (completed_) {
                return;
            }
            completed_ = true;
            output_ = std::move(text);
        }
        signal_.signal();
    }

    void doneWith() {
        if (didJoin_) {
            return;
        }
        // Set before the callback so that the resolver is told once. The callback drops the
        // resolver's own reference to the task; the running queue closure still holds another,
        // which keeps the object alive until it returns.
        didJoin_ = true;
        deadline_.cancel();
        grace_.cancel();
        joined_();
    }

    std::mutex lock_;
    TimedSemaphore signal_;
    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<NativeCapturedConnector> connector_;
    TimerScheduler& timers_;
    const std::string host_;
    const std::function<void()> joined_;
    // An entry lives from a successful `connect` to that family's cancelled event.
    std::map<Family, std::unique_ptr<NativeCapturedConnection>> connections_;
    std::set<Family> readyFamilies_;
    NativeCapturedResolutionPolicy policy_;
    Timer deadline_;
    Timer grace_;
    bool completed_ = false;
    std::string output_;
    bool didJoin_ = false;
};

// Walks the labels from the left, cutting each off with its dot. "a.b" counts "a", then "b", and
// passes with 2; "a." leaves an empty second label and is refused, as is "a" with only one.
bool NativeCapturedResolver::isAllowedHostName(std::string_view host) noexcept {
    if (host.empty() || host.size() > maximumHostBytes) {
        return false;
    }
    std::size_t labels = 0;
    while (true) {
        const std::size_t end = host.find('.');
        const std::string_view label = host.substr(0, end);
        if (label.empty() || label.size() > maximumLabelBytes || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!isLabelCharacter(c)) {
                return false;
            }
        }
        ++labels;
        if (end == std::string_view::npos) {
            return labels >= 2;
        }
        host.remove_prefix(end + 1);
    }
}

std::shared_ptr<NativeCapturedResolver> NativeCapturedResolver::create(NativeCapturedInterface captured,
                                                                       std::set<std::string> allowed) {
    return create(std::move(captured), std::move(allowed), makePinnedSocketConnector, TimerScheduler::shared());
}

std::shared_ptr<NativeCapturedResolver> NativeCapturedResolver::create(NativeCapturedInterface captured,
                                                                       std::set<std::string> allowed,
                                                                       const NativeCapturedConnectorFactory& connectors,
                                                                       TimerScheduler& timers) {
    if (!isCapturableType(captured.type) || captured.index == 0 || !isPhysicalInterfaceName(captured.name)) {
        return nullptr;
    }
    if (allowed.empty() || allowed.size() > maximumAllowedHosts) {
        return nullptr;
    }
    for (const std::string& host : allowed) {
        if (!isAllowedHostName(host)) {
            return nullptr;
        }
    }
    // The constructor is private, which rules out `make_shared`. The connector is made afterwards
    // because it takes the interface and queue that the resolver already owns.
    std::shared_ptr<NativeCapturedResolver> resolver(
        new NativeCapturedResolver(std::move(captured), std::move(allowed), timers));
    resolver->connector_ = connectors(resolver->interface_, resolver->queue_);
    return resolver->connector_ ? resolver : nullptr;
}

NativeCapturedResolver::NativeCapturedResolver(NativeCapturedInterface captured, std::set<std::string> allowed,
                                               TimerScheduler& timers)
    : timers_(timers)
    , queue_(std::make_shared<SerialQueue>(std::string(queueLabel)))
    , interface_(std::move(captured))
    , allowed_(std::move(allowed))
    , joined_(timers.timedWait()) {}

NativeCapturedResolver::~NativeCapturedResolver() = default;

std::string NativeCapturedResolver::resolve(const std::string& host) {
    std::shared_ptr<NativeNameTask> task;
    std::string id;
    {
        // The closed check, the limit and the registration share one hold of the lock. A
        // concurrent `close` thus either sees this task in `tasks_` or makes this call return
        // empty.
        std::lock_guard lock(lock_);
        // A task whose caller has timed out still takes a slot until it is unregistered. With 4
        // such tasks the next call returns empty at once.
        if (closed_ || !allowed_.contains(host) || tasks_.size() >= maximumLiveTasks) {
            return {};
        }
        try {
            id = randomUUIDText();
            // The callback holds the resolver weakly, so a running task does not keep it alive.
            task = std::make_shared<NativeNameTask>(queue_, connector_, timers_, host, [weak = weak_from_this(), id] {
                if (const auto resolver = weak.lock()) {
                    resolver->unregister(id);
                }
            });
            tasks_.emplace(id, task);
        } catch (const std::exception&) {
            return {};
        }
        // Entered only after the insertion succeeded, and under the lock `unregister` needs, so
        // each `leave` has its `enter` before it.
        joined_.enter();
    }
    // Taken before the post, so time spent queued behind other work counts against the caller's 3
    // s.
    const Clock::MonotonicTime deadline = timers_.clock().monotonicNow() + callerWait;
    try {
        queue_->post([task] { task->start(); });
    } catch (const std::exception&) {
        // `start` will never run, so nothing else would unregister the task and `join` would wait
        // for it in vain.
        unregister(id);
        return {};
    }
    if (task->waitUntil(deadline)) {
        return task->output();
    }
    // The task goes on until its own cancellation completes; its answer is then dropped.
    try {
        queue_->post([task] { task->cancel(); });
    } catch (const std::exception&) {
        // Its deadline ends it.
    }
    return {};
}

// The tasks are copied so that posting happens outside the lock, which `unregister` also takes.
// Calling this again only cancels whatever is still live.
void NativeCapturedResolver::close() {
    std::vector<std::shared_ptr<NativeNameTask>> live;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        for (const auto& [id, task] : tasks_) {
            live.push_back(task);
        }
    }
    for (const std::shared_ptr<NativeNameTask>& task : live) {
        try {
            queue_->post([task] { task->cancel(); });
        } catch (const std::exception&) {
            // Its deadline ends it.
        }
    }
}

bool NativeCapturedResolver::join(std::int64_t milliseconds) {
    if (milliseconds < 1 || milliseconds > 60'000) {
        return false;
    }
    {
        std::lock_guard lock(lock_);
        // Before `close`, new tasks could still enter the group, and an empty group would prove
        // nothing.
        if (!closed_) {
            return false;
        }
    }
    // Waits without `lock_`, since each finishing task needs it in `unregister` to leave the
    // group.
    return joined_.waitFor(std::chrono::milliseconds(milliseconds));
}

void NativeCapturedResolver::unregister(const std::string& id) {
    std::lock_guard lock(lock_);
    // Leaves the group only if the id was still registered, so a second call for the same id
    // cannot unbalance the count.
    if (tasks_.erase(id) != 0) {
        joined_.leave();
    }
}

} // namespace quenvar

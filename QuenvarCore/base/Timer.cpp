#include "QuenvarCore/base/Timer.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace quenvar {
namespace detail {

using Duration = Clock::MonotonicTime::duration;
// Due time, then the order of scheduling: timers due together fire in the order they were set.
using DueKey = std::pair<Clock::MonotonicTime, std::uint64_t>;

// Everything of a scheduler and its timers is guarded by the one mutex of the scheduler; it is never held while a
// callback runs, is destroyed or is offered to an executor.
struct TimerSchedulerCore {
    explicit TimerSchedulerCore(TimedWait& timedWait)
        : wait(timedWait) {}

    TimedWait& wait;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::condition_variable_any settled;
    std::map<DueKey, std::shared_ptr<TimerState>> due;
    std::uint64_t nextSequence = 0;
    bool stopping = false;
    bool sleeping = false;
    std::thread thread;
};

struct TimerState {
    std::shared_ptr<TimerSchedulerCore> core;
    std::shared_ptr<WorkSink> target;
    std::function<void()> callback;
    Duration interval{}; // zero for a one-shot timer
    DueKey key{};
    bool scheduled = false;
    bool cancelled = false;
    bool inFlight = false; // a firing is queued on the target or running
    bool owed = false;     // a tick came due meanwhile
};

namespace {

void fire(const std::shared_ptr<TimerState>& state);

std::function<void()> firing(std::shared_ptr<TimerState> state) {
    return [state = std::move(state)] {
        fire(state);
    };
}

bool offer(const std::shared_ptr<WorkSink>& target, std::function<void()>& work) noexcept {
    try {
        return target->offer(work);
    } catch (...) {
        return false;
    }
}

// A target that takes no more work never will: the timer ends there.
void endRefused(TimerState& state) {
    std::lock_guard lock(state.core->mutex);
    state.inFlight = false;
    state.owed = false;
    state.cancelled = true;
    if (state.scheduled) {
        state.core->due.erase(state.key);
        state.scheduled = false;
    }
}

void fire(const std::shared_ptr<TimerState>& state) {
    std::function<void()> callback;
    {
        std::lock_guard lock(state->core->mutex);
        callback = std::move(state->callback);
        state->callback = nullptr;
        if (state->cancelled || !callback) {
            state->inFlight = false;
            state->owed = false;
            return; // the callback, if any, is released here, outside the lock
        }
    }
    bool again = false;
    const auto finish = [&] {
        std::lock_guard lock(state->core->mutex);
        if (state->cancelled || state->interval == Duration::zero()) {
            state->inFlight = false;
            state->owed = false;
            return;
        }
        state->callback = std::move(callback);
        callback = nullptr;
        again = state->owed;
        state->owed = false;
        state->inFlight = again;
    };
    try {
        callback();
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (again) {
        std::function<void()> next = firing(state);
        if (!offer(state->target, next)) {
            endRefused(*state);
        }
    }
}

void run(const std::shared_ptr<TimerSchedulerCore>& core) {
    std::unique_lock lock(core->mutex);
    while (!core->stopping) {
        const Clock::MonotonicTime now = core->wait.clock().monotonicNow();
        std::vector<std::shared_ptr<TimerState>> ready;
        while (!core->due.empty() && core->due.begin()->first.first <= now) {
            std::shared_ptr<TimerState> state = std::move(core->due.begin()->second);
            core->due.erase(core->due.begin());
            state->scheduled = false;
            const bool wasInFlight = state->inFlight;
            if (wasInFlight) {
                state->owed = true;
            } else {
                state->inFlight = true;
                ready.push_back(state);
            }
            if (state->interval != Duration::zero()) {
                // Every tick that passed while the thread was late merges into the one posted or owed.
                const Duration late = now - state->key.first;
                const auto missed = late / state->interval;
                if (missed > 0) {
                    state->owed = true;
                }
                state->key = {state->key.first + (missed + 1) * state->interval, core->nextSequence++};
                state->scheduled = true;
                core->due.emplace(state->key, state);
            }
        }
        if (!ready.empty()) {
            lock.unlock();
            for (const std::shared_ptr<TimerState>& state : ready) {
                std::function<void()> work = firing(state);
                if (!offer(state->target, work)) {
                    endRefused(*state);
                }
            }
            // The last reference of a timer whose handle went meanwhile may go here: outside the lock.
            ready.clear();
            lock.lock();
            continue;
        }
        core->sleeping = true;
        core->settled.notify_all();
        if (core->due.empty()) {
            core->wake.wait(lock);
        } else {
            core->wait.waitUntil(lock, core->wake, core->due.begin()->first.first);
        }
        core->sleeping = false;
    }
}

} // namespace
} // namespace detail

Timer::~Timer() {
    cancel();
}

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::cancel() noexcept {
    if (!state_) {
        return;
    }
    bool release = false;
    {
        std::lock_guard lock(state_->core->mutex);
        if (state_->cancelled) {
            return;
        }
        state_->cancelled = true;
        if (state_->scheduled) {
            state_->core->due.erase(state_->key);
            state_->scheduled = false;
        }
        // A firing in flight releases the callback itself when it sees the cancellation.
        release = !state_->inFlight && state_->callback;
    }
    if (release) {
        try {
            std::function<void()> work = [state = state_] {
                // Declared before the lock, so destroyed after it is released.
                std::function<void()> callback;
                std::lock_guard lock(state->core->mutex);
                callback.swap(state->callback);
            };
            detail::offer(state_->target, work);
        } catch (...) {
            // No memory for the release: the callback goes with the timer's last reference.
        }
    }
}

TimerScheduler::TimerScheduler(TimedWait& wait)
    : core_(std::make_shared<detail::TimerSchedulerCore>(wait)) {
    std::lock_guard lock(core_->mutex);
    core_->thread = std::thread([core = core_] { detail::run(core); });
}

TimerScheduler::~TimerScheduler() {
    std::map<detail::DueKey, std::shared_ptr<detail::TimerState>> due;
    std::thread thread;
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        due.swap(core_->due);
        for (auto& [key, state] : due) {
            state->cancelled = true;
            state->scheduled = false;
        }
        thread = std::move(core_->thread);
    }
    core_->wake.notify_all();
    core_->settled.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else if (thread.joinable()) {
        thread.join();
    }
}

TimerScheduler& TimerScheduler::shared() {
    static TimerScheduler* const scheduler = new TimerScheduler();
    return *scheduler;
}

TimedWait& TimerScheduler::timedWait() const noexcept {
    return core_->wait;
}

const Clock& TimerScheduler::clock() const noexcept {
    return core_->wait.clock();
}

Timer TimerScheduler::once(Executor& target, Clock::MonotonicTime::duration delay, std::function<void()> callback) {
    return schedule(target, delay, Clock::MonotonicTime::duration::zero(), std::move(callback));
}

Timer TimerScheduler::repeating(Executor& target, Clock::MonotonicTime::duration first,
                                Clock::MonotonicTime::duration interval, std::function<void()> callback) {
    if (interval <= Clock::MonotonicTime::duration::zero()) {
        throw std::invalid_argument("a repeating timer needs an interval above zero");
    }
    return schedule(target, first, interval, std::move(callback));
}

Timer TimerScheduler::schedule(Executor& target, Clock::MonotonicTime::duration delay,
                               Clock::MonotonicTime::duration interval, std::function<void()> callback) {
    auto state = std::make_shared<detail::TimerState>();
    state->core = core_;
    state->target = target.sink();
    state->callback = std::move(callback);
    state->interval = interval;
    const Clock::MonotonicTime due = clock().monotonicNow() + std::max(delay, Clock::MonotonicTime::duration::zero());
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopping) {
            state->cancelled = true;
            return Timer(std::move(state));
        }
        state->key = {due, core_->nextSequence++};
        state->scheduled = true;
        core_->due.emplace(state->key, state);
    }
    core_->wake.notify_all();
    return Timer(std::move(state));
}

void TimerScheduler::settle() {
    std::unique_lock lock(core_->mutex);
    const Clock::MonotonicTime now = clock().monotonicNow();
    // Asleep with nothing due by now: every timer due so far has been handed over.
    core_->settled.wait(lock, [&] {
        return core_->stopping || (core_->sleeping && (core_->due.empty() || core_->due.begin()->first.first > now));
    });
}

} // namespace quenvar

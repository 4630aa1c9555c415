#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Executor.h"
#include "QuenvarCore/base/TimedWait.h"

#include <functional>
#include <memory>

namespace quenvar {

class TimerScheduler;

namespace detail {
struct TimerState;
struct TimerSchedulerCore;
} // namespace detail

// One scheduled callback, one-shot or repeating, as its owner holds it. Cancelling it (or destroying or replacing
// the handle) guarantees that a firing not yet started never starts; it never waits for one that is running, so a
// callback may cancel its own timer, or drop the last reference to the object that holds it, without deadlock.
class Timer {
public:
    Timer() noexcept = default;
    ~Timer();
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel() noexcept;

private:
    friend class TimerScheduler;
    explicit Timer(std::shared_ptr<detail::TimerState> state) noexcept
        : state_(std::move(state)) {}

    std::shared_ptr<detail::TimerState> state_;
};

// The thread that watches the due times of its timers on one clock and posts each callback onto the timer's
// executor when it is due, with no leeway. It runs no callback itself, so a callback that blocks delays no timer of
// another executor. A repeating timer never overlaps itself: ticks that come due while its callback is still queued
// or running are merged into one that is posted when it finishes. A callback is released on its executor after its
// last firing or its cancellation; when the executor takes no more work, it goes with the timer's last reference.
class TimerScheduler {
public:
    explicit TimerScheduler(TimedWait& wait = TimedWait::system());
    // Cancels every timer and joins the thread.
    ~TimerScheduler();
    TimerScheduler(const TimerScheduler&) = delete;
    TimerScheduler& operator=(const TimerScheduler&) = delete;

    // The scheduler on the system's monotonic clock; never destroyed.
    static TimerScheduler& shared();

    TimedWait& timedWait() const noexcept;
    const Clock& clock() const noexcept;

    // Fires once, `delay` from now.
    Timer once(Executor& target, Clock::MonotonicTime::duration delay, std::function<void()> callback);
    // Fires `first` from now, then every `interval` (above zero) counted from the previous due time.
    Timer repeating(Executor& target, Clock::MonotonicTime::duration first, Clock::MonotonicTime::duration interval,
                    std::function<void()> callback);

    // Waits until every timer due at the clock's current time has been handed to its executor: with a manual clock,
    // the point after an advance from which a test may check what fired.
    void settle();

private:
    Timer schedule(Executor& target, Clock::MonotonicTime::duration delay, Clock::MonotonicTime::duration interval,
                   std::function<void()> callback);

    std::shared_ptr<detail::TimerSchedulerCore> core_;
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Clock.h"

#include <condition_variable>
#include <mutex>

namespace quenvar {

// How a thread waits for a moment of a clock. `Clock` only tells time; every timed wait of the executor (timers,
// semaphores, groups) goes through this, so that a manual clock can end the waits it is asked to pass without any
// real waiting.
class TimedWait {
public:
    virtual ~TimedWait() = default;

    // The clock whose monotonic time the deadlines are on.
    virtual const Clock& clock() const noexcept = 0;

    // Blocks on `condition`, whose guarded state `lock` holds, until it is notified (or wakes spuriously) or the
    // clock reaches `deadline`; `lock` is held again on return. The caller re-checks its own state, as with any
    // condition variable.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                           Clock::MonotonicTime deadline) = 0;

    // Waits on the system's monotonic clock.
    static TimedWait& system();
};

// Waits until `ready()` holds (true) or the clock of `wait` reaches `deadline` (false, unless `ready()` holds then).
template <typename Predicate>
bool waitUntil(TimedWait& wait, std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
               Clock::MonotonicTime deadline, Predicate ready) {
    while (!ready()) {
        if (wait.clock().monotonicNow() >= deadline) {
            return ready();
        }
        wait.waitUntil(lock, condition, deadline);
    }
    return true;
}

} // namespace quenvar

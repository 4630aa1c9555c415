/*
 * Two counters guarded by a mutex and a condition variable: one blocks while its count is zero,
 * the other until its count returns to zero. Untimed waits sleep on the condition directly, while
 * timed ones go through the injected clock.
 */
#include "QuenvarCore/base/Synchronization.h"

#include <stdexcept>

namespace quenvar {

TimedSemaphore::TimedSemaphore(std::size_t initial, TimedWait& wait)
    : timedWait_(wait)
    , count_(initial) {}

void TimedSemaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_one();
}

void TimedSemaphore::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool TimedSemaphore::waitUntil(Clock::MonotonicTime deadline) {
    std::unique_lock lock(mutex_);
    // Qualified because the member of the same name hides the free function. A count that arrives
    // right at the deadline is still taken.
    if (!quenvar::waitUntil(timedWait_, lock, changed_, deadline, [this] { return count_ > 0; })) {
        return false;
    }
    --count_;
    return true;
}

bool TimedSemaphore::waitFor(Clock::MonotonicTime::duration timeout) {
    // The deadline is fixed once, so early wakeups don't lengthen the wait.
    return waitUntil(timedWait_.clock().monotonicNow() + timeout);
}

TaskGroup::TaskGroup(TimedWait& wait)
    : timedWait_(wait) {}

void TaskGroup::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void TaskGroup::leave() {
    {
        std::lock_guard lock(mutex_);
        // Checked before the decrement: an unsigned zero would wrap round and leave waiters
        // blocked.
        if (count_ == 0) {
            throw std::logic_error("a task group left more often than entered");
        }
        if (--count_ != 0) {
            return;
        }
    }
    changed_.notify_all();
}

void TaskGroup::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return count_ == 0; });
}

bool TaskGroup::waitUntil(Clock::MonotonicTime deadline) {
    std::unique_lock lock(mutex_);
    return quenvar::waitUntil(timedWait_, lock, changed_, deadline, [this] { return count_ == 0; });
}

bool TaskGroup::waitFor(Clock::MonotonicTime::duration timeout) {
    return waitUntil(timedWait_.clock().monotonicNow() + timeout);
}

} // namespace quenvar

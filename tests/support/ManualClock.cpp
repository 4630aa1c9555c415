#include "tests/support/ManualClock.h"

namespace quenvar::test {
namespace {

// The waiter's own lock and the clock's, released and taken again together by the condition's wait: an advance
// (which needs the clock's lock) can then not slip between the waiter's look at the time and its sleep.
class BothLocks {
public:
    BothLocks(std::unique_lock<std::mutex>& waiter, std::unique_lock<std::mutex>& clock)
        : waiter_(waiter)
        , clock_(clock) {}
    void lock() {
        waiter_.lock();
        clock_.lock();
    }
    void unlock() {
        clock_.unlock();
        waiter_.unlock();
    }

private:
    std::unique_lock<std::mutex>& waiter_;
    std::unique_lock<std::mutex>& clock_;
};

} // namespace

ManualClock::ManualClock(WallTime wall, MonotonicTime monotonic)
    : wall_(wall)
    , monotonic_(monotonic) {}

Clock::WallTime ManualClock::wallNow() const {
    return wall_.load();
}

Clock::MonotonicTime ManualClock::monotonicNow() const {
    return monotonic_.load();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ = wall_.load() + std::chrono::duration_cast<WallTime::duration>(by);
    monotonic_ = monotonic_.load() + std::chrono::duration_cast<MonotonicTime::duration>(by);
    for (const auto& [condition, count] : waiting_) {
        condition->notify_all();
    }
}

void ManualClock::setWall(WallTime wall) {
    wall_ = wall;
}

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                            MonotonicTime deadline) {
    std::unique_lock clockLock(mutex_);
    if (monotonic_.load() >= deadline) {
        return;
    }
    ++waiting_[&condition];
    BothLocks both(lock, clockLock);
    condition.wait(both);
    if (--waiting_[&condition] == 0) {
        waiting_.erase(&condition);
    }
}

} // namespace quenvar::test

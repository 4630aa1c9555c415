#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/TimedWait.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace quenvar::test {

// Time that moves only when the test says so. Wall and monotonic time move together on `advance`, which also
// wakes every thread waiting through the clock (timers, semaphores, groups), so that a wait for 95 s ends without
// real waiting. Safe to read and advance from any thread.
class ManualClock final : public Clock, public TimedWait {
public:
    explicit ManualClock(WallTime wall = WallTime(), MonotonicTime monotonic = MonotonicTime());

    WallTime wallNow() const override;
    MonotonicTime monotonicNow() const override;

    void advance(std::chrono::nanoseconds by);
    // Sets the wall time alone, as a user changing the system time does.
    void setWall(WallTime wall);

    const Clock& clock() const noexcept override { return *this; }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& condition,
                   MonotonicTime deadline) override;

private:
    mutable std::mutex mutex_;
    std::atomic<WallTime> wall_;
    std::atomic<MonotonicTime> monotonic_;
    // The conditions threads are waiting on, with the number of waiters on each.
    std::map<std::condition_variable_any*, int> waiting_;
};

} // namespace quenvar::test

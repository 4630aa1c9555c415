#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/TimedWait.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quenvar {

// A counting semaphore whose timed waits are measured on an injected clock.
class TimedSemaphore {
public:
    explicit TimedSemaphore(std::size_t initial = 0, TimedWait& wait = TimedWait::system());
    TimedSemaphore(const TimedSemaphore&) = delete;
    TimedSemaphore& operator=(const TimedSemaphore&) = delete;

    void signal();
    void wait();
    // Takes one count, waiting until `deadline` at most; false when none came.
    bool waitUntil(Clock::MonotonicTime deadline);
    bool waitFor(Clock::MonotonicTime::duration timeout);

private:
    TimedWait& timedWait_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t count_;
};

// A count of work in progress with a timed wait for it to reach zero: `enter` when work starts, `leave` when it is
// done.
class TaskGroup {
public:
    explicit TaskGroup(TimedWait& wait = TimedWait::system());
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void enter();
    // Throws std::logic_error when no work is in progress.
    void leave();
    void wait();
    // True once no work is in progress, waiting until `deadline` at most.
    bool waitUntil(Clock::MonotonicTime deadline);
    bool waitFor(Clock::MonotonicTime::duration timeout);

private:
    TimedWait& timedWait_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t count_ = 0;
};

} // namespace quenvar

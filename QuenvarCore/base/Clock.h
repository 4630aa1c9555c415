#pragma once

#include <chrono>

namespace quenvar {

// Wall and monotonic time, injected wherever a deadline, lease or timestamp is taken so that tests can drive it.
// Deadlines and measured durations use the monotonic clock; times written into documents use the wall clock.
class Clock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using MonotonicTime = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual WallTime wallNow() const = 0;
    virtual MonotonicTime monotonicNow() const = 0;

    // The process-wide clock of the real system.
    static const Clock& system();
};

class SystemClock final : public Clock {
public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
};

} // namespace quenvar

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quenvar {

// Waits for the duration or until a stop is requested, whichever comes first. Returns false when stopped.
template <class Rep, class Period>
bool sleepFor(std::chrono::duration<Rep, Period> duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    return !wakeUp.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

} // namespace quenvar

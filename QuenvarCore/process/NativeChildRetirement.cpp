#include "QuenvarCore/process/NativeChildRetirement.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quenvar {
namespace {

// Polls at most every 10 ms until the child no longer runs or the time is up; the state it was last seen in.
ChildState awaitEnd(ChildProcess& process, int milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto budget = std::chrono::milliseconds(milliseconds);
    ChildState state = process.state();
    while (state == ChildState::running) {
        const auto left = budget - (Clock::now() - started);
        if (left <= Clock::duration::zero()) {
            return process.state();
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
        state = process.state();
    }
    return state;
}

} // namespace

bool NativeChildRetirement::terminate(ChildProcess& process, int graceMilliseconds, int killMilliseconds) {
    if (graceMilliseconds < 0 || graceMilliseconds > 3000 || killMilliseconds < 1 || killMilliseconds > 2000) {
        return false;
    }
    switch (process.state()) {
    case ChildState::ended:
        return true;
    case ChildState::unknown:
        return false; // it may still run, and nothing vouches for a signal reaching it
    case ChildState::running:
        break;
    }
    if (process.processIdentifier() < 1) {
        return false;
    }
    process.requestTermination();
    switch (awaitEnd(process, graceMilliseconds)) {
    case ChildState::ended:
        return true;
    case ChildState::unknown:
        return false;
    case ChildState::running:
        break;
    }
    process.kill();
    return awaitEnd(process, killMilliseconds) == ChildState::ended;
}

bool NativeChildRetirement::waitForExit(ChildProcess& process, int milliseconds) {
    return awaitEnd(process, milliseconds) == ChildState::ended;
}

} // namespace quenvar

#include "QuenvarCore/process/NativeChildRetirement.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quenvar {

bool NativeChildRetirement::terminate(ChildProcess& process, int graceMilliseconds, int killMilliseconds) {
    if (graceMilliseconds < 0 || graceMilliseconds > 3000 || killMilliseconds < 1 || killMilliseconds > 2000) {
        return false;
    }
    if (!process.isRunning()) {
        return true;
    }
    if (process.processIdentifier() < 1) {
        return false;
    }
    process.requestTermination();
    if (waitForExit(process, graceMilliseconds)) {
        return true;
    }
    process.kill();
    return waitForExit(process, killMilliseconds);
}

bool NativeChildRetirement::waitForExit(ChildProcess& process, int milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto budget = std::chrono::milliseconds(milliseconds);
    while (process.isRunning()) {
        const auto left = budget - (Clock::now() - started);
        if (left <= Clock::duration::zero()) {
            return !process.isRunning();
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)));
    }
    return true;
}

} // namespace quenvar

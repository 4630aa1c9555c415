#pragma once

#include "QuenvarCore/base/Timer.h"

#include <utility>

namespace quenvar {

// The repeating check of a configured protected session, as the service records it. The timer goes with its last
// handle: dropping the record cancels every tick not yet started (a running tick may drop it itself).
class ProtectedWatchdogTimer {
public:
    explicit ProtectedWatchdogTimer(Timer timer) noexcept
        : timer_(std::move(timer)) {}

    void cancel() noexcept { timer_.cancel(); }

private:
    Timer timer_;
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <stop_token>
#include <thread>

namespace quenvar {

// SIGTERM as a stop request. Create it before any other thread: it blocks SIGTERM in the calling thread, so every
// thread made afterwards has it blocked too, and reads it through a signalfd on a thread of its own.
class TerminationWatch {
public:
    // Throws std::system_error when the mask, the signalfd or the thread cannot be set up.
    TerminationWatch();
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    std::stop_token token() const noexcept { return source_.get_token(); }

private:
    std::stop_source source_;
    UniqueFd signals_;
    UniqueFd quit_;
    std::thread watcher_;
};

} // namespace quenvar

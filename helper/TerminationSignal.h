#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <functional>
#include <thread>

namespace quenvar {

// Reads SIGTERM through a signalfd on a thread of its own. On the signal it runs `onTermination` and ends the
// process with _exit(0) while the other threads still run. SIGTERM must already be blocked in every thread, so the
// program blocks it before it starts any: otherwise the signal could land on a thread that does not block it and
// kill the process without its teardown.
class TerminationSignal {
public:
    // Throws SystemError (domain "Quenvar") when SIGTERM is not blocked in the calling thread or the signalfd or
    // the thread cannot be made.
    explicit TerminationSignal(std::function<void()> onTermination);
    // Stops watching without acting.
    ~TerminationSignal();
    TerminationSignal(const TerminationSignal&) = delete;
    TerminationSignal& operator=(const TerminationSignal&) = delete;

private:
    void watch();

    std::function<void()> onTermination_;
    UniqueFd signals_;
    UniqueFd wake_;
    std::thread watcher_;
};

} // namespace quenvar

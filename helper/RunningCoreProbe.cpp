/*
 * Reports a core's process identifier only while it runs.
 */
#include "helper/RunningCoreProbe.h"

#include "helper/CoreProcess.h"

namespace quenvar {

std::optional<pid_t> RunningCoreProbe::runningProcessID(const std::shared_ptr<CoreProcess>& process) {
    // The null test must come first: isRunning() dereferences the pointer.
    if (!process || !process->isRunning()) {
        return std::nullopt;
    }
    return process->pid();
}

} // namespace quenvar

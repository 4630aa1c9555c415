#include "helper/CoreRetirement.h"

#include "QuenvarCore/process/NativeChildRetirement.h"
#include "helper/CoreProcess.h"

#include <csignal>
#include <stdexcept>

namespace quenvar {
namespace {

// A launched core as the child retirement sees it; it is never launched through this view.
class RetiredCore final : public ChildProcess {
public:
    explicit RetiredCore(const CoreProcess& core)
        : core_(core) {}

    void launch() override { throw std::logic_error("a retired core is not launched again"); }
    // The core's watcher sees its end through the pidfd, whatever SIGCHLD's disposition: never unknown.
    ChildState state() override { return core_.isRunning() ? ChildState::running : ChildState::ended; }
    pid_t processIdentifier() override { return core_.pid(); }
    void requestTermination() override { core_.signal(SIGTERM); }
    bool kill() override { return core_.signal(SIGKILL); }

private:
    const CoreProcess& core_;
};

} // namespace

bool retireCoreProcess(const std::shared_ptr<CoreProcess>& core, CoreRetirementTimes times) {
    if (!core) {
        return true;
    }
    RetiredCore child(*core);
    return NativeChildRetirement::terminate(child, times.graceMilliseconds, times.killMilliseconds);
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace quenvar {

// How a core is started: exactly these arguments and this environment, nothing taken from the helper implicitly.
struct CoreCommand {
    std::filesystem::path executable;                      // absolute; also the core's argv[0]
    std::vector<std::string> arguments;                    // after argv[0]
    std::optional<std::filesystem::path> workingDirectory; // none: the helper's own
    std::vector<std::string> environment;                  // "NAME=value" entries, the core's whole environment
};

// How a core ended, as waitid reported it.
struct CoreExit {
    bool signalled = false; // false: exited with `value` as its status; true: killed by signal `value`
    int value = 0;
    bool operator==(const CoreExit&) const = default;
};

// A core could not be started: the step that failed and its errno. The description names the executable.
class CoreLaunchError : public Error {
public:
    CoreLaunchError(const std::filesystem::path& executable, std::string operation, int errorNumber);

    const std::string& operation() const noexcept { return operation_; }
    int errorNumber() const noexcept { return errorNumber_; }

private:
    std::string operation_;
    int errorNumber_;
};

// One core process of the helper (Xray or sing-box), held by shared_ptr so that termination handlers can hold it
// weakly. The core starts through spawnChild: every signal at its default and an empty mask, /dev/null as standard
// input and the given output descriptor as standard output and standard error, no other descriptor, and SIGTERM as
// its parent-death signal, which the kernel sends when the launching thread ends: launch a core only from a thread
// that lives as long as the helper. A watcher thread waits on the core's pidfd and reaps exactly this child (never
// another owner's), then runs the termination handler on its own thread. Destroying a core that still runs kills
// and reaps it, so no core outlives its owner.
class CoreProcess {
public:
    using TerminationHandler = std::function<void()>;
    // Starts the watcher thread; throws std::system_error when it cannot. Tests replace it.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    explicit CoreProcess(CoreCommand command, ThreadStarter startThread = {});
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    const CoreCommand& command() const noexcept { return command_; }

    // Runs on the watcher thread after the core was reaped, unless the core is being destroyed. Set it before
    // launch; it must only hand work elsewhere.
    void setTerminationHandler(TerminationHandler handler);

    // Spawns the core once with `output` as its standard output and standard error. Throws CoreLaunchError with the
    // spawn's failed step ("execve", "chdir", …); a SIGCHLD that is not at its default is refused ("sigaction"),
    // because such a child could not be observed. A watcher thread that cannot start ("thread") takes the core down
    // with it: killed and reaped before the error is thrown.
    void launch(int output);

    bool launched() const noexcept;
    pid_t pid() const noexcept; // 0 before launch
    // Launched and not yet reaped.
    bool isRunning() const noexcept;
    // Empty until the watcher has reaped the core.
    std::optional<CoreExit> exitStatus() const;
    // True once the core was reaped within `timeout`.
    bool waitForExit(std::chrono::milliseconds timeout) const;
    // Through the pidfd, so a signal never reaches a reused process id; false once the core is reaped.
    bool signal(int signalNumber) const noexcept;

private:
    struct Watch;

    const CoreCommand command_;
    const ThreadStarter startThread_;
    TerminationHandler handler_;
    std::shared_ptr<Watch> watch_;
    std::thread watcher_;
};

} // namespace quenvar

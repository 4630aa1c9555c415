/*
 * Runs one core as a child process and keeps the record of how it ended. launch() spawns the
 * child, stores its descriptors in a Watch that the owner and a watcher thread share, and starts
 * that thread. The thread polls the pidfd and an eventfd: the first leads to reaping, recording
 * the exit and calling the handler, the second makes it leave the reaping to the destructor. The
 * queries, waitForExit() and signal() read the shared state under its mutex, and a filled exit
 * means the child is already reaped.
 */
#include "helper/CoreProcess.h"

#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/platform/linux/ChildSpawn.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#ifndef P_PIDFD
// For C library headers that do not define it; 3 is the Linux kernel's own value for this id type.
#define P_PIDFD 3
#endif

namespace quenvar {
namespace {

// Reaps exactly the child behind `pidfd`; WNOHANG when `block` is false. Returns the exit, or empty when the child
// has not ended yet (or cannot be waited for).
std::optional<CoreExit> reap(int pidfd, bool block) noexcept {
    // Must start zeroed: with WNOHANG and a child that still runs, waitid succeeds and si_pid
    // stays 0, which is how the check below tells "not yet" from an exit.
    siginfo_t info{};
    int result;
    do {
        result =
            ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (result != 0 && errno == EINTR);
    if (result != 0 || info.si_pid == 0) {
        return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) {
        return CoreExit{false, info.si_status};
    }
    // What is left is death by signal, with or without a core dump, and si_status then holds the
    // signal number: a SIGKILL gives {true, 9}.
    return CoreExit{true, info.si_status};
}

} // namespace

CoreLaunchError::CoreLaunchError(const std::filesystem::path& executable, std::string operation, int errorNumber)
    : Error("The core " + executable.filename().string() + " could not be launched (" + operation +
            "): " + std::strerror(errorNumber))
    , operation_(std::move(operation))
    , errorNumber_(errorNumber) {}

// Co-owned by the CoreProcess and the watcher's closure, so the mutex and descriptors stay valid
// for a watcher that was detached. The exit is written once, under the mutex.
struct CoreProcess::Watch {
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    UniqueFd pidfd;
    UniqueFd wakeFd;
    pid_t pid = 0;
    bool launched = false;
    std::optional<CoreExit> exit;
};

CoreProcess::CoreProcess(CoreCommand command, ThreadStarter startThread)
    : command_(std::move(command))
    , startThread_(startThread ? std::move(startThread)
                               : [](std::function<void()> body) { return std::thread(std::move(body)); })
    , watch_(std::make_shared<Watch>()) {}

CoreProcess::~CoreProcess() {
    if (!watcher_.joinable()) {
        return;
    }
    if (watcher_.get_id() == std::this_thread::get_id()) {
        // The last reference went in the termination handler: the core is reaped already and the watcher touches
        // only the state it co-owns from here on.
        watcher_.detach();
        return;
    }
    const std::uint64_t one = 1;
    // Wakes the watcher out of its endless poll. The join comes before the lock because the
    // watcher may need the mutex to record an exit; joining while holding it would deadlock.
    [[maybe_unused]] ssize_t written = ::write(watch_->wakeFd.get(), &one, sizeof one);
    watcher_.join();
    std::lock_guard lock(watch_->mutex);
    // Still empty when the watcher left through the wake descriptor, so the kill and the blocking
    // reap fall to this thread.
    if (!watch_->exit) {
        sendPidfdSignal(watch_->pidfd.get(), SIGKILL);
        watch_->exit = reap(watch_->pidfd.get(), true);
    }
}

void CoreProcess::setTerminationHandler(TerminationHandler handler) {
    handler_ = std::move(handler);
}

void CoreProcess::launch(int output) {
    // The flag stays set after the core has ended, so a finished core cannot be started again
    // through this object; a failed spawn leaves it unset.
    if (launched()) {
        throw CoreLaunchError(command_.executable, "launch", EALREADY);
    }
    // Made before the spawn, so that a failure here leaves no child to clean up.
    UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC));
    if (!wakeFd) {
        throw CoreLaunchError(command_.executable, "eventfd", errno);
    }
    ChildSpawnRequest request;
    request.executable = command_.executable;
    request.arguments = command_.arguments;
    request.environment = command_.environment;
    request.workingDirectory = command_.workingDirectory;
    request.standardDescriptors = {-1, output, output};
    // A core whose helper is gone must not keep the tunnel and its routes: SIGTERM lets it remove them itself.
    request.parentDeathSignal = true;
    SpawnedChild child;
    try {
        child = spawnChild(request);
    } catch (const ChildSpawnError& error) {
        throw CoreLaunchError(command_.executable, error.step(), error.errorNumber());
    }

    {
        std::lock_guard lock(watch_->mutex);
        watch_->pidfd = std::move(child.pidfd);
        watch_->wakeFd = std::move(wakeFd);
        watch_->pid = child.pid;
        watch_->launched = true;
    }
    // Captures copies of the shared state and the handler, never `this`, which may be destroyed
    // while the handler runs. A handler set after this point is not seen.
    auto watch = [watch = watch_, handler = handler_] {
        pollfd fds[2] = {{watch->pidfd.get(), POLLIN, 0}, {watch->wakeFd.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // Checked before the pidfd: when both are ready the owner's wake wins, and the handler
            // does not run.
            if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
                return; // the owner is going; it reaps
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                break;
            }
        }
        {
            std::lock_guard lock(watch->mutex);
            watch->exit = reap(watch->pidfd.get(), true);
            if (!watch->exit) {
                // The wait failed, so the real status is unknown. Some exit must still be
                // recorded, or isRunning() would stay true and waitForExit() would run to its
                // timeout.
                watch->exit = CoreExit{true, 0};
            }
        }
        watch->ended.notify_all();
        // Called without the mutex, so the handler may query this core or drop its last reference.
        if (handler) {
            handler();
        }
    };
    try {
        watcher_ = startThread_(std::move(watch));
    } catch (const std::system_error& error) {
        // Nothing would ever reap or report this core: it goes now, before anyone relies on it.
        {
            std::lock_guard lock(watch_->mutex);
            sendPidfdSignal(watch_->pidfd.get(), SIGKILL);
            watch_->exit = reap(watch_->pidfd.get(), true);
        }
        watch_->ended.notify_all();
        throw CoreLaunchError(command_.executable, "thread", error.code().value());
    }
}

bool CoreProcess::launched() const noexcept {
    std::lock_guard lock(watch_->mutex);
    return watch_->launched;
}

pid_t CoreProcess::pid() const noexcept {
    std::lock_guard lock(watch_->mutex);
    return watch_->pid;
}

bool CoreProcess::isRunning() const noexcept {
    std::lock_guard lock(watch_->mutex);
    return watch_->launched && !watch_->exit;
}

std::optional<CoreExit> CoreProcess::exitStatus() const {
    std::lock_guard lock(watch_->mutex);
    return watch_->exit;
}

bool CoreProcess::waitForExit(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(watch_->mutex);
    // The predicate is tested first, so an exit recorded before the call returns true at once.
    return watch_->ended.wait_for(lock, timeout, [&] { return watch_->exit.has_value(); });
}

bool CoreProcess::signal(int signalNumber) const noexcept {
    std::lock_guard lock(watch_->mutex);
    // The check and the send share the lock under which the watcher reaps, so the child cannot be
    // reaped between them.
    if (!watch_->launched || watch_->exit) {
        return false;
    }
    return sendPidfdSignal(watch_->pidfd.get(), signalNumber) == 0;
}

} // namespace quenvar

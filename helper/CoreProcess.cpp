#include "helper/CoreProcess.h"

#include "QuenvarCore/platform/Pidfd.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace quenvar {
namespace {

// Reaps exactly the child behind `pidfd`; WNOHANG when `block` is false. Returns the exit, or empty when the child
// has not ended yet (or cannot be waited for).
std::optional<CoreExit> reap(int pidfd, bool block) noexcept {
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
    return CoreExit{true, info.si_status};
}

bool sigchldIgnored() noexcept {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) {
        return false;
    }
    return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

class SpawnSettings {
public:
    SpawnSettings() {
        ::posix_spawnattr_init(&attributes_);
        ::posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawnattr_t attributes_;
    posix_spawn_file_actions_t actions_;
};

} // namespace

CoreLaunchError::CoreLaunchError(const std::filesystem::path& executable, std::string operation, int errorNumber)
    : Error("The core " + executable.filename().string() + " could not be launched (" + operation +
            "): " + std::strerror(errorNumber))
    , operation_(std::move(operation))
    , errorNumber_(errorNumber) {}

struct CoreProcess::Watch {
    mutable std::mutex mutex;
    mutable std::condition_variable ended;
    UniqueFd pidfd;
    UniqueFd wakeFd;
    pid_t pid = 0;
    bool launched = false;
    std::optional<CoreExit> exit;
};

CoreProcess::CoreProcess(CoreCommand command)
    : command_(std::move(command))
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
    [[maybe_unused]] ssize_t written = ::write(watch_->wakeFd.get(), &one, sizeof one);
    watcher_.join();
    std::lock_guard lock(watch_->mutex);
    if (!watch_->exit) {
        sendPidfdSignal(watch_->pidfd.get(), SIGKILL);
        watch_->exit = reap(watch_->pidfd.get(), true);
    }
}

void CoreProcess::setTerminationHandler(TerminationHandler handler) {
    handler_ = std::move(handler);
}

void CoreProcess::launch(int output) {
    if (launched()) {
        throw CoreLaunchError(command_.executable, "launch", EALREADY);
    }
    if (sigchldIgnored()) {
        throw CoreLaunchError(command_.executable, "sigaction", ECHILD);
    }
    // The descriptor must not sit where the child's standard streams are set up, or setting up 0 would close it.
    UniqueFd raisedOutput;
    if (output >= 0 && output <= STDERR_FILENO) {
        raisedOutput.reset(::fcntl(output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!raisedOutput) {
            throw CoreLaunchError(command_.executable, "fcntl", errno);
        }
        output = raisedOutput.get();
    }
    UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC));
    if (!wakeFd) {
        throw CoreLaunchError(command_.executable, "eventfd", errno);
    }

    SpawnSettings settings;
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    int error = ::posix_spawnattr_setflags(&settings.attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0) {
        error = ::posix_spawnattr_setsigmask(&settings.attributes_, &emptyMask);
    }
    if (error == 0) {
        error = ::posix_spawnattr_setsigdefault(&settings.attributes_, &defaults);
    }
    if (error == 0 && command_.workingDirectory) {
        error = ::posix_spawn_file_actions_addchdir_np(&settings.actions_, command_.workingDirectory->c_str());
    }
    if (error == 0) {
        error = ::posix_spawn_file_actions_addopen(&settings.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (error == 0) {
        error = ::posix_spawn_file_actions_adddup2(&settings.actions_, output, STDOUT_FILENO);
    }
    if (error == 0) {
        error = ::posix_spawn_file_actions_adddup2(&settings.actions_, output, STDERR_FILENO);
    }
    if (error == 0) {
        error = ::posix_spawn_file_actions_addclosefrom_np(&settings.actions_, STDERR_FILENO + 1);
    }
    if (error != 0) {
        throw CoreLaunchError(command_.executable, "posix_spawn setup", error);
    }

    std::vector<std::string> argumentTexts;
    argumentTexts.reserve(command_.arguments.size() + 1);
    argumentTexts.push_back(command_.executable.string());
    argumentTexts.insert(argumentTexts.end(), command_.arguments.begin(), command_.arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts = command_.environment;
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    error = ::posix_spawn(&pid, command_.executable.c_str(), &settings.actions_, &settings.attributes_, argv.data(),
                          envp.data());
    if (error != 0) {
        throw CoreLaunchError(command_.executable, "posix_spawn", error);
    }
    // The child is ours and unreaped (SIGCHLD is not ignored and nothing here waits for any child), so its pid
    // cannot be reused before the pidfd exists.
    UniqueFd pidfd(openPidfd(pid));
    if (!pidfd) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw CoreLaunchError(command_.executable, "pidfd_open", openError);
    }

    {
        std::lock_guard lock(watch_->mutex);
        watch_->pidfd = std::move(pidfd);
        watch_->wakeFd = std::move(wakeFd);
        watch_->pid = pid;
        watch_->launched = true;
    }
    watcher_ = std::thread([watch = watch_, handler = handler_] {
        pollfd fds[2] = {{watch->pidfd.get(), POLLIN, 0}, {watch->wakeFd.get(), POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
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
                watch->exit = CoreExit{true, 0};
            }
        }
        watch->ended.notify_all();
        if (handler) {
            handler();
        }
    });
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
    return watch_->ended.wait_for(lock, timeout, [&] { return watch_->exit.has_value(); });
}

bool CoreProcess::signal(int signalNumber) const noexcept {
    std::lock_guard lock(watch_->mutex);
    if (!watch_->launched || watch_->exit) {
        return false;
    }
    return sendPidfdSignal(watch_->pidfd.get(), signalNumber) == 0;
}

} // namespace quenvar

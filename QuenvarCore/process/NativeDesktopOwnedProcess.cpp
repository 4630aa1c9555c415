/*
 * Spawns at most one child, holds it by process id and pidfd, and ends it by signal, wait and
 * reap. The questions put to the system go through the four functions in kernel_, whose platform
 * versions use waitid and pidfd signals. Three flags decide later answers: reaped_ and
 * failedSpawn_ mean nothing is left to stop, while witnessLost_ means the end can no longer be
 * confirmed. spawn and terminate lock for themselves; observe and sendSignal do not, so their
 * callers hold lock().
 */
#include "QuenvarCore/process/NativeDesktopOwnedProcess.h"

#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/platform/linux/ChildSpawn.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quenvar {
namespace {

using Observation = NativeDesktopOwnedProcess::Observation;
using Handle = NativeDesktopOwnedProcess::Handle;
using Clock = std::chrono::steady_clock;

constexpr auto pollStep = std::chrono::milliseconds(5);

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable);
}

bool fitsChildText(const std::string& text) noexcept {
    // An embedded null character would silently cut the text short, because exec takes C strings.
    return text.find('\0') == std::string::npos && text.size() <= NativeDesktopOwnedProcess::maximumArgumentBytes;
}

// waitid on this one child through its pidfd; never P_ALL, which could take another owner's child.
bool waitOnChild(const Handle& handle, int options, siginfo_t& info) noexcept {
    // Cleared on each call because callers read si_pid 0 as a child that has not ended yet.
    info = siginfo_t{};
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(handle.pidfd), &info, options);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

Observation platformObserve(const Handle& handle) {
    siginfo_t info;
    // WNOWAIT leaves the zombie in place, so looking does not use up the exit that platformReap
    // must collect later.
    if (!childExitsStayObservable() || !waitOnChild(handle, WEXITED | WNOHANG | WNOWAIT, info)) {
        return Observation::lost;
    }
    if (info.si_pid == 0) {
        return Observation::running;
    }
    return info.si_pid == handle.pid ? Observation::exited : Observation::lost;
}

bool platformSignal(const Handle& handle, int signal) {
    return childExitsStayObservable() && sendPidfdSignal(handle.pidfd, signal) == 0;
}

bool platformReap(const Handle& handle) {
    siginfo_t info;
    return childExitsStayObservable() && waitOnChild(handle, WEXITED | WNOHANG, info) && info.si_pid == handle.pid;
}

std::optional<int> platformExitedStatus(const Handle& handle) {
    siginfo_t info;
    if (!childExitsStayObservable() || !waitOnChild(handle, WEXITED | WNOHANG | WNOWAIT, info) ||
        info.si_pid != handle.pid) {
        return std::nullopt;
    }
    // Exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137, the same value as a child
    // that exits with 137.
    switch (info.si_code) {
    case CLD_EXITED:
        return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED:
        return 128 + info.si_status;
    default:
        return std::nullopt;
    }
}

} // namespace

NativeDesktopOwnedProcess::Kernel NativeDesktopOwnedProcess::Kernel::platform() {
    return Kernel{platformObserve, platformSignal, platformReap, platformExitedStatus};
}

NativeDesktopOwnedProcess::NativeDesktopOwnedProcess(Kernel kernel)
    : kernel_(std::move(kernel)) {}

NativeDesktopOwnedProcess::~NativeDesktopOwnedProcess() {
    // Just the descriptor goes; a child that still runs is neither signalled nor reaped.
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

void NativeDesktopOwnedProcess::spawn(const std::string& executable, const std::vector<std::string>& arguments,
                                      int standardInput, int standardOutput, std::optional<int> standardError,
                                      const std::map<std::string, std::string>& environment) {
    std::lock_guard guard(lock_);
    // One object serves one child. A call refused by the checks below leaves these fields unset,
    // so it may be repeated with better arguments, while a failed spawnChild is final.
    if (pid_ != 0 || failedSpawn_ || reaped_) {
        refuse();
    }
    if (!childExitsStayObservable()) {
        refuse();
    }
    if (executable.empty() || executable.front() != '/' || executable.find('\0') != std::string::npos) {
        refuse();
    }
    if (arguments.size() > maximumArguments || !std::all_of(arguments.begin(), arguments.end(), fitsChildText)) {
        refuse();
    }
    for (const auto& [name, value] : environment) {
        // Lets through a single variable name, and only with an absolute path as its value;
        // anything else refuses the whole spawn instead of being dropped.
        if (name != allowedEnvironmentName || value.empty() || value.front() != '/' || !fitsChildText(value)) {
            refuse();
        }
    }

    ChildSpawnRequest request;
    try {
        request.executable = executable;
        request.arguments = arguments;
        request.environment.emplace_back(fixedPath);
        for (const auto& [name, value] : environment) { // std::map: ordered by name
            request.environment.push_back(name + "=" + value);
        }
    } catch (const std::bad_alloc&) {
        refuse();
    }
    request.standardDescriptors = {standardInput, standardOutput, standardError.value_or(-1)};
    try {
        SpawnedChild child = spawnChild(request);
        pid_ = child.pid;
        // From here this object owns the descriptor, until reapExited or the destructor closes it.
        pidfd_ = child.pidfd.release();
    } catch (const ChildSpawnError&) {
        failedSpawn_ = true;
        refuse();
    }
}

Observation NativeDesktopOwnedProcess::observe() {
    if (witnessLost_) {
        return Observation::lost;
    }
    if (reaped_ || failedSpawn_) {
        return Observation::reaped;
    }
    if (pid_ <= 0) {
        return Observation::lost;
    }
    const Observation observation = kernel_.observe(handle());
    // Reaping here goes through reapExited, which sets reaped_. If the kernel reports it without
    // that flag, the exit went elsewhere and its status is beyond reach.
    if (observation == Observation::reaped || observation == Observation::lost) {
        witnessLost_ = true;
        return Observation::lost;
    }
    return observation;
}

// True means that the signal was sent or that none was needed, so it does not prove the child was
// still running.
bool NativeDesktopOwnedProcess::sendSignal(int signal) {
    if (witnessLost_) {
        return false;
    }
    if (reaped_ || failedSpawn_) {
        return true;
    }
    if (pid_ <= 0) {
        return false;
    }
    switch (kernel_.observe(handle())) {
    case Observation::running:
        return kernel_.signal(handle(), signal);
    case Observation::exited:
        return true; // a zombie needs no signal
    case Observation::reaped:
    case Observation::lost:
        break;
    }
    witnessLost_ = true;
    return false;
}

bool NativeDesktopOwnedProcess::waitForExit(int milliseconds, bool& vanished) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // Looks before testing the deadline, so a wait of 0 ms still notices a child that has
        // already ended. A wait of 12 ms sleeps about 5, 5 and 2 ms, with a last look after that.
        switch (kernel_.observe(handle())) {
        case Observation::exited:
            return true;
        case Observation::reaped:
        case Observation::lost:
            witnessLost_ = true;
            vanished = true;
            return false;
        case Observation::running:
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, pollStep));
    }
}

bool NativeDesktopOwnedProcess::reapExited() {
    if (kernel_.observe(handle()) == Observation::exited) {
        // The status has to be read before the reap, which removes the zombie that holds it.
        const std::optional<int> status = kernel_.exitedStatus ? kernel_.exitedStatus(handle()) : std::nullopt;
        if (kernel_.reap(handle())) {
            joinedStatus_ = status;
            reaped_ = true;
            ::close(pidfd_);
            pidfd_ = -1;
            return true;
        }
    }
    // Reached when the child is not seen as exited or the reap fails; either way its end can no
    // longer be vouched for.
    witnessLost_ = true;
    return false;
}

bool NativeDesktopOwnedProcess::terminate(int graceMilliseconds, int killMilliseconds) {
    if (graceMilliseconds < 0 || graceMilliseconds > maximumGraceMilliseconds || killMilliseconds < 1 ||
        killMilliseconds > maximumKillMilliseconds) {
        return false;
    }
    std::lock_guard guard(lock_);
    if (reaped_ || failedSpawn_) {
        return true;
    }
    // For a child that has already exited this sends nothing and answers true, and the first look
    // in waitForExit then leads straight to the reap, even with no grace.
    if (!sendSignal(SIGTERM)) {
        return false;
    }
    bool vanished = false;
    if (waitForExit(graceMilliseconds, vanished)) {
        return reapExited();
    }
    // A child that vanished during the grace leaves witnessLost set, so the kill below is refused.
    if (!sendSignal(SIGKILL)) {
        return false;
    }
    if (waitForExit(killMilliseconds, vanished)) {
        return reapExited();
    }
    // The child outlived the kill wait or its witness was lost. In the first case no flag is set,
    // so a later call can try again.
    return false;
}

} // namespace quenvar

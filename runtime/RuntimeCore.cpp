/*
 * Starts a child as the leader of its own process group and follows it by pidfd until it is
 * reaped. Every wait is a poll of that pidfd in short slices, and each path that sees the exit
 * goes through one last step that kills the group again and reaps the leader. reaped_ is the
 * shared state: once it is set, no signal is sent and no wait is made.
 */
#include "runtime/RuntimeCore.h"

#include "QuenvarCore/platform/linux/ChildSpawn.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <poll.h>
#include <sys/wait.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A stop request is noticed within one slice.
constexpr auto pollSlice = 10ms;
constexpr auto destructorKillWait = 1000ms;

} // namespace

RuntimeCore::RuntimeCore(const Command& command) {
    ChildSpawnRequest request;
    request.executable = command.executable;
    request.arguments = command.arguments;
    request.environment = command.environment;
    request.standardDescriptors = {-1, -1, -1};
    request.parentDeathSignal = true;
    request.parentDeathSignalNumber = SIGKILL;
    request.ownProcessGroup = true;
    try {
        SpawnedChild child = spawnChild(request);
        pid_ = child.pid;
        pidfd_ = std::move(child.pidfd);
    } catch (const ChildSpawnError&) {
        std::throw_with_nested(NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable));
    }
}

RuntimeCore::~RuntimeCore() {
    if (reaped_) {
        return;
    }
    killGroup(SIGKILL);
    // Reaping blocks without a limit, so it is tried only after the exit has been seen.
    if (exitsWithin(destructorKillWait, {})) {
        killGroupAndReap();
    }
}

bool RuntimeCore::running() {
    if (reaped_) {
        return false;
    }
    if (exitsWithin(0ms, {})) {
        killGroupAndReap();
        return false;
    }
    return true;
}

bool RuntimeCore::stop(std::chrono::milliseconds grace, std::chrono::milliseconds killWait, std::stop_token stop) {
    if (!running()) {
        return true;
    }
    killGroup(SIGTERM);
    if (!exitsWithin(grace, stop)) {
        killGroup(SIGKILL);
        // The empty token keeps a stop request from cutting this wait short, which would report a
        // killed core as one that outlived it.
        if (!exitsWithin(killWait, {})) {
            return false;
        }
    }
    killGroupAndReap();
    return true;
}

bool RuntimeCore::exitsWithin(std::chrono::milliseconds wait, const std::stop_token& stop) {
    const auto deadline = Steady::now() + wait;
    for (;;) {
        pollfd entry{pidfd_.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        // With 25 ms left the slices are about 10, 10 and then at most 5. A deadline already
        // passed gives 0, since a negative timeout would make poll wait forever.
        const int slice = static_cast<int>(std::clamp(left, 0ms, std::chrono::milliseconds(pollSlice)).count());
        const int ready = ::poll(&entry, 1, slice);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (Steady::now() >= deadline || stop.stop_requested()) {
            return false;
        }
    }
}

void RuntimeCore::killGroup(int signal) noexcept {
    // With a pid of 0 the call would signal the runtime's own group.
    if (!reaped_ && pid_ > 0) {
        ::kill(-pid_, signal);
    }
}

void RuntimeCore::killGroupAndReap() noexcept {
    killGroup(SIGKILL);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    reaped_ = true;
}

} // namespace quenvar

/*
 * Adapts one owned process to the ChildProcess interface: launch spawns it from the stored
 * description, and the other calls observe or signal it. state does more than look, since it also
 * reaps a child it finds ended, and that reaping is what gives exitStatus a value to return.
 */
#include "QuenvarCore/process/ChildProcess.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <csignal>
#include <fcntl.h>
#include <mutex>

namespace quenvar {

SpawnedChildProcess::SpawnedChildProcess(Description description)
    : description_(std::move(description)) {}

void SpawnedChildProcess::launch() {
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    // A null device that cannot be opened matters only when it has to stand in for input or
    // output; with both given, the launch goes on without it.
    if (!null && (!description_.standardInput || !description_.standardOutput)) {
        throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable);
    }
    process_.spawn(description_.executable, description_.arguments, description_.standardInput.value_or(null.get()),
                   description_.standardOutput.value_or(null.get()), description_.standardError,
                   description_.environment);
}

ChildState SpawnedChildProcess::state() {
    using Observation = NativeDesktopOwnedProcess::Observation;
    Observation observation;
    pid_t pid;
    {
        // The lock covers just the look and the process id, because terminate below does its own
        // locking.
        std::lock_guard guard(process_.lock());
        observation = process_.observe();
        pid = process_.pid();
    }
    switch (observation) {
    case Observation::running:
        return ChildState::running;
    case Observation::exited:
        // The zombie is reaped at once; no signal goes to an ended child.
        process_.terminate(0, 1);
        return ChildState::ended;
    case Observation::reaped:
        return ChildState::ended;
    case Observation::lost:
        break;
    }
    // Without a process id nothing was ever started (the spawn was refused before it).
    return pid == 0 ? ChildState::ended : ChildState::unknown;
}

pid_t SpawnedChildProcess::processIdentifier() {
    std::lock_guard guard(process_.lock());
    return process_.pid();
}

void SpawnedChildProcess::requestTermination() {
    std::lock_guard guard(process_.lock());
    process_.sendSignal(SIGTERM);
}

bool SpawnedChildProcess::kill() {
    std::lock_guard guard(process_.lock());
    // Also true when the child has already exited, since it then needs no signal.
    return process_.sendSignal(SIGKILL);
}

std::optional<int> SpawnedChildProcess::exitStatus() {
    std::lock_guard guard(process_.lock());
    return process_.reaped() ? process_.joinedStatus() : std::nullopt;
}

} // namespace quenvar

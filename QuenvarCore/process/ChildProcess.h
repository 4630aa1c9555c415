#pragma once

#include "QuenvarCore/process/NativeDesktopOwnedProcess.h"

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// What is known of a child. `unknown`: its end can no longer be confirmed (its witness was lost, for instance while
// SIGCHLD was ignored), so it may still run; nothing that needs it gone may go ahead.
enum class ChildState {
    running,
    ended, // it ended and was reaped, or it never started
    unknown,
};

// A launchable child as the probe owner and the child retirement see it: launch with an error report, its state,
// its process id, a termination request (SIGTERM) and a kill (SIGKILL). Implementations deliver both signals through
// a pidfd, so a reused process id is never signalled.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    // Throws when the child cannot be started.
    virtual void launch() = 0;
    // An ended child is reaped by the time this answers.
    virtual ChildState state() = 0;
    // True only while the child is known to run; false says nothing of whether it ended.
    bool isRunning() { return state() == ChildState::running; }
    // 0 before a launch.
    virtual pid_t processIdentifier() = 0;
    virtual void requestTermination() = 0;
    virtual bool kill() = 0;
};

// A ChildProcess spawned through NativeDesktopOwnedProcess, so it gets the same clean start: no other descriptor,
// SIGTERM, SIGPIPE and SIGCHLD at their defaults, an empty mask and PATH plus at most XRAY_LOCATION_ASSET. Missing
// standard descriptors are "/dev/null"; given ones stay the caller's and are not closed here.
class SpawnedChildProcess final : public ChildProcess {
public:
    struct Description {
        std::string executable;
        std::vector<std::string> arguments{};
        std::map<std::string, std::string> environment{};
        std::optional<int> standardInput{};
        std::optional<int> standardOutput{};
        std::optional<int> standardError{};
    };

    explicit SpawnedChildProcess(Description description);

    // Throws NativeDesktopRuntimeFailure unavailable for every refusal of the spawn.
    void launch() override;
    ChildState state() override;
    pid_t processIdentifier() override;
    void requestTermination() override;
    bool kill() override;

    // The exit code, or 128 + the signal, once the child has been reaped.
    std::optional<int> exitStatus();

private:
    Description description_;
    NativeDesktopOwnedProcess process_;
};

} // namespace quenvar

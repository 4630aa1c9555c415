#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// One core of the runtime, from spawn to reaping. It starts through spawnChild: a process group of its own,
// SIGKILL as its parent-death signal (an orphaned core would hold 10890, 10891 and its tunnel, and every later
// configure would fail), /dev/null on 0 to 2 (0 and 1 of the runtime are the protocol's pipes), nothing else open,
// every signal at its default and an empty mask. Spawn it only from a thread that lives as long as the runtime: the
// parent-death signal follows that thread. Signals go to the whole group, and only while the leader is not yet
// reaped, so its number cannot have been handed on; the group is killed once more right before the leader is
// reaped, so that nothing the core started outlives it.
class RuntimeCore {
public:
    struct Command {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        std::vector<std::string> environment; // "NAME=value", the core's whole environment
    };

    // Throws NativeDesktopRuntimeFailure unavailable (the spawn's error nested) when it cannot be started.
    explicit RuntimeCore(const Command& command);
    // Kills the group and reaps the core, waiting up to 1 s for it.
    ~RuntimeCore();
    RuntimeCore(const RuntimeCore&) = delete;
    RuntimeCore& operator=(const RuntimeCore&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // False once it exited; an exited core is reaped here.
    bool running();
    // SIGTERM to the group, up to `grace` for the exit (a stop request cuts the grace short), SIGKILL to the group,
    // up to `killWait`. True once the core is reaped; false when it outlived even the kill wait.
    bool stop(std::chrono::milliseconds grace, std::chrono::milliseconds killWait, std::stop_token stop = {});

private:
    // Whether it exited within `wait` (or a stop request).
    bool exitsWithin(std::chrono::milliseconds wait, const std::stop_token& stop);
    void killGroup(int signal) noexcept;
    void killGroupAndReap() noexcept;

    pid_t pid_ = 0;
    UniqueFd pidfd_;
    bool reaped_ = false;
};

} // namespace quenvar

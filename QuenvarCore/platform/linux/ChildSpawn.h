#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <array>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// How one child is started. Everything it gets is named here; nothing else of the spawning process reaches it.
struct ChildSpawnRequest {
    struct Account {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    std::filesystem::path executable;     // absolute, run as it is (no PATH search)
    std::vector<std::string> arguments;   // after argv[0], which is the executable's path
    std::vector<std::string> environment; // "NAME=value" entries, the child's whole environment
    // The child's standard input, output and error; -1: "/dev/null". They stay the caller's.
    std::array<int, 3> standardDescriptors{-1, -1, -1};
    std::optional<std::filesystem::path> workingDirectory; // none: the spawner's own
    std::optional<Account> account;                        // setgroups({gid}), setgid and setuid before exec
    // SIGTERM to the child when the spawning thread ends (the kernel ties the signal to the thread, not the
    // process), so spawn such children from a thread that lives as long as the program.
    bool parentDeathSignal = false;
    // The signal sent then: SIGTERM lets a core remove its tunnel and routes itself; SIGKILL for a child that must
    // not run on at all once its owner is gone.
    int parentDeathSignalNumber = SIGTERM;
    // The child leads a process group of its own, so that its owner can signal it together with what it started.
    bool ownProcessGroup = false;
};

// A started child: its id and a pidfd from the clone itself, so it names this very process from the first moment.
struct SpawnedChild {
    pid_t pid = 0;
    UniqueFd pidfd;
};

// A child could not be started: the step that failed and its errno.
class ChildSpawnError : public Error {
public:
    ChildSpawnError(std::string step, int errorNumber);

    const std::string& step() const noexcept { return step_; }
    int errorNumber() const noexcept { return errorNumber_; }

private:
    std::string step_;
    int errorNumber_;
};

// The one way a program here starts a child. The child begins with every signal at its default action (the C
// library's internal ones included) and an empty signal mask, the three standard descriptors and no other, and the
// parent-death signal when asked for; the spawner is suspended until the child has run exec, so a failed exec is
// reported here ("execve" and its errno) and the child that failed is reaped. It is refused ("sigaction", ECHILD)
// unless SIGCHLD has its default action without SA_NOCLDWAIT, the one rule under which a child stays a zombie until
// its owner reaps it. A text with a NUL in it is refused ("execve", EINVAL) rather than cut short. The caller reaps
// the returned child (waitid on the pidfd); nothing else here waits for it.
SpawnedChild spawnChild(const ChildSpawnRequest& request);

// True when SIGCHLD has its default action without SA_NOCLDWAIT, so that exited children stay zombies until reaped.
// Only reads the disposition.
bool childExitsStayObservable() noexcept;

} // namespace quenvar

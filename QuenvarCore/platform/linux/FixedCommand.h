#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// One system program run by the helper with everything fixed by the caller: the executable, its arguments, its whole
// environment and, optionally, the account it runs as. Nothing is inherited but the three standard descriptors the
// runner makes, so outside text can only ever be an argument, never a change of what runs.
struct FixedCommand {
    struct Account {
        uid_t uid = 0;
        gid_t gid = 0;
    };

    std::filesystem::path executable;
    std::vector<std::string> arguments;   // without argv[0], which is the executable's path
    std::vector<std::string> environment; // "NAME=value" entries, the child's entire environment
    std::optional<Account> account;       // setgid, setgroups({gid}) and setuid before exec
    std::string standardInput;            // written to the child's standard input, which is then closed
    std::size_t outputLimit = 64 * 1024;  // standard output beyond this is read and dropped
    std::chrono::milliseconds timeout{5000};
};

struct FixedCommandResult {
    bool started = false;  // false when the child could not be made or exec failed
    bool timedOut = false; // killed at the time-out
    int exitStatus = -1;   // the exit status of a child that exited; -1 otherwise
    std::string output;    // standard output, up to the limit; standard error is discarded
    int errorNumber = 0;   // errno of a failed start

    bool succeeded() const noexcept { return started && !timedOut && exitStatus == 0; }
};

// Runs the command and waits for it; the child never outlives the call. Never throws for a failing child.
FixedCommandResult runFixedCommand(const FixedCommand& command);

} // namespace quenvar

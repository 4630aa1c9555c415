#pragma once

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/process/NativeDesktopOwnedProcess.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenvar {

// Runs one system program (curl, route look-ups) as an owned child with three pipes: feeds it a small standard
// input, collects standard output and standard error up to fixed caps, and ends with a Result. No thread of its own:
// bytes move only while a caller is inside one of the operations, and waiting is polling. Every failure thrown is
// NativeDesktopRuntimeFailure unavailable.
//
// A started command stays in a process-wide registry (at most 32) until it is joined; a command whose end could not
// be confirmed blocks every new start until a later termination succeeds. Dropping the last reference to a command
// closes nothing and signals nobody.
//
// Lock order: registry, then a command, then its owned process. SIGPIPE must be ignored in the process: a child that
// exits before reading its input makes the write fail with EPIPE instead of raising it.
class NativeDesktopCommand {
public:
    struct Result {
        std::int32_t status = -1; // the reaped child's exit status; -1 when not reaped or none was recorded
        std::string output;
        std::string errors;
        bool joined = false; // the child is gone and every descriptor closed
        bool failed = true;  // anything but a clean, confirmed end
    };

    static constexpr std::size_t maximumInputBytes = 16384;
    static constexpr long long maximumOutputLimit = 1048576;
    static constexpr long long maximumErrorLimit = 65536;
    static constexpr long long maximumCurlLimit = 10000000;
    static constexpr std::size_t maximumRegistered = 32;
    static constexpr const char* curlExecutable = "/usr/bin/curl";

    // Starts `executable` with the arguments and the environment (checked by the owned process) and registers the
    // command. Refused when the input exceeds 16,384 bytes, outputLimit is outside 0..1 MiB or errorLimit outside
    // 0..64 KiB, 32 commands are registered, or a registered command is closing but not joined.
    static std::shared_ptr<NativeDesktopCommand> start(const std::string& executable,
                                                       std::vector<std::string> arguments, std::string input,
                                                       std::map<std::string, std::string> environment,
                                                       long long outputLimit, long long errorLimit);
    // "/usr/bin/curl" "--disable" "--config" "-" with `config` on standard input, an empty environment, an output cap
    // of limit + 33,024 and an error cap of 8,192. `limit` is 1..10,000,000.
    static std::shared_ptr<NativeDesktopCommand> curl(std::string config, long long limit);
    // Starts with an empty environment (caps 65,536 and 32,768) and joins.
    static Result run(const std::string& executable, std::vector<std::string> arguments, std::string input,
                      const std::function<bool()>& isCancelled, double timeoutSeconds);

    // Waits for the child with 5 ms polls, servicing the pipes; never throws. A timeout that is not finite, negative
    // or above 120 s, a deadline reached or `isCancelled` answering true ends the child: status -1, failed.
    Result join(const std::function<bool()>& isCancelled, double timeoutSeconds);
    // One non-blocking step: none while the child runs, the result once it has ended (again on every later call).
    std::optional<Result> poll();
    // Ends the child (SIGTERM, grace, SIGKILL, kill wait, reap) and joins: true when the end is confirmed.
    bool terminate(int graceMilliseconds, int killMilliseconds);
    bool isRunning();
    // Runs `action` at once (outside the lock) when joined, else right after the join.
    void whenJoined(std::function<void()> action);

    // Terminates with (100, 750) every registered command that is closing but not joined; true when none remains.
    static bool retireLingering();
    static bool hasLingering();

    // One pipe with FD_CLOEXEC on both ends: {read end, write end}.
    static std::pair<UniqueFd, UniqueFd> makePipe();

    const std::string& id() const noexcept { return id_; }

    NativeDesktopCommand(const NativeDesktopCommand&) = delete;
    NativeDesktopCommand& operator=(const NativeDesktopCommand&) = delete;
    ~NativeDesktopCommand();

private:
    NativeDesktopCommand(std::string input, std::size_t outputLimit, std::size_t errorLimit);

    static std::shared_ptr<NativeDesktopCommand> launchRegistered(const std::string& executable,
                                                                  std::vector<std::string> arguments, std::string input,
                                                                  std::map<std::string, std::string> environment,
                                                                  std::size_t outputLimit, std::size_t errorLimit);
    void launch(const std::string& executable, const std::vector<std::string>& arguments,
                const std::map<std::string, std::string>& environment);
    // Caller holds lock_.
    void pump();
    void drain(int& fd, std::string& buffer, std::size_t limit);
    void closeDescriptors() noexcept;
    bool childEnded();
    Result resultLocked();
    Result endAndBuild();
    Result abandon();

    const std::string id_;
    std::mutex lock_;
    NativeDesktopOwnedProcess process_;
    int inputFD_ = -1;
    int outputFD_ = -1;
    int errorFD_ = -1;
    std::string input_;
    std::size_t inputOffset_ = 0;
    std::string output_;
    std::string errors_;
    const std::size_t outputLimit_;
    const std::size_t errorLimit_;
    bool closing_ = false;
    bool joined_ = false;
    bool failed_ = false;
    std::vector<std::function<void()>> afterJoin_;
};

} // namespace quenvar

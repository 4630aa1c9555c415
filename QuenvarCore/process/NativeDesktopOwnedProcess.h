#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// Owns exactly one child process from spawn to reaping. The child is started with spawnChild and afterwards
// observed, signalled and reaped through a pidfd, by polling: no SIGCHLD handler is installed and no other child is
// ever waited for. The pidfd keeps every signal on this very process, even after its id has been reused.
//
// An exited child stays a zombie only while SIGCHLD keeps its default action without SA_NOCLDWAIT, so every kernel
// operation reads that disposition first (never changing it) and any doubt makes the child count as lost. The object
// does not end its child when it goes away: the owner terminates it first.
class NativeDesktopOwnedProcess {
public:
    enum class Observation {
        running,
        exited, // ended and still a zombie
        reaped,
        lost,
    };

    // What the kernel operations act on: the child's id and its pidfd.
    struct Handle {
        pid_t pid = 0;
        int pidfd = -1;
    };

    // The four process-control operations; tests replace them.
    struct Kernel {
        // waitid(P_PIDFD) with WEXITED | WNOHANG | WNOWAIT: never reaps.
        std::function<Observation(const Handle&)> observe;
        // pidfd_send_signal; true when it returns 0.
        std::function<bool(const Handle&, int signal)> signal;
        // waitid(P_PIDFD) with WEXITED | WNOHANG; true only when that child was reaped.
        std::function<bool(const Handle&)> reap;
        // Optional. The exit code, or 128 + the signal of a killed child, read without reaping; none otherwise.
        std::function<std::optional<int>(const Handle&)> exitedStatus;

        static Kernel platform();
    };

    // The one environment name a child may be given beside the fixed PATH.
    static constexpr const char* allowedEnvironmentName = "XRAY_LOCATION_ASSET";
    static constexpr const char* fixedPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    static constexpr std::size_t maximumArguments = 128;
    static constexpr std::size_t maximumArgumentBytes = 4096;
    static constexpr int maximumGraceMilliseconds = 3000;
    static constexpr int maximumKillMilliseconds = 2000;

    explicit NativeDesktopOwnedProcess(Kernel kernel = Kernel::platform());
    ~NativeDesktopOwnedProcess();
    NativeDesktopOwnedProcess(const NativeDesktopOwnedProcess&) = delete;
    NativeDesktopOwnedProcess& operator=(const NativeDesktopOwnedProcess&) = delete;

    // Guards every field. spawn and terminate take it themselves; callers hold it around observe, sendSignal and
    // the field reads.
    std::mutex& lock() noexcept { return lock_; }

    // Starts the child: the absolute executable with the arguments, the three descriptors as 0, 1 and 2 (standard
    // error "/dev/null" when none is given), no other descriptor, every signal at its default, an empty signal mask
    // and the environment PATH plus at most XRAY_LOCATION_ASSET. Every refusal throws NativeDesktopRuntimeFailure
    // unavailable; only a failed spawnChild call (its clone or the child's exec) marks the object (failedSpawn).
    void spawn(const std::string& executable, const std::vector<std::string>& arguments, int standardInput,
               int standardOutput, std::optional<int> standardError,
               const std::map<std::string, std::string>& environment);

    // Caller holds lock(). Once lost, always lost.
    Observation observe();
    // Caller holds lock(). True when the signal was delivered, or nothing is left to signal.
    bool sendSignal(int signal);
    // SIGTERM, up to `graceMilliseconds` for the exit, SIGKILL, up to `killMilliseconds`, then reap. True when the
    // child is known gone and reaped, or the spawn call itself failed. Refuses (false, nothing done) unless grace is
    // 0..3000 and the kill wait 1..2000.
    bool terminate(int graceMilliseconds, int killMilliseconds);

    // Field reads; caller holds lock().
    pid_t pid() const noexcept { return pid_; }
    bool failedSpawn() const noexcept { return failedSpawn_; }
    bool reaped() const noexcept { return reaped_; }
    bool witnessLost() const noexcept { return witnessLost_; }
    std::optional<int> joinedStatus() const noexcept { return joinedStatus_; }

private:
    Handle handle() const noexcept { return Handle{pid_, pidfd_}; }
    // Steps 4 and 6 of a termination: true when the child exited within the wait; sets witnessLost when it vanished.
    bool waitForExit(int milliseconds, bool& vanished);
    bool reapExited();

    std::mutex lock_;
    pid_t pid_ = 0;
    bool failedSpawn_ = false;
    bool reaped_ = false;
    bool witnessLost_ = false;
    std::optional<int> joinedStatus_;
    Kernel kernel_;
    int pidfd_ = -1;
};

} // namespace quenvar

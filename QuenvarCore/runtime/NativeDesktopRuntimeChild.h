#pragma once

#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/process/ChildProcess.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// One running protected runtime: the child, the pipe to its standard input and the one from its standard output,
// its owner UUID and its request counter. One exchange at a time, within a deadline; another thread may cancel or
// retire the child while an exchange waits, which then fails with cancelled within one 20 ms poll slice. A child
// that failed once after an exchange began is poisoned (closing) and is never used again.
//
// created (pipes ready) → launched (registered, running) → closing → joined (retired, unregistered). Nothing leaves
// closing or joined; a new runtime starts again at sequence 1 with a new owner.
//
// Lock order: transaction or retirement first, then state; the process's own lock is taken inside state only to
// observe it when an exchange begins. The registry's lock comes before both and is never held during an exchange.
// SIGPIPE must be ignored in the process (Linux has no per-pipe switch): a runtime that closed its input then makes
// the write fail with EPIPE, which is unavailable.
class NativeDesktopRuntimeChild {
public:
    // The process-wide holder of at most one runtime child, so that no two runtimes run at once and any command
    // can cancel or retire the one that runs. A child stays registered until a retirement is confirmed.
    class Registry {
    public:
        Registry() = delete;

        static bool hasRetained();
        // Marks the retained child closing, which ends a waiting exchange with cancelled; nothing without one.
        static void cancelRetained();
        // True when nothing is retained; otherwise the retained child's retirement (250 ms, 750 ms).
        static bool retireRetained();
        // True when nothing is retained, or when the retained child was closing and is now retired; false while a
        // healthy child is retained.
        static bool retireIfClosing();

    private:
        friend class NativeDesktopRuntimeChild;
        struct Shared;
        static Shared& shared();
        static std::shared_ptr<NativeDesktopRuntimeChild> retained();
    };

    static constexpr int registryGraceMilliseconds = 250;
    static constexpr int registryKillMilliseconds = 750;

    // The two pipes and a random owner; the helper's ends non-blocking, all four close-on-exec. Throws
    // NativeDesktopRuntimeFailure unavailable (closing what was made) when they cannot be set up.
    NativeDesktopRuntimeChild(std::string executable, std::vector<std::string> arguments,
                              RandomSource& random = systemRandomSource());
    ~NativeDesktopRuntimeChild();
    NativeDesktopRuntimeChild(const NativeDesktopRuntimeChild&) = delete;
    NativeDesktopRuntimeChild& operator=(const NativeDesktopRuntimeChild&) = delete;

    // Creates, registers and spawns a child: standard input and output the pipes, standard error "/dev/null", the
    // fixed PATH only. busy while the registry retains a child (the new one is dropped unspawned); unavailable when
    // the spawn fails, and the failed child then stays registered, closing, until a retirement clears it.
    static std::shared_ptr<NativeDesktopRuntimeChild> launch(std::string executable, std::vector<std::string> arguments,
                                                             RandomSource& random = systemRandomSource());

    // One request and its response payload, within `deadlineMilliseconds` (1..20000, 1..45000 for start; otherwise
    // format and nothing changes). busy while another exchange runs; unavailable when the child is closing, joined,
    // not running or out of sequence numbers (neither poisons it). Once the request is being built every failure
    // poisons the child and passes through unchanged: format (and the readers' errors) for a bad payload or
    // response, unavailable for pipe errors, end of stream, a gone child or the deadline, cancelled for a child
    // marked closing meanwhile.
    std::string exchange(NativeDesktopRuntimeCommand command, std::string_view payload, int deadlineMilliseconds);

    // Ends the child (SIGTERM, grace, SIGKILL, kill wait, reap), waits up to 0.1 s for a running exchange to unwind,
    // closes the pipes and leaves the registry. True when retired (at once when already retired); false when
    // another retirement runs or the end could not be confirmed, and the child then stays registered and closing.
    bool retire(int graceMilliseconds, int killMilliseconds);

    // Marks the child closing: a waiting exchange fails with cancelled within one poll slice.
    void cancel();

    const std::string& owner() const noexcept { return owner_; }
    bool isClosing();
    bool isJoined();
    // 0 before the spawn.
    pid_t processIdentifier();

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // The request's sequence number.
    std::uint64_t beginExchange();
    void endExchange(bool poison);
    void writeAll(std::string_view bytes, Deadline deadline);
    std::string readExactly(std::size_t count, Deadline deadline);
    void waitReady(int fd, short events, Deadline deadline);
    bool closingNow();
    void markClosing();

    std::mutex state_;
    std::condition_variable stateChanged_;
    std::mutex transaction_;
    std::mutex retirement_;
    std::string executable_;
    std::vector<std::string> arguments_;
    // The helper's ends: the write end of the runtime's input, the read end of its output.
    UniqueFd input_;
    UniqueFd output_;
    // The runtime's ends, closed once it has them.
    UniqueFd childInput_;
    UniqueFd childOutput_;
    // Made once the pipes exist, since it is described with the runtime's ends.
    std::unique_ptr<SpawnedChildProcess> process_;
    std::string owner_;
    std::uint64_t sequence_ = 0;
    std::int64_t inFlight_ = 0;
    bool closing_ = false;
    bool joined_ = false;
};

} // namespace quenvar

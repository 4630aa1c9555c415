#pragma once

#include "QuenvarCore/base/Executor.h"
#include "QuenvarCore/base/ThreadPool.h"
#include "QuenvarCore/base/TimedWait.h"
#include "QuenvarCore/base/Timer.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeChild.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// One protected attempt as the helper sees it: the runtime conversations a protected connect or import needs, in
// the only order they are allowed, within a time limit, for one attempt and one captured physical interface. No
// runtime child is trusted beyond the step it was started for: every control step runs in a fresh child that is
// retired as soon as it has answered, and only the child started by `start` stays for the rest of the attempt. A
// step that fails closes the whole session; a payload that breaks the message rules is refused before anything
// happens and leaves the session as it was.
//
// Phases: bootstrap → (explicitImport) challenge → commit → start, or (paidConnect) bootstrap → start; then
// start → openBootstrap → reading; (paidConnect only) reading → coreClosed → coreRunning → verified. cancel, close,
// the expiry and a failed step lead to closed, which is final.
//
// Every method may run beside a perform: cancel comes from the helper's connection threads and the expiry from a
// pool. `lock_` is held only for short reads and writes, never across a launch, an exchange, a retirement or a
// wait; `operation_` serialises perform and is only ever tried.
class NativeDesktopProtectedSession {
public:
    // The raw value is the case name.
    enum class Intent { explicitImport, paidConnect };
    enum class Phase {
        bootstrap,
        challenge,
        commit,
        start,
        openBootstrap,
        reading,
        coreClosed,
        coreRunning,
        verified,
        closed,
    };

    // Starts a runtime child, or throws.
    using Launch = std::function<std::shared_ptr<NativeDesktopRuntimeChild>()>;

    static constexpr std::chrono::seconds paidConnectLimit{180};
    static constexpr std::chrono::seconds explicitImportLimit{95};

    // A session over `launch` (the helper's: the verified launch with the values its build compiled in), timed on
    // the clock of `scheduler`, the session's uptime clock. It starts no runtime: the first control step does. format
    // unless `attempt` is a canonical upper-case UUID text, the form every request of the session carries as its
    // owner. The expiry runs on `expiry`, never on the helper's operations queue, where the work that waits on this
    // session runs. Both must outlive the session.
    static std::shared_ptr<NativeDesktopProtectedSession>
    create(std::string_view attempt, NativeDesktopPhysicalIdentity physical, Intent intent, Launch launch,
           TimerScheduler& scheduler = TimerScheduler::shared(), Executor& expiry = ThreadPool::shared());

    // Releasing the last reference frees the fields only: it retires nothing and waits for nothing, so the expiry
    // may hold that reference. The owner closes the session first.
    ~NativeDesktopProtectedSession();
    NativeDesktopProtectedSession(const NativeDesktopProtectedSession&) = delete;
    NativeDesktopProtectedSession& operator=(const NativeDesktopProtectedSession&) = delete;

    const std::string& attempt() const noexcept { return attempt_; }
    Intent intent() const noexcept { return intent_; }
    Phase phase();

    // One runtime step as the phase table allows it, and the runtime's reply. busy while another perform runs,
    // cancelled once cancelled, closed or past the time limit unverified, the payload rules' failure for a bad
    // payload: each changes nothing. Out of turn, without the kept child a step needs, capture, or a control word
    // the phase does not expect: format, and the session closes; so does every failure of the launch, the capture,
    // the exchange or a control child's retirement, which passes through unchanged.
    std::string perform(NativeDesktopRuntimeCommand command, std::string_view payload);

    // Marks a running protected connect (paidConnect in coreRunning) verified, which lifts the time limit. format in
    // any other intent or phase, and nothing changes; the usability failure passes through.
    void confirm();

    // Closes the session at once and wakes a blocked exchange; retires and awaits nothing. Never fails.
    void cancel();

    // Closes the session, retires its child and waits up to 1 s of the uptime clock for a running step to unwind.
    // False when a retirement was not confirmed or a step still runs; the owner then keeps what it could not
    // release. Any number of times; calls run one at a time.
    bool close();

private:
    struct Passkey {};

public:
    NativeDesktopProtectedSession(Passkey, std::string attempt, NativeDesktopPhysicalIdentity physical, Intent intent,
                                  Launch launch, TimedWait& uptime);

private:
    using Child = std::shared_ptr<NativeDesktopRuntimeChild>;
    struct Plan;

    // Each caller holds lock_.
    void ensureUsableLocked() const;
    Child markClosedLocked() noexcept;

    void ensureUsable();
    Plan plan(NativeDesktopRuntimeCommand command, std::string_view payload, Phase current) const;
    std::string step(NativeDesktopRuntimeCommand command, std::string_view payload);
    Child heldChild();
    Child launchAndCapture();
    void retireControlChild(const Child& child);
    void advance(std::optional<Phase> next);
    void closeAfterFailure() noexcept;
    void endStep() noexcept;
    // True when no child is held or the held one was retired (and let go).
    bool retireHeld() noexcept;

    const std::string attempt_;
    const Intent intent_;
    std::mutex lock_;
    std::mutex operation_;
    // One close at a time, so that two closes never race each other's retirement into a false answer.
    std::mutex closing_;
    const NativeDesktopPhysicalIdentity physical_;
    const Launch launch_;
    TimedWait& uptime_;
    const Clock::MonotonicTime deadline_;
    Phase phase_ = Phase::bootstrap;
    Child child_;
    bool cancelled_ = false;
    bool inFlight_ = false;
    // Notified when inFlight_ clears.
    std::condition_variable_any stepEnded_;
    Timer expiration_;
};

std::string_view rawValue(NativeDesktopProtectedSession::Intent intent) noexcept;
// None for any word but "explicitImport" and "paidConnect".
std::optional<NativeDesktopProtectedSession::Intent>
nativeDesktopProtectedSessionIntentFromRawValue(std::string_view word) noexcept;

} // namespace quenvar

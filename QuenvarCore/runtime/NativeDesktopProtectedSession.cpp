/*
 * Drives one attempt through its phases: `perform` admits a single step at a time, `plan` looks up
 * what that step may do, `step` carries it out in a fresh or the kept child, and `advance` records
 * the new phase. The state shared between threads is the phase, the cancelled flag, the held child
 * and the in-flight flag, all guarded by `lock_`. Closing paths mark the session first, then wake
 * the child and retire it outside that lock. A step therefore looks at the session again after
 * each blocking call and finds out there that it was closed.
 */
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"

#include <stdexcept>
#include <utility>

namespace quenvar {
namespace {

using Code = NativeDesktopRuntimeFailureCode;
using Command = NativeDesktopRuntimeCommand;
using Intent = NativeDesktopProtectedSession::Intent;
using Phase = NativeDesktopProtectedSession::Phase;

// Both values go to each `retire` call, for control children and the kept child alike.
constexpr int retireGraceMilliseconds = 250;
constexpr int retireKillMilliseconds = 750;
// These bound single exchanges, not the attempt. An import's three control steps and its start may
// each take 5000 + 20000 ms, 100 s together, which is already past the 95 s session limit, so the
// expiry can end an attempt whose steps all kept their own deadlines.
constexpr int captureDeadlineMilliseconds = 5000;
constexpr int controlDeadlineMilliseconds = 20000;
constexpr int paidStartDeadlineMilliseconds = 45000;
constexpr int importStartDeadlineMilliseconds = 20000;
constexpr int openBootstrapDeadlineMilliseconds = 5000;
constexpr int closeCoreDeadlineMilliseconds = 5000;
constexpr int runCoreDeadlineMilliseconds = 20000;
constexpr int checkDeadlineMilliseconds = 2000;
constexpr auto unwindWait = std::chrono::seconds(1);

[[noreturn]] void fail(Code code) {
    throw NativeDesktopRuntimeFailure(code);
}

// Call it without `lock_`, on the pointer `markClosedLocked` returned; null means no child was
// held.
void wake(const std::shared_ptr<NativeDesktopRuntimeChild>& child) {
    if (child) {
        child->cancel();
    }
}

// Both the expiry timer and `deadline_` take their length from here, so the two agree.
std::chrono::seconds limitOf(Intent intent) noexcept {
    return intent == Intent::paidConnect ? NativeDesktopProtectedSession::paidConnectLimit
                                         : NativeDesktopProtectedSession::explicitImportLimit;
}

} // namespace

// What the phase table says of one step: the runtime it runs in, its exchange deadline and the phase it leads to.
struct NativeDesktopProtectedSession::Plan {
    enum class Runtime {
        freshRetired, // a child of its own, retired after the reply
        freshKept,    // a child of its own, kept for the rest of the attempt
        kept,         // the child kept from start
    };

    Runtime runtime;
    int deadlineMilliseconds;
    // Empty leaves the phase as it is, so such a step can be repeated.
    std::optional<Phase> next;
};

// Keep these words equal to the ones the parser below compares with, so that a written intent
// reads back as itself.
std::string_view rawValue(Intent intent) noexcept {
    return intent == Intent::paidConnect ? "paidConnect" : "explicitImport";
}

std::optional<Intent> nativeDesktopProtectedSessionIntentFromRawValue(std::string_view word) noexcept {
    if (word == "explicitImport") {
        return Intent::explicitImport;
    }
    if (word == "paidConnect") {
        return Intent::paidConnect;
    }
    return std::nullopt;
}

std::shared_ptr<NativeDesktopProtectedSession>
NativeDesktopProtectedSession::create(std::string_view attempt, NativeDesktopPhysicalIdentity physical, Intent intent,
                                      Launch launch, TimerScheduler& scheduler, Executor& expiry) {
    if (!isCanonicalUUID(attempt, UUIDLetters::upperCase)) {
        fail(Code::format);
    }
    // An empty function would otherwise fail only inside the first step, and close the session
    // there.
    if (!launch) {
        throw std::invalid_argument("a protected session needs a launch");
    }
    auto session = std::make_shared<NativeDesktopProtectedSession>(Passkey{}, std::string(attempt), std::move(physical),
                                                                   intent, std::move(launch), scheduler.timedWait());
    // Held weakly: a pending expiry keeps no released session alive, and when its close holds the last reference
    // the session ends there, on the expiry's thread.
    std::weak_ptr<NativeDesktopProtectedSession> weak = session;
    // The session must already be owned by a shared pointer here, since the callback reaches it
    // through the weak one.
    Timer expiration = scheduler.once(expiry, limitOf(intent), [weak] {
        if (const std::shared_ptr<NativeDesktopProtectedSession> alive = weak.lock()) {
            alive->close();
        }
    });
    // The expiry may run before its timer is stored. `markClosedLocked` then cancelled an empty
    // timer, and a closed session must not be given a new one, so the local timer is dropped
    // instead.
    std::lock_guard guard(session->lock_);
    if (!session->cancelled_) {
        session->expiration_ = std::move(expiration);
    }
    return session;
}

NativeDesktopProtectedSession::NativeDesktopProtectedSession(Passkey, std::string attempt,
                                                             NativeDesktopPhysicalIdentity physical, Intent intent,
                                                             Launch launch, TimedWait& uptime)
    : attempt_(std::move(attempt))
    , intent_(intent)
    , physical_(std::move(physical))
    , launch_(std::move(launch))
    , uptime_(uptime)
    , deadline_(uptime.clock().monotonicNow() + limitOf(intent)) {}

// Cancelling the timer never waits for a running expiry, which may be the caller.
NativeDesktopProtectedSession::~NativeDesktopProtectedSession() = default;

Phase NativeDesktopProtectedSession::phase() {
    std::lock_guard guard(lock_);
    return phase_;
}

// Compares the clock itself instead of relying on the expiry, which may run late on its pool. At
// exactly the limit the session already counts as expired; a verified one has no limit left.
void NativeDesktopProtectedSession::ensureUsableLocked() const {
    if (cancelled_ || phase_ == Phase::closed) {
        fail(Code::cancelled);
    }
    if (phase_ != Phase::verified && uptime_.clock().monotonicNow() >= deadline_) {
        fail(Code::cancelled);
    }
}

void NativeDesktopProtectedSession::ensureUsable() {
    std::lock_guard guard(lock_);
    ensureUsableLocked();
}

// Leaves `child_` in place, because waking is not retiring: `retireHeld` still has to find it. The
// child is handed back so that the caller can wake it after releasing `lock_`. Repeating the call
// changes nothing more.
NativeDesktopProtectedSession::Child NativeDesktopProtectedSession::markClosedLocked() noexcept {
    cancelled_ = true;
    phase_ = Phase::closed;
    expiration_.cancel();
    expiration_ = Timer();
    return child_;
}

// Only decides; it launches nothing and changes no state. A pair of command and phase without a
// row falls out of the switch to the format failure, which closes the session because `step` calls
// this inside the guarded part of `perform`. For example, `closeCore` in `reading` leads to
// `coreClosed` for a paid connect but is refused for an import.
NativeDesktopProtectedSession::Plan NativeDesktopProtectedSession::plan(Command command, std::string_view payload,
                                                                        Phase current) const {
    const bool paid = intent_ == Intent::paidConnect;
    switch (command) {
    case Command::control: {
        const StrictObject control = runtimeDocument::readObject(payload);
        // The command alone does not tell the control steps apart, so the word in the payload must
        // match the phase as well.
        const std::string& op = runtimeDocument::stringField(control, "op");
        if (current == Phase::bootstrap && op == "bootstrap") {
            return {Plan::Runtime::freshRetired, controlDeadlineMilliseconds, paid ? Phase::start : Phase::challenge};
        }
        // Only an import reaches challenge and commit.
        if (current == Phase::challenge && op == "importChallenge") {
            return {Plan::Runtime::freshRetired, controlDeadlineMilliseconds, Phase::commit};
        }
        if (current == Phase::commit && op == "importCommit") {
            return {Plan::Runtime::freshRetired, controlDeadlineMilliseconds, Phase::start};
        }
        break;
    }
    case Command::start:
        if (current == Phase::start) {
            return {Plan::Runtime::freshKept, paid ? paidStartDeadlineMilliseconds : importStartDeadlineMilliseconds,
                    Phase::openBootstrap};
        }
        break;
    case Command::openBootstrap:
        if (current == Phase::openBootstrap) {
            return {Plan::Runtime::kept, openBootstrapDeadlineMilliseconds, Phase::reading};
        }
        break;
    case Command::closeCore:
        if (paid && current == Phase::reading) {
            return {Plan::Runtime::kept, closeCoreDeadlineMilliseconds, Phase::coreClosed};
        }
        break;
    case Command::runCore:
        if (paid && current == Phase::coreClosed) {
            return {Plan::Runtime::kept, runCoreDeadlineMilliseconds, Phase::coreRunning};
        }
        break;
    case Command::running:
    case Command::witness:
        if (paid && (current == Phase::coreRunning || current == Phase::verified)) {
            // No next phase: `confirm` may set `verified` while this check is running, and writing
            // back the phase read at its start would undo that.
            return {Plan::Runtime::kept, checkDeadlineMilliseconds, std::nullopt};
        }
        break;
    // Refused from outside, since `launchAndCapture` sends it to each fresh child itself.
    case Command::capture:
        break;
    }
    fail(Code::format);
}

// Returns a shared copy, so the child object outlives the exchange even if a concurrent close
// empties `child_`.
NativeDesktopProtectedSession::Child NativeDesktopProtectedSession::heldChild() {
    std::lock_guard guard(lock_);
    if (!child_) {
        fail(Code::format);
    }
    return child_;
}

// Gives a child that has already been sent the physical identity, so the capture comes before the
// step's own command. The launch runs without `lock_`, which lets a cancel or the expiry through
// meanwhile.
NativeDesktopProtectedSession::Child NativeDesktopProtectedSession::launchAndCapture() {
    {
        std::lock_guard guard(lock_);
        ensureUsableLocked();
        // There is room for one child only; overwriting it would lose the one still to be retired.
        if (child_) {
            fail(Code::busy);
        }
    }
    Child child = launch_();
    if (!child) {
        fail(Code::unavailable);
    }
    {
        std::unique_lock guard(lock_);
        // A cancel during the launch found no child to wake: this one must not start working for a closed session.
        if (cancelled_ || child_) {
            guard.unlock();
            child->retire(retireGraceMilliseconds, retireKillMilliseconds);
            fail(Code::cancelled);
        }
        // Stored before the capture, so that a cancel from here on finds the child and can wake
        // its exchange.
        child_ = child;
    }
    child->exchange(Command::capture, physical_.encoded(), captureDeadlineMilliseconds);
    // The session may have been closed or run out of time during the capture; the step's command
    // must then not be sent.
    ensureUsable();
    return child;
}

// An unconfirmed retirement fails the step and leaves `child_` set, so that the closing path tries
// again.
void NativeDesktopProtectedSession::retireControlChild(const Child& child) {
    if (!child->retire(retireGraceMilliseconds, retireKillMilliseconds)) {
        fail(Code::unavailable);
    }
    std::lock_guard guard(lock_);
    // A concurrent close may have emptied the slot already.
    if (child_ == child) {
        child_.reset();
    }
    ensureUsableLocked();
}

void NativeDesktopProtectedSession::advance(std::optional<Phase> next) {
    std::lock_guard guard(lock_);
    // Checked with the phase set, so that a cancel that came after the last exchange is never overwritten.
    ensureUsableLocked();
    if (next) {
        phase_ = *next;
    }
}

std::string NativeDesktopProtectedSession::step(Command command, std::string_view payload) {
    const Plan planned = plan(command, payload, phase());
    const Child child = planned.runtime == Plan::Runtime::kept ? heldChild() : launchAndCapture();
    std::string reply = child->exchange(command, payload, planned.deadlineMilliseconds);
    // The reply is handed out only after the retirement is confirmed and the phase has moved on; a
    // failure in either discards it.
    if (planned.runtime == Plan::Runtime::freshRetired) {
        retireControlChild(child);
    }
    advance(planned.next);
    return reply;
}

// Retires a copy outside `lock_` and lets go only on success, so a later call can retry the same
// child. An exception counts as not confirmed.
bool NativeDesktopProtectedSession::retireHeld() noexcept {
    try {
        Child child;
        {
            std::lock_guard guard(lock_);
            child = child_;
        }
        if (!child) {
            return true;
        }
        if (!child->retire(retireGraceMilliseconds, retireKillMilliseconds)) {
            return false;
        }
        std::lock_guard guard(lock_);
        if (child_ == child) {
            child_.reset();
        }
        return true;
    } catch (...) {
        return false;
    }
}

// The retirement's result is dropped here: a child that was not confirmed stays held, and the
// owner's `close` reports it.
void NativeDesktopProtectedSession::closeAfterFailure() noexcept {
    Child woken;
    {
        std::lock_guard guard(lock_);
        woken = markClosedLocked();
    }
    wake(woken);
    retireHeld();
}

void NativeDesktopProtectedSession::endStep() noexcept {
    std::lock_guard guard(lock_);
    inFlight_ = false;
    stepEnded_.notify_all();
}

std::string NativeDesktopProtectedSession::perform(Command command, std::string_view payload) {
    std::unique_lock operation(operation_, std::try_to_lock);
    if (!operation.owns_lock()) {
        fail(Code::busy);
    }
    {
        std::lock_guard guard(lock_);
        // Set before the usability check: a close either sees the flag and waits, or has marked
        // the session first and the check fails.
        inFlight_ = true;
    }
    try {
        ensureUsable();
        // The frame the runtime would get, with the attempt as its owner: a payload that breaks the message rules
        // changes nothing.
        NativeDesktopRuntimeIPC::request(attempt_, 1, command, payload);
    } catch (...) {
        endStep();
        throw;
    }
    try {
        std::string reply = step(command, payload);
        endStep();
        return reply;
    } catch (...) {
        // Must come before `endStep`, so that a close waiting for the step looks at the child only
        // after this retirement attempt is over.
        closeAfterFailure();
        endStep();
        throw;
    }
}

// Takes `lock_` but not `operation_`, so it does not get busy while a check runs. Usability comes
// first: past the limit it fails as cancelled, even in `coreRunning`.
void NativeDesktopProtectedSession::confirm() {
    std::lock_guard guard(lock_);
    ensureUsableLocked();
    if (intent_ != Intent::paidConnect || phase_ != Phase::coreRunning || cancelled_) {
        fail(Code::format);
    }
    phase_ = Phase::verified;
    expiration_.cancel();
    expiration_ = Timer();
}

void NativeDesktopProtectedSession::cancel() {
    Child woken;
    {
        std::lock_guard guard(lock_);
        woken = markClosedLocked();
    }
    wake(woken);
}

bool NativeDesktopProtectedSession::close() {
    std::lock_guard closing(closing_);
    Child woken;
    bool stepRunning = false;
    {
        std::lock_guard guard(lock_);
        woken = markClosedLocked();
        // Read under the same lock as the mark, so the step seen here is one that will find the
        // session closed.
        stepRunning = inFlight_;
    }
    wake(woken);
    // A step that was running retires the child of its failure beside this, and only one retirement of a child runs
    // at a time: losing to it says nothing yet, so wait for the step and look again.
    if (!retireHeld() && !stepRunning) {
        return false;
    }
    {
        std::unique_lock guard(lock_);
        // The second starts after the first retirement attempt, so that attempt's time is not
        // taken from it.
        const Clock::MonotonicTime until = uptime_.clock().monotonicNow() + unwindWait;
        if (!waitUntil(uptime_, guard, stepEnded_, until, [this] { return !inFlight_; })) {
            return false;
        }
    }
    // What is left: a child a launching step stored meanwhile, or the one whose retirement lost to the step's.
    return retireHeld();
}

} // namespace quenvar

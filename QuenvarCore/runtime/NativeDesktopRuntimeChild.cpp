/*
 * Runs one runtime process and talks to it over two pipes. Launching puts the child in a
 * process-wide slot before it is spawned. An exchange reserves a sequence number, writes one
 * frame, reads a four-byte length and then that many bytes; a failure on the way marks the child
 * closing. Its waits go through one poll loop that watches the closing flag, the process and the
 * deadline. Retirement sets the same flag, ends the process, waits until no exchange is in flight,
 * closes the pipes and only then empties the slot.
 */
#include "QuenvarCore/runtime/NativeDesktopRuntimeChild.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/process/NativeChildRetirement.h"
#include "QuenvarCore/process/NativeDesktopCommand.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <unistd.h>

namespace quenvar {
namespace {

using Code = NativeDesktopRuntimeFailureCode;
using SteadyClock = std::chrono::steady_clock;

// Bounds how long a cancellation waits to be noticed.
constexpr auto pollSlice = std::chrono::milliseconds(20);
// Five poll slices (5 × 20 ms): an exchange notices closing within about one slice, which leaves
// it time to unwind before a retirement gives up.
constexpr auto unwindWait = std::chrono::milliseconds(100);

[[noreturn]] void fail(Code code) {
    throw NativeDesktopRuntimeFailure(code);
}

// Adds the flag to those already set. Without it a write larger than the free pipe space could
// block past the deadline even after poll had reported the pipe writable.
void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        fail(Code::unavailable);
    }
}

} // namespace

struct NativeDesktopRuntimeChild::Registry::Shared {
    std::mutex lock;
    std::shared_ptr<NativeDesktopRuntimeChild> retained;
};

NativeDesktopRuntimeChild::Registry::Shared& NativeDesktopRuntimeChild::Registry::shared() {
    // Never destroyed: a child may still be retired by a thread running at exit.
    static Shared* const registry = new Shared;
    return *registry;
}

// Hands out a second reference and drops the registry's lock on return. Callers must not hold that
// lock while retiring, since retire() takes it again at its end and the mutex is not recursive.
std::shared_ptr<NativeDesktopRuntimeChild> NativeDesktopRuntimeChild::Registry::retained() {
    Shared& registry = shared();
    std::lock_guard guard(registry.lock);
    return registry.retained;
}

bool NativeDesktopRuntimeChild::Registry::hasRetained() {
    return retained() != nullptr;
}

void NativeDesktopRuntimeChild::Registry::cancelRetained() {
    if (const auto child = retained()) {
        child->cancel();
    }
}

bool NativeDesktopRuntimeChild::Registry::retireRetained() {
    const auto child = retained();
    return child == nullptr || child->retire(registryGraceMilliseconds, registryKillMilliseconds);
}

bool NativeDesktopRuntimeChild::Registry::retireIfClosing() {
    const auto child = retained();
    if (child == nullptr) {
        return true;
    }
    // The closing test comes first because retire() marks the child closing itself and would end a
    // healthy one.
    return child->isClosing() && child->retire(registryGraceMilliseconds, registryKillMilliseconds);
}

NativeDesktopRuntimeChild::NativeDesktopRuntimeChild(std::string executable, std::vector<std::string> arguments,
                                                     RandomSource& random)
    : executable_(std::move(executable))
    , arguments_(std::move(arguments)) {
    try {
        owner_ = randomUUIDText(random);
    } catch (const Error&) {
        fail(Code::unavailable);
    }
    // Both pipes close-on-exec from the start, so a spawn on another thread inherits neither; the runtime gets its
    // two ends as its standard input and output only.
    auto [inputRead, inputWrite] = NativeDesktopCommand::makePipe();
    auto [outputRead, outputWrite] = NativeDesktopCommand::makePipe();
    // The flag belongs to one end of a pipe, so the runtime's own standard input and output are
    // not changed by it.
    makeNonBlocking(inputWrite.get());
    makeNonBlocking(outputRead.get());
    input_ = std::move(inputWrite);
    output_ = std::move(outputRead);
    childInput_ = std::move(inputRead);
    childOutput_ = std::move(outputWrite);
    // The description gets bare descriptor numbers, not ownership, so the runtime's ends must stay
    // open in their members until launch() has spawned the process.
    process_ = std::make_unique<SpawnedChildProcess>(SpawnedChildProcess::Description{
        .executable = executable_,
        .arguments = arguments_,
        .environment = {},
        .standardInput = childInput_.get(),
        .standardOutput = childOutput_.get(),
        .standardError = std::nullopt,
    });
}

NativeDesktopRuntimeChild::~NativeDesktopRuntimeChild() = default;

std::shared_ptr<NativeDesktopRuntimeChild>
NativeDesktopRuntimeChild::launch(std::string executable, std::vector<std::string> arguments, RandomSource& random) {
    auto child = std::make_shared<NativeDesktopRuntimeChild>(std::move(executable), std::move(arguments), random);
    Registry::Shared& registry = Registry::shared();
    // Held until the spawn is over, so two launches cannot both find the slot empty.
    std::lock_guard guard(registry.lock);
    if (registry.retained) {
        fail(Code::busy);
    }
    registry.retained = child;
    try {
        child->process_->launch();
    } catch (...) {
        // Registered and closing: only a retirement clears it.
        child->markClosing();
        fail(Code::unavailable);
    }
    // While the helper still held the runtime's output end, its own reads would never see end of
    // stream; while it held the input end, writes would not fail after the runtime had gone.
    child->childInput_.reset();
    child->childOutput_.reset();
    return child;
}

std::string NativeDesktopRuntimeChild::exchange(NativeDesktopRuntimeCommand command, std::string_view payload,
                                                int deadlineMilliseconds) {
    if (deadlineMilliseconds < 1 || deadlineMilliseconds > maximumDeadlineMilliseconds(command)) {
        fail(Code::format);
    }
    // A second caller is refused at once instead of queueing behind the running exchange.
    std::unique_lock transaction(transaction_, std::try_to_lock);
    if (!transaction.owns_lock()) {
        fail(Code::busy);
    }
    const std::uint64_t sequence = beginExchange();
    const Deadline deadline = SteadyClock::now() + std::chrono::milliseconds(deadlineMilliseconds);
    // Building the request is inside the try because its number is already spent. If 5 were used
    // up without being sent, the next request would carry 6 while the runtime still expects 5, so
    // the child cannot go on.
    try {
        writeAll(NativeDesktopRuntimeIPC::request(owner_, sequence, command, payload), deadline);
        // The announced length is checked against the command's limit before a buffer of that size
        // is allocated.
        const std::size_t length =
            NativeDesktopRuntimeIPC::frameLength(readExactly(4, deadline), responseFrameLimit(command));
        std::string reply =
            NativeDesktopRuntimeIPC::parseResponse(readExactly(length, deadline), owner_, sequence, command);
        endExchange(false);
        return reply;
    } catch (...) {
        // Comes before the rethrow, since a retirement waits for the in-flight count this call
        // lowers.
        endExchange(true);
        throw;
    }
}

// Test and increment share one hold of the state lock, so a retirement cannot finish between them.
// The maximum is refused because one more step would wrap to 0, which the message format rejects;
// the first number given out is 1.
std::uint64_t NativeDesktopRuntimeChild::beginExchange() {
    std::lock_guard guard(state_);
    if (closing_ || joined_ || process_->state() != ChildState::running ||
        sequence_ == std::numeric_limits<std::uint64_t>::max()) {
        fail(Code::unavailable);
    }
    ++sequence_;
    ++inFlight_;
    stateChanged_.notify_all();
    return sequence_;
}

// Sets closing but never clears it, so an exchange that succeeds does not undo a cancellation that
// arrived meanwhile.
void NativeDesktopRuntimeChild::endExchange(bool poison) {
    std::lock_guard guard(state_);
    if (poison) {
        closing_ = true;
    }
    --inFlight_;
    stateChanged_.notify_all();
}

// A write may take only part of the bytes; the rest goes round again. An interruption or a full
// pipe leads back to the wait, where the deadline still applies.
void NativeDesktopRuntimeChild::writeAll(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        waitReady(input_.get(), POLLOUT, deadline);
        const ssize_t written = ::write(input_.get(), bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 || (errno != EINTR && errno != EAGAIN)) {
            fail(Code::unavailable);
        }
    }
}

// Asks for no more than is missing, so bytes beyond the count stay in the pipe. End of stream
// before the count is reached is a failure, never a short result.
std::string NativeDesktopRuntimeChild::readExactly(std::size_t count, Deadline deadline) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        waitReady(output_.get(), POLLIN, deadline);
        const ssize_t read = ::read(output_.get(), bytes.data() + filled, count - filled);
        if (read > 0) {
            filled += static_cast<std::size_t>(read);
        } else if (read == 0 || (errno != EINTR && errno != EAGAIN)) {
            fail(Code::unavailable);
        }
    }
    return bytes;
}

void NativeDesktopRuntimeChild::waitReady(int fd, short events, Deadline deadline) {
    // Tested before the process state, so a child that was cancelled and has already exited
    // reports cancelled, not unavailable.
    if (closingNow()) {
        fail(Code::cancelled);
    }
    for (;;) {
        if (process_->state() != ChildState::running) {
            fail(Code::unavailable);
        }
        const auto now = SteadyClock::now();
        if (now >= deadline) {
            fail(Code::unavailable);
        }
        // Rounding up keeps a remainder under 1 ms from becoming a timeout of 0, which would spin:
        // 0.4 ms left gives 1, 7.2 ms gives 8 and 500 ms is cut to 20.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int timeout = static_cast<int>(
            std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1), pollSlice).count());
        pollfd entry{fd, events, 0};
        const int result = ::poll(&entry, 1, timeout);
        if (result < 0 && errno != EINTR) {
            fail(Code::unavailable);
        }
        if (result > 0) {
            if ((entry.revents & (POLLERR | POLLNVAL)) != 0) {
                fail(Code::unavailable);
            }
            // Readiness is tested before the hang-up: a runtime that answered and then closed its
            // output reports both, and the answer is still in the pipe.
            if ((entry.revents & events) != 0) {
                return;
            }
            if ((entry.revents & POLLHUP) != 0) {
                fail(Code::unavailable);
            }
        }
        if (closingNow()) {
            fail(Code::cancelled);
        }
    }
}

bool NativeDesktopRuntimeChild::retire(int graceMilliseconds, int killMilliseconds) {
    // Declared first so that it goes last: the registry's reference may be the last one.
    std::shared_ptr<NativeDesktopRuntimeChild> unregistered;
    // A second caller is turned away, not made to wait. This lock is released before the reference
    // above is dropped, or the unlock could touch a mutex destroyed with the child.
    std::unique_lock retirement(retirement_, std::try_to_lock);
    if (!retirement.owns_lock()) {
        return false;
    }
    // Done before the process is ended, so no new exchange begins and a waiting one starts to
    // unwind. It stays set when the retirement fails.
    markClosing();
    {
        std::lock_guard guard(state_);
        if (joined_) {
            return true;
        }
    }
    if (!NativeChildRetirement::terminate(*process_, graceMilliseconds, killMilliseconds)) {
        return false;
    }
    {
        std::unique_lock guard(state_);
        // The wait releases the state lock so that endExchange() can take it. Closing the pipes
        // under a running exchange would let it use a descriptor number that may already belong to
        // something else.
        if (!stateChanged_.wait_for(guard, unwindWait, [this] { return inFlight_ <= 0; }) || inFlight_ != 0) {
            return false;
        }
        input_.reset();
        output_.reset();
        childInput_.reset();
        childOutput_.reset();
        joined_ = true;
    }
    Registry::Shared& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    // A child that was constructed without launch() is not in the slot, and another may be, so
    // only a match is removed.
    if (registry.retained.get() == this) {
        unregistered = std::move(registry.retained);
    }
    return true;
}

// Only sets the flag: the process keeps running and the slot stays taken until a retirement
// succeeds.
void NativeDesktopRuntimeChild::cancel() {
    markClosing();
}

void NativeDesktopRuntimeChild::markClosing() {
    std::lock_guard guard(state_);
    closing_ = true;
    stateChanged_.notify_all();
}

bool NativeDesktopRuntimeChild::closingNow() {
    std::lock_guard guard(state_);
    return closing_;
}

bool NativeDesktopRuntimeChild::isClosing() {
    return closingNow();
}

bool NativeDesktopRuntimeChild::isJoined() {
    std::lock_guard guard(state_);
    return joined_;
}

pid_t NativeDesktopRuntimeChild::processIdentifier() {
    return process_->processIdentifier();
}

} // namespace quenvar

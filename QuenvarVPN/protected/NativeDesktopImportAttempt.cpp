/*
 * Takes one attempt from capturing the network link, through reads on threads of their own, to a
 * closing message and a drained monitor queue. Path updates enter through pathChanged and may lead
 * to cancel, which either stops the recorded read or begins the ending; finish then waits for
 * whatever is left. lock_ guards the state these threads share, and evaluatePath, beginEnding and
 * clearRead expect it to be held. Each Read has its own mutex for its outcome, so waiting for a
 * read never holds lock_.
 */
#include "QuenvarVPN/protected/NativeDesktopImportAttempt.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/platform/linux/LinuxNetworkPathMonitor.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/protected/HelperProtectedCommands.h"
#include "QuenvarVPN/protected/NativeDesktopReadPermit.h"
#include "QuenvarVPN/routing/NativeDesktopHTTPJoinFailure.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <thread>

namespace quenvar {
namespace {

// An exception_ptr reveals its type only when rethrown, so the error is thrown and caught here. A
// null pointer, meaning success, must be sorted out first because rethrowing it is undefined.
bool isJoinFailure(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const NativeDesktopHTTPJoinFailure&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isUsableType(InterfaceType type) {
    return type == InterfaceType::wifi || type == InterfaceType::cellular || type == InterfaceType::wiredEthernet;
}

} // namespace

NativeDesktopImportAttempt::Environment NativeDesktopImportAttempt::Environment::standard() {
    Environment environment;
    environment.makeMonitor = [] {
        return std::make_unique<LinuxNetworkPathMonitor>(std::string(queueLabel),
                                                         std::set<InterfaceType>{InterfaceType::other});
    };
    environment.endSession = [](const std::string& attempt) {
        // A new client is made for each send, so the function holds no state and can run on the
        // detached ending thread.
        helperProtectedEnd(HelperSocketClient(), attempt);
    };
    return environment;
}

NativeDesktopImportAttempt::NativeDesktopImportAttempt()
    : NativeDesktopImportAttempt(Environment::standard()) {}

NativeDesktopImportAttempt::NativeDesktopImportAttempt(Environment environment)
    : environment_(std::move(environment))
    , identifier_(randomUUIDText()) {}

NativeDesktopImportAttempt::~NativeDesktopImportAttempt() = default;

NativeDesktopPhysicalIdentity NativeDesktopImportAttempt::capturePhysicalInterface() {
    NetworkPathMonitor* monitor = nullptr;
    {
        std::lock_guard lock(lock_);
        // monitor_ is never reset, so a second capture is refused even after a failed one, and the
        // raw pointer taken below stays valid outside the lock.
        if (monitor_ || !environment_.makeMonitor) {
            throw NativeRoutingError(NativeRoutingError::Code::unavailable);
        }
        monitor_ = environment_.makeMonitor();
        monitor = monitor_.get();
    }
    // The monitor lives as long as the attempt and its handler must not keep the attempt alive.
    monitor->start([weak = weak_from_this()](const NetworkPath& path) {
        if (const auto attempt = weak.lock()) {
            attempt->pathChanged(path);
        }
    });
    // The semaphore remembers a release, so a first update that arrives before this wait is not
    // lost.
    if (!ready_.try_acquire_for(environment_.captureTimeout)) {
        throw NativeRoutingError(NativeRoutingError::Code::unavailable);
    }
    std::optional<NetworkPathInterface> captured;
    {
        std::lock_guard lock(lock_);
        if (!cancelled_) {
            captured = captured_;
        }
    }
    if (!captured) {
        throw NativeRoutingError(NativeRoutingError::Code::unavailable);
    }
    return NativeDesktopPhysicalIdentity(captured->name, captured->index);
}

void NativeDesktopImportAttempt::pathChanged(const NetworkPath& path) {
    bool changed = false;
    {
        std::lock_guard lock(lock_);
        changed = evaluatePath(path);
    }
    // cancel takes lock_ itself and the mutex is not recursive, so the call has to come after the
    // block above.
    if (changed) {
        cancel();
    }
}

// Answers whether the attempt must be cancelled. The first update fixes the captured link and
// wakes capturePhysicalInterface; later updates are only compared with that link.
bool NativeDesktopImportAttempt::evaluatePath(const NetworkPath& path) {
    if (cancelled_) {
        return false;
    }
    std::optional<NetworkPathInterface> candidate;
    // The order of the list decides: with wlan0 before eth0 and a path that uses only wired links,
    // wlan0 is skipped and eth0 is taken. If the path uses both types, wlan0 wins.
    for (const NetworkPathInterface& entry : path.availableInterfaces) {
        if (isUsableType(entry.type) && path.usesInterfaceType(entry.type)) {
            candidate = entry;
            break;
        }
    }
    const bool satisfied = path.status == NetworkPath::Status::satisfied;
    if (!evaluated_) {
        evaluated_ = true;
        captured_ = candidate;
        ready_.release();
        return !satisfied || !candidate;
    }
    // Nothing was captured: the first update already cancelled the attempt.
    if (!captured_) {
        return true;
    }
    // The link still being present is not enough. If eth0 was captured and a usable wlan0 in use
    // now comes first, the candidate differs and the attempt is cancelled.
    const bool same = satisfied && path.usesInterfaceType(captured_->type) && candidate && *candidate == *captured_;
    return !same;
}

bool NativeDesktopImportAttempt::isCancelled() {
    std::lock_guard lock(lock_);
    return cancelled_;
}

void NativeDesktopImportAttempt::markBegun() {
    std::lock_guard lock(lock_);
    begun_ = true;
}

void NativeDesktopImportAttempt::cancel() noexcept {
    std::shared_ptr<Read> running;
    bool joinUnknown = false;
    {
        // Setting cancelled_ and reading read_ under one lock leaves no gap: startRead either sees
        // the flag and refuses, or its read is found here and stopped.
        std::lock_guard lock(lock_);
        cancelled_ = true;
        running = read_;
        joinUnknown = readJoinUnknown_;
    }
    if (running) {
        // request_stop runs registered stop callbacks on this thread, so it is called without
        // lock_ held.
        running->stop.request_stop();
        return; // finish ends the attempt once the read is over
    }
    if (!joinUnknown) {
        std::lock_guard lock(lock_);
        beginEnding();
    }
}

void NativeDesktopImportAttempt::beginEnding() {
    // A set ending_ makes repeated calls harmless, so cancel and finish can both call this and
    // still share one send.
    if (!begun_ || ending_ || readJoinUnknown_ || !environment_.endSession) {
        return;
    }
    // The ending holds only the identifier and the sender, never the attempt.
    auto promise = std::make_shared<std::promise<bool>>();
    ending_ = promise->get_future().share();
    // The send may block, so it gets its own thread and cancel can return without waiting for the
    // helper.
    std::thread([identifier = identifier_, send = environment_.endSession, promise] {
        bool accepted = false;
        try {
            send(identifier);
            accepted = true;
        } catch (...) {
            // Not reported by itself: finish answers false and the next one sends protected-end again.
        }
        // The promise is fulfilled on success and on failure alike; otherwise finish would not get
        // its true or false answer.
        promise->set_value(accepted);
    }).detach();
}

// Launches the thread in a waiting state, records the read, and only then lets the body run. The
// caller must pass the returned task to completeRead, which clears read_ again.
std::shared_ptr<NativeDesktopImportAttempt::Read>
NativeDesktopImportAttempt::startRead(std::function<void(std::stop_token)> body, std::stop_token caller) {
    if (caller.stop_requested() || isCancelled()) {
        throw CancellationError();
    }
    auto permit = std::make_shared<NativeDesktopReadPermit>();
    auto task = std::make_shared<Read>();
    {
        std::lock_guard lock(lock_);
        // The state is tested again because the lock was free since the first check. A read_ that
        // is still set refuses a second read, which keeps reads one at a time.
        if (cancelled_ || read_ || readJoinUnknown_) {
            throw CancellationError();
        }
        // The read and its join in one thread: the thread holds the attempt until the read's outcome is recorded.
        std::thread([self = shared_from_this(), task, permit, body = std::move(body)] {
            permit->wait();
            std::exception_ptr error;
            try {
                // A cancel can arrive after the read was recorded but before the body starts; the
                // read then ends without running it.
                if (task->stop.stop_requested()) {
                    throw CancellationError();
                }
                body(task->stop.get_token());
            } catch (...) {
                error = std::current_exception();
            }
            // The flag is set before done, so a finish that wakes on done and then takes lock_ is
            // certain to see it.
            if (isJoinFailure(error)) {
                std::lock_guard attemptLock(self->lock_);
                self->readJoinUnknown_ = true;
            }
            {
                std::lock_guard readLock(task->mutex);
                task->error = error;
                task->done = true;
            }
            task->ended.notify_all();
        }).detach();
        // Recorded after the thread was created: if std::thread throws, read_ stays empty and the
        // attempt is not blocked by a read that never started.
        read_ = task;
    }
    // Only now may the request start: a cancel from here on finds the read recorded.
    permit->release();
    return task;
}

void NativeDesktopImportAttempt::completeRead(const std::shared_ptr<Read>& task, std::stop_token caller) {
    std::exception_ptr error;
    {
        std::unique_lock readLock(task->mutex);
        // The predicate covers a read that ended before this wait began, whose notification has
        // already passed.
        task->ended.wait(readLock, [&] { return task->done; });
        error = task->error;
    }
    if (error) {
        {
            std::lock_guard lock(lock_);
            clearRead(error);
        }
        std::rethrow_exception(error);
    }
    bool cancelled = false;
    {
        std::lock_guard lock(lock_);
        // finish may have cleared this read already, so only the same task is removed.
        if (read_ == task) {
            read_.reset();
        }
        cancelled = cancelled_;
    }
    if (caller.stop_requested() || cancelled) {
        throw CancellationError();
    }
}

void NativeDesktopImportAttempt::clearRead(const std::exception_ptr& error) {
    if (isJoinFailure(error)) {
        readJoinUnknown_ = true;
    }
    read_.reset();
}

bool NativeDesktopImportAttempt::finish() {
    // From here cancelled_ is set and no new read can be recorded, so the read_ fetched next is
    // the last one.
    cancel();
    std::shared_ptr<Read> running;
    {
        std::lock_guard lock(lock_);
        running = read_;
    }
    if (running) {
        std::unique_lock readLock(running->mutex);
        // Waits without lock_, because the reading thread may need that lock to record a join
        // failure before it sets done.
        running->ended.wait(readLock, [&] { return running->done; });
        readLock.unlock();
        std::lock_guard lock(lock_);
        if (read_ == running) {
            read_.reset();
        }
    }
    std::optional<std::shared_future<bool>> ending;
    {
        std::lock_guard lock(lock_);
        if (readJoinUnknown_) {
            return false; // nothing is sent and the monitor keeps running
        }
        // Needed even after the cancel above, which returns early when a read was running and
        // leaves the ending to this call.
        beginEnding();
        ending = ending_;
    }
    // An attempt that never began has no ending and goes straight to the drain. After a failed
    // send, ending_ is cleared so that the next finish can start another.
    if (ending && !ending->get()) {
        std::lock_guard lock(lock_);
        ending_.reset();
        return false;
    }
    return drainMonitorQueue();
}

bool NativeDesktopImportAttempt::drainMonitorQueue() {
    NetworkPathMonitor* monitor = nullptr;
    {
        std::lock_guard lock(lock_);
        monitor = monitor_.get();
    }
    if (monitor == nullptr) {
        return true; // never started: nothing can be queued
    }
    monitor->cancel();
    auto drained = std::make_shared<std::promise<void>>();
    std::future<void> ran = drained->get_future();
    // The monitor's queue is serial, so once this marker runs, the updates queued before it are
    // done. The promise is shared because the marker may still run after the wait has timed out.
    monitor->post([drained] { drained->set_value(); });
    return ran.wait_for(environment_.drainTimeout) == std::future_status::ready;
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/platform/NetworkPathMonitor.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

// The application's side of one protected attempt of the helper's session (an explicit import or a protected
// connect). It names the attempt, captures the physical interface in use when the attempt starts and cancels the
// attempt when the path leaves it, runs the flow's routing-API reads one at a time so that a cancel reaches the read
// in progress, and ends the attempt: once begun, with protected-end, sent once. An owner whose attempt did not end
// cleanly keeps it and refuses new attempts until a later finish succeeds. It writes no log lines.
//
// Always owned through a shared_ptr (the path handler holds it weakly, a running read strongly). Every call may
// block and none may run on the main thread.
class NativeDesktopImportAttempt : public std::enable_shared_from_this<NativeDesktopImportAttempt> {
public:
    // The name of the serial queue the path monitor runs its updates on.
    static constexpr std::string_view queueLabel = "org.quenvar.vpn.private-import.path";

    struct Environment {
        // The monitor of the path, with loopback and other links prohibited.
        std::function<std::unique_ptr<NetworkPathMonitor>()> makeMonitor;
        // Sends protected-end for the attempt identifier; throws when the helper does not accept it.
        std::function<void(const std::string& attempt)> endSession;
        std::chrono::milliseconds captureTimeout{3000};
        std::chrono::milliseconds drainTimeout{1000};

        // The rtnetlink monitor and the helper at its standard socket.
        static Environment standard();
    };

    NativeDesktopImportAttempt();
    explicit NativeDesktopImportAttempt(Environment environment);
    virtual ~NativeDesktopImportAttempt();
    NativeDesktopImportAttempt(const NativeDesktopImportAttempt&) = delete;
    NativeDesktopImportAttempt& operator=(const NativeDesktopImportAttempt&) = delete;

    // The canonical upper-case UUID every protected command of the flow names.
    const std::string& identifier() const noexcept { return identifier_; }

    // Starts the monitor and waits up to 3 s for its first update: the identity of the first available Wi-Fi,
    // cellular or wired link whose type the path uses. NativeRoutingError unavailable without an update in time,
    // without such a link, on an unsatisfied path or once cancelled; the identity's own format failure passes
    // through. Once per attempt.
    NativeDesktopPhysicalIdentity capturePhysicalInterface();

    // Cancels the attempt: the read in progress is cancelled (its ending is left to finish); with no read running,
    // an attempt that has begun starts sending protected-end. Any thread, any number of times.
    virtual void cancel() noexcept;

    bool isCancelled();

    // Set by the flow immediately before it sends protected-begin: from then on ending the attempt sends
    // protected-end.
    void markBegun();

    // Runs `operation` as the attempt's one read, on a thread of its own that starts only once the read is recorded,
    // and answers its result. CancellationError without running anything when `caller` or the attempt is cancelled,
    // another read runs or an earlier read's end stayed unknown; CancellationError when either was cancelled while
    // it ran (the result is dropped). Its own failure passes through; NativeDesktopHTTPJoinFailure also closes the
    // attempt to every later read and to a clean end. The operation's token is stopped by cancel.
    template <typename Result>
    Result read(std::function<Result(std::stop_token)> operation, std::stop_token caller = {}) {
        auto result = std::make_shared<std::optional<Result>>();
        const std::shared_ptr<Read> task = startRead(
            [operation = std::move(operation), result](std::stop_token stop) { result->emplace(operation(stop)); },
            caller);
        completeRead(task, caller);
        return std::move(**result);
    }

    // Ends the attempt: cancels it, waits for a running read, sends protected-end once when it has begun, then stops
    // the monitor and waits up to 1 s for its queue to drain. True when it ended cleanly; false when protected-end
    // failed (the next finish sends it again), the queue did not drain in time, or a read's end stayed unknown
    // (then always, without sending anything and with the monitor left running).
    bool finish();

private:
    struct Read {
        std::stop_source stop;
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        std::exception_ptr error;
    };

    void pathChanged(const NetworkPath& path);
    bool evaluatePath(const NetworkPath& path);
    void beginEnding();
    std::shared_ptr<Read> startRead(std::function<void(std::stop_token)> body, std::stop_token caller);
    void completeRead(const std::shared_ptr<Read>& task, std::stop_token caller);
    void clearRead(const std::exception_ptr& error);
    bool drainMonitorQueue();

    const Environment environment_;
    const std::string identifier_;

    std::mutex lock_;
    std::unique_ptr<NetworkPathMonitor> monitor_;
    bool evaluated_ = false;
    std::optional<NetworkPathInterface> captured_;
    bool cancelled_ = false;
    bool begun_ = false;
    std::optional<std::shared_future<bool>> ending_;
    std::shared_ptr<Read> read_;
    bool readJoinUnknown_ = false;
    std::counting_semaphore<> ready_{0};
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/SerialQueue.h"

#include <functional>
#include <type_traits>
#include <utility>

namespace quenvar {

class OperationsQueueError : public Error {
public:
    enum class Code {
        closed,    // "The operations queue is closed."
        reentrant, // "A synchronous submit from the operations queue's own worker would never return."
    };

    explicit OperationsQueueError(Code code);

    Code code() const noexcept { return code_; }

private:
    Code code_;
};

// The helper's one serial queue: every command, core exit and watchdog tick runs on its single worker thread, one
// at a time, in the order submitted. The worker lives as long as the helper, so every core is spawned there. What
// posted work throws is logged and dropped. Closing (or destroying) it refuses new work, runs everything already
// queued, and joins the worker; it must not be closed from its own worker.
class OperationsQueue final : public SerialQueue {
public:
    OperationsQueue();

    // Runs `work` on the worker and waits for it: returns its result or rethrows, in the caller, what it threw.
    // Throws OperationsQueueError closed once the queue is closed, reentrant on the worker itself.
    template <typename Work>
    std::invoke_result_t<Work&> submitAndWait(Work&& work) {
        return sync(std::forward<Work>(work));
    }

    // Runs `work` on the worker: at once when called there, else through submitAndWait. For work whose effects
    // follow the thread it runs on, such as a core's parent-death signal.
    template <typename Work>
    std::invoke_result_t<Work&> runOnWorker(Work&& work) {
        if (isWorkerThread()) {
            return std::invoke(work);
        }
        return submitAndWait(std::forward<Work>(work));
    }

    bool isWorkerThread() const noexcept { return isCurrent(); }

protected:
    [[noreturn]] void refuse(ExecutorError::Code code) const override;
};

} // namespace quenvar

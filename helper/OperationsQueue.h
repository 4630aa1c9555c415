#pragma once

#include "QuenvarCore/base/Error.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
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
// at a time, in the order submitted. The worker lives as long as the helper, so every core is spawned there. Closing
// (or destroying) it refuses new work, runs everything already queued, and joins the worker; it must not be closed from
// its own worker.
class OperationsQueue {
public:
    OperationsQueue();
    ~OperationsQueue();
    OperationsQueue(const OperationsQueue&) = delete;
    OperationsQueue& operator=(const OperationsQueue&) = delete;

    // Runs `work` on the worker and waits for it: returns its result or rethrows, in the caller, what it threw.
    // Throws OperationsQueueError closed once the queue is closed, reentrant on the worker itself.
    template <typename Work>
    std::invoke_result_t<Work&> submitAndWait(Work&& work) {
        using Result = std::invoke_result_t<Work&>;
        if (isWorkerThread()) {
            throw OperationsQueueError(OperationsQueueError::Code::reentrant);
        }
        // The worker owns a share of the promise, so the caller may return the moment the reply is set.
        auto reply = std::make_shared<std::promise<Result>>();
        std::future<Result> replied = reply->get_future();
        enqueue([&work, reply] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    std::invoke(work);
                    reply->set_value();
                } else {
                    reply->set_value(std::invoke(work));
                }
            } catch (...) {
                reply->set_exception(std::current_exception());
            }
        });
        return replied.get();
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

    // Queues `work` without waiting. What it throws is logged and dropped. Throws OperationsQueueError closed once
    // the queue is closed.
    void post(std::function<void()> work);

    // Refuses new work, runs what is queued and joins the worker. Idempotent.
    void close();

    bool isWorkerThread() const noexcept;

private:
    void enqueue(std::function<void()> work);
    void run();

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> pending_;
    bool closed_ = false;
    std::thread worker_;
    std::thread::id workerId_;
};

} // namespace quenvar

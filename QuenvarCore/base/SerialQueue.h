#pragma once

#include "QuenvarCore/base/Executor.h"

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace quenvar {

// Work run one block at a time, in the order posted, on one thread of the queue's own named after its label.
// Closing (or destroying) the queue refuses new work, runs what is already queued and joins the thread. A queue
// closed or destroyed by a block of its own (a block that drops the last reference to the queue's owner) cannot
// join itself: it lets its thread finish what is queued and end on its own.
class SerialQueue : public Executor {
public:
    explicit SerialQueue(std::string label, UncaughtWorkHandler uncaught = {});
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept;

    void post(std::function<void()> work) override;

    // Runs `work` on the queue and waits for it: returns its result or rethrows, in the caller, what it threw.
    // Throws ExecutorError closed once the queue is closed, reentrant when called from the queue's own thread.
    template <typename Work>
    std::invoke_result_t<Work&> sync(Work&& work) {
        using Result = std::invoke_result_t<Work&>;
        if (isCurrent()) {
            refuse(ExecutorError::Code::reentrant);
        }
        // The block owns a share of the promise, so the caller may return the moment the reply is set.
        auto reply = std::make_shared<std::promise<Result>>();
        std::future<Result> replied = reply->get_future();
        SerialQueue::post([&work, reply] {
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

    // Refuses new work, runs what is queued and joins the thread. Idempotent.
    void close();

    // Whether the calling thread is the queue's own.
    bool isCurrent() const noexcept;

    std::shared_ptr<detail::WorkSink> sink() const noexcept override;

protected:
    // Throws the queue's error for a refused call: ExecutorError unless a queue of its own kind says otherwise.
    [[noreturn]] virtual void refuse(ExecutorError::Code code) const;

private:
    class Core;

    std::shared_ptr<Core> core_;
    std::thread worker_;
};

} // namespace quenvar

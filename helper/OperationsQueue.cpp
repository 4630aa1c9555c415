#include "helper/OperationsQueue.h"

#include "QuenvarCore/diagnostics/DebugLog.h"

namespace quenvar {

OperationsQueueError::OperationsQueueError(Code code)
    : Error(code == Code::closed ? "The operations queue is closed."
                                 : "A synchronous submit from the operations queue's own worker would never return.")
    , code_(code) {}

OperationsQueue::OperationsQueue() {
    std::unique_lock lock(mutex_);
    worker_ = std::thread([this] { run(); });
    workerId_ = worker_.get_id();
}

OperationsQueue::~OperationsQueue() {
    close();
}

void OperationsQueue::post(std::function<void()> work) {
    enqueue([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            DebugLog::error(DebugLog::Component::vpn, "operations-queue", std::current_exception());
        }
    });
}

void OperationsQueue::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
    }
    available_.notify_all();
    worker_.join();
}

bool OperationsQueue::isWorkerThread() const noexcept {
    return std::this_thread::get_id() == workerId_;
}

void OperationsQueue::enqueue(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throw OperationsQueueError(OperationsQueueError::Code::closed);
        }
        pending_.push_back(std::move(work));
    }
    available_.notify_one();
}

void OperationsQueue::run() {
    // Waits for the constructor to publish workerId_.
    std::unique_lock lock(mutex_);
    for (;;) {
        available_.wait(lock, [this] { return closed_ || !pending_.empty(); });
        if (pending_.empty()) {
            return;
        }
        std::function<void()> work = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

} // namespace quenvar

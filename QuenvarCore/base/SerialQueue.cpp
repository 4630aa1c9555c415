#include "QuenvarCore/base/SerialQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>

namespace quenvar {

// Shared by the queue and its thread, so that the thread can finish after a queue destroyed from within.
class SerialQueue::Core final : public detail::WorkSink {
public:
    Core(std::string label, UncaughtWorkHandler uncaught)
        : label_(std::move(label))
        , uncaught_(std::move(uncaught)) {}

    const std::string& label() const noexcept { return label_; }

    bool offer(std::function<void()>& work) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            pending_.push_back(std::move(work));
        }
        available_.notify_one();
        return true;
    }

    // Answers whether it was open.
    bool close() {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            closed_ = true;
        }
        available_.notify_all();
        return true;
    }

    void setWorker(std::thread::id id) {
        std::lock_guard lock(mutex_);
        worker_ = id;
    }

    bool isWorker() const noexcept {
        std::lock_guard lock(mutex_);
        return worker_ == std::this_thread::get_id();
    }

    void run() {
        // The kernel keeps 15 bytes of a thread's name: the label's last part says the most.
        const std::size_t lastDot = label_.rfind('.');
        const std::string name = lastDot == std::string::npos ? label_ : label_.substr(lastDot + 1);
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        std::unique_lock lock(mutex_);
        for (;;) {
            available_.wait(lock, [this] { return closed_ || !pending_.empty(); });
            if (pending_.empty()) {
                return;
            }
            std::function<void()> work = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            runOne(work);
            // Whatever the block captured goes here, outside the lock: its destructors may post again.
            work = nullptr;
            lock.lock();
        }
    }

private:
    void runOne(std::function<void()>& work) noexcept {
        try {
            work();
        } catch (...) {
            if (!uncaught_) {
                std::terminate();
            }
            uncaught_(std::current_exception());
        }
    }

    const std::string label_;
    const UncaughtWorkHandler uncaught_;
    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> pending_;
    bool closed_ = false;
    std::thread::id worker_;
};

SerialQueue::SerialQueue(std::string label, UncaughtWorkHandler uncaught)
    : core_(std::make_shared<Core>(std::move(label), std::move(uncaught))) {
    worker_ = std::thread([core = core_] { core->run(); });
    core_->setWorker(worker_.get_id());
}

SerialQueue::~SerialQueue() {
    close();
}

const std::string& SerialQueue::label() const noexcept {
    return core_->label();
}

void SerialQueue::close() {
    // Only the call that closes it ends the thread; later ones find it closed.
    if (!core_->close()) {
        return;
    }
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::post(std::function<void()> work) {
    if (!core_->offer(work)) {
        refuse(ExecutorError::Code::closed);
    }
}

void SerialQueue::refuse(ExecutorError::Code code) const {
    throw ExecutorError(code);
}

bool SerialQueue::isCurrent() const noexcept {
    return core_->isWorker();
}

std::shared_ptr<detail::WorkSink> SerialQueue::sink() const noexcept {
    return core_;
}

} // namespace quenvar

/*
 * Runs posted work on threads started on demand, which take blocks from one shared queue in the
 * order they were added. One mutex guards the queue, the thread list, the idle count and the
 * closed flag, and is released while a block runs. Each thread holds a share of the core, so it
 * can outlive the pool object.
 */
#include "QuenvarCore/base/ThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quenvar {

class ThreadPool::Core final : public detail::WorkSink, public std::enable_shared_from_this<Core> {
public:
    Core(std::size_t maximumThreads, UncaughtWorkHandler uncaught)
        : maximumThreads_(std::max<std::size_t>(maximumThreads, 1))
        , uncaught_(std::move(uncaught)) {}

    bool offer(std::function<void()>& work) override {
        std::unique_lock lock(mutex_);
        if (closed_) {
            return false;
        }
        pending_.push_back(std::move(work));
        // Idle threads are weighed against the work already waiting, since one that was notified
        // counts as idle until it wakes. With one idle and one block queued before this one, 1 > 1
        // fails and another thread is started if the limit allows.
        if (idle_ > pending_.size() - 1) {
            lock.unlock();
            available_.notify_one();
            return true;
        }
        if (threads_.size() < maximumThreads_) {
            try {
                threads_.emplace_back([core = shared_from_this()] { core->run(); });
            } catch (const std::system_error&) {
                // No thread now: the work waits for a thread that frees up.
                if (threads_.empty()) {
                    pending_.pop_back();
                    throw;
                }
            }
        }
        return true;
    }

    void close() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            // Taken out under the lock but joined outside it, because the workers need the mutex
            // to drain the queue.
            threads.swap(threads_);
        }
        available_.notify_all();
        for (std::thread& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // A block that destroys the pool runs on this thread, which cannot join itself.
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            available_.wait(lock, [this] { return closed_ || !pending_.empty(); });
            --idle_;
            // Closing alone doesn't end a thread: it leaves once the queue is empty too.
            if (pending_.empty()) {
                return;
            }
            std::function<void()> work = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
                if (!uncaught_) {
                    std::terminate();
                }
                uncaught_(std::current_exception());
            }
            // Captured objects are destroyed before relocking, as their destructors may post here
            // again and would deadlock on the mutex.
            work = nullptr;
            lock.lock();
        }
    }

    const std::size_t maximumThreads_;
    const UncaughtWorkHandler uncaught_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::function<void()>> pending_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

ThreadPool::ThreadPool(std::size_t maximumThreads, UncaughtWorkHandler uncaught)
    : core_(std::make_shared<Core>(maximumThreads, std::move(uncaught))) {}

ThreadPool::~ThreadPool() {
    core_->close();
}

ThreadPool& ThreadPool::shared() {
    // The core count may be reported as 0, so the limit is at least four.
    static ThreadPool* const pool = new ThreadPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
}

std::shared_ptr<detail::WorkSink> ThreadPool::sink() const noexcept {
    return core_;
}

} // namespace quenvar

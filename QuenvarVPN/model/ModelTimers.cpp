/*
 * Implements the model's timers with QTimer and builds a cancellable sleep on top of them. A
 * sleeping coroutine arms a one-shot timer and a stop callback that share one state; whichever
 * ends it first posts the resumption to the event loop, and the other then does nothing. The sleep
 * reports true only when the timer won and no stop has been requested by the time the coroutine
 * resumes.
 */
#include "QuenvarVPN/model/ModelTimers.h"

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <coroutine>

namespace quenvar {
namespace {

class QtModelTimer final : public ModelTimer {
public:
    QtModelTimer(std::chrono::milliseconds interval, bool repeat, std::function<void()> fire) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setSingleShot(!repeat);
        timer_.setInterval(interval);
        // The timer is its own receiver, so destroying this object also drops the connection and
        // no further call comes.
        QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire));
        timer_.start();
    }

private:
    QTimer timer_;
};

class QtModelTimers final : public ModelTimers {
public:
    std::unique_ptr<ModelTimer> singleShot(std::chrono::milliseconds delay, std::function<void()> fire) override {
        return std::make_unique<QtModelTimer>(delay, false, std::move(fire));
    }
    std::unique_ptr<ModelTimer> repeating(std::chrono::milliseconds interval, std::function<void()> fire) override {
        return std::make_unique<QtModelTimer>(interval, true, std::move(fire));
    }
};

// What the timer and the stop request race for: the first of them resumes the sleeper, through the event loop.
struct SleepState {
    std::coroutine_handle<> sleeper;
    std::atomic<bool> ended{false};
    bool slept = false;

    void end(bool completed) {
        // The atomic exchange lets one caller through, even when the timer and a stop on another
        // thread arrive together; a second resume of the same handle would be undefined behaviour.
        if (ended.exchange(true)) {
            return;
        }
        slept = completed;
        // Posted, not called: the sleeper may destroy the timer that is calling us, and a stop may come from any
        // thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle = sleeper] { handle.resume(); }, Qt::QueuedConnection);
    }
};

class SleepAwaiter {
public:
    SleepAwaiter(ModelTimers& timers, std::chrono::milliseconds delay, std::stop_token stop)
        : timers_(timers)
        , delay_(delay)
        , stop_(std::move(stop))
        , state_(std::make_shared<SleepState>()) {}

    bool await_ready() const noexcept { return stop_.stop_requested(); }

    void await_suspend(std::coroutine_handle<> sleeper) {
        state_->sleeper = sleeper;
        // The awaiter alone owns the state. The callbacks hold weak references, so one that
        // outlives the sleep finds nothing to end.
        std::weak_ptr<SleepState> weak = state_;
        timer_ = timers_.singleShot(delay_, [weak] {
            if (const auto state = weak.lock()) {
                state->end(true);
            }
        });
        // If the stop was requested after await_ready, this constructor runs the callback at once;
        // it merely posts, so the suspension completes first.
        stopCallback_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop_, [weak] {
            if (const auto state = weak.lock()) {
                state->end(false);
            }
        });
    }

    // A stop that arrives between the timer's end and the posted resumption still turns the result
    // into false.
    bool await_resume() const noexcept { return !stop_.stop_requested() && state_->slept; }

private:
    ModelTimers& timers_;
    std::chrono::milliseconds delay_;
    std::stop_token stop_;
    std::shared_ptr<SleepState> state_;
    std::unique_ptr<ModelTimer> timer_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> stopCallback_;
};

} // namespace

ModelTimers& ModelTimers::qt() {
    static QtModelTimers* timers = new QtModelTimers();
    return *timers;
}

QCoro::Task<bool> sleepFor(ModelTimers& timers, std::chrono::milliseconds delay, std::stop_token stop) {
    co_return co_await SleepAwaiter(timers, delay, std::move(stop));
}

} // namespace quenvar

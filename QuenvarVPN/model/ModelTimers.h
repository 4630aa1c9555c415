#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stop_token>

namespace quenvar {

// One scheduled call of ModelTimers. Destroying it cancels every call that has not come yet.
class ModelTimer {
public:
    virtual ~ModelTimer() = default;
};

// The model's timers, all on the main thread. The application uses QTimers; tests drive a manual set without waiting.
class ModelTimers {
public:
    virtual ~ModelTimers() = default;

    // Calls `fire` once, `delay` from now.
    virtual std::unique_ptr<ModelTimer> singleShot(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Calls `fire` every `interval`, the first time one interval from now.
    virtual std::unique_ptr<ModelTimer> repeating(std::chrono::milliseconds interval, std::function<void()> fire) = 0;

    // QTimers of the calling (main) thread's event loop.
    static ModelTimers& qt();
};

// Sleeps on the main thread: true once the whole delay has passed, false as soon as `stop` is requested (at once when
// it already was). The coroutine always resumes from the event loop, never inside the call that ends the sleep.
QCoro::Task<bool> sleepFor(ModelTimers& timers, std::chrono::milliseconds delay, std::stop_token stop);

} // namespace quenvar

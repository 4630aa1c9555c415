#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>
#include <stop_token>

namespace quenvar {

// The handle of one task of the model on the main thread: it can be asked to stop (its stop token) and tells when
// the task has ended. The task starts on the event loop's next turn, so whoever starts it keeps the handle before any
// of its code runs; an exception ends it like a return.
class ModelTask : public QObject {
    Q_OBJECT

public:
    using Body = std::function<QCoro::Task<>(std::stop_token stop)>;

    static std::shared_ptr<ModelTask> start(Body body);

    void cancel() noexcept { stop_.request_stop(); }
    bool isCancelled() const noexcept { return stop_.stop_requested(); }
    bool isFinished() const noexcept { return finished_; }
    std::stop_token stopToken() const noexcept { return stop_.get_token(); }

    // Awaits the end; at once when the task has ended.
    QCoro::Task<> finished();

signals:
    void ended();

private:
    explicit ModelTask(Body body)
        : body_(std::move(body)) {}

    static QCoro::Task<> run(std::shared_ptr<ModelTask> task);

    // Kept until the body's coroutine has ended: a lambda coroutine's captures live in the lambda.
    Body body_;
    std::stop_source stop_;
    bool finished_ = false;
};

using ModelTaskHandle = std::shared_ptr<ModelTask>;

// Cancels the task, if any, and clears the handle.
inline void cancelAndClear(ModelTaskHandle& handle) noexcept {
    if (handle) {
        handle->cancel();
        handle.reset();
    }
}

} // namespace quenvar

#include "QuenvarVPN/model/ModelTask.h"

#include <QCoreApplication>
#include <qcoro/qcorosignal.h>

namespace quenvar {

std::shared_ptr<ModelTask> ModelTask::start(Body body) {
    std::shared_ptr<ModelTask> task(new ModelTask(std::move(body)));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [task] { run(task); }, Qt::QueuedConnection);
    return task;
}

QCoro::Task<> ModelTask::run(std::shared_ptr<ModelTask> task) {
    try {
        co_await task->body_(task->stop_.get_token());
    } catch (...) {
        // Every body reports its own failures; an escaped one still ends the task.
    }
    task->finished_ = true;
    emit task->ended();
}

QCoro::Task<> ModelTask::finished() {
    if (finished_) {
        co_return;
    }
    co_await qCoro(this, &ModelTask::ended);
}

} // namespace quenvar

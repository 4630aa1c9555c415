/*
 * Supplies the texts of ExecutorError and the default post, which hands work to the sink and turns
 * a refusal into an exception.
 */
#include "QuenvarCore/base/Executor.h"

namespace quenvar {

ExecutorError::ExecutorError(Code code)
    : Error(code == Code::closed ? "The queue is closed."
                                 : "A synchronous call from the queue's own thread would never return.")
    , code_(code) {}

void Executor::post(std::function<void()> work) {
    if (!sink()->offer(work)) {
        throw ExecutorError(ExecutorError::Code::closed);
    }
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Executor.h"

#include <functional>
#include <utility>

namespace quenvar {

// Posts one block on `queue` that asks `condition(argument)` there, when the block runs, and runs `work` only when
// it answers true: the condition sees the state of the moment the work would start, not that of the post. The caller
// does not wait. A queue that takes no more work throws ExecutorError closed, and nothing runs.
template <typename Condition, typename Argument, typename Work>
void dispatchAsyncWhen(Executor& queue, Condition condition, Argument argument, Work work) {
    queue.post([condition = std::move(condition), argument = std::move(argument), work = std::move(work)]() mutable {
        if (std::invoke(condition, argument)) {
            std::invoke(work);
        }
    });
}

} // namespace quenvar

/*
 * Sets up the helper's serial queue with its label and a logger for failed work, and translates
 * the base queue's refusals into OperationsQueueError.
 */
#include "helper/OperationsQueue.h"

#include "QuenvarCore/diagnostics/DebugLog.h"

namespace quenvar {

OperationsQueueError::OperationsQueueError(Code code)
    : Error(code == Code::closed ? "The operations queue is closed."
                                 : "A synchronous submit from the operations queue's own worker would never return.")
    , code_(code) {}

OperationsQueue::OperationsQueue()
    : SerialQueue("org.quenvar.vpn.helper.operations", [](std::exception_ptr failure) {
        DebugLog::error(DebugLog::Component::vpn, "operations-queue", failure);
    }) {}

// Any executor code other than closed is reported as reentrant. It has to throw, as the
// declaration promises that it never returns.
void OperationsQueue::refuse(ExecutorError::Code code) const {
    throw OperationsQueueError(code == ExecutorError::Code::closed ? OperationsQueueError::Code::closed
                                                                   : OperationsQueueError::Code::reentrant);
}

} // namespace quenvar

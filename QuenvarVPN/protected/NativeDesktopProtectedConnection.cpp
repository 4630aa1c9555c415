/*
 * Keeps the process's one slot for a retained attempt and reads it under `lock`.
 */
#include "QuenvarVPN/protected/NativeDesktopProtectedConnection.h"

#include "QuenvarVPN/routing/NativeRoutingError.h"

namespace quenvar {

NativeDesktopProtectedConnection& NativeDesktopProtectedConnection::shared() {
    // Never destroyed: a release may still be running on a worker when the process exits.
    static NativeDesktopProtectedConnection* connection = new NativeDesktopProtectedConnection();
    return *connection;
}

std::shared_ptr<NativeDesktopImportAttempt> NativeDesktopProtectedConnection::retainedAttempt() {
    std::lock_guard guard(lock);
    return retained;
}

QCoro::Task<NativeDesktopProtectedConnection::Connected>
NativeDesktopProtectedConnection::connect(std::string, std::string, std::optional<std::string>, Configure) {
    // The co_return below is not reached, but it makes this function a coroutine: the exception is
    // stored in the task and comes out where the caller awaits it, not at the call.
    throw NativeRoutingError(NativeRoutingError::Code::unavailable);
    co_return Connected{};
}

QCoro::Task<bool> NativeDesktopProtectedConnection::release() {
    co_return retainedAttempt() == nullptr;
}

} // namespace quenvar

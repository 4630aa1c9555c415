#include "QuenvarVPN/protected/NativeDesktopProtectedConnection.h"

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

QCoro::Task<bool> NativeDesktopProtectedConnection::release() {
    co_return retainedAttempt() == nullptr;
}

} // namespace quenvar

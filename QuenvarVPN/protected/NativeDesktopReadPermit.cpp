/*
 * Latches a flag under the mutex, so a release that comes before the wait is not lost.
 */
#include "QuenvarVPN/protected/NativeDesktopReadPermit.h"

namespace quenvar {

void NativeDesktopReadPermit::wait() {
    std::unique_lock lock(lock_);
    released_.wait(lock, [this] { return isReleased_; });
}

void NativeDesktopReadPermit::release() {
    {
        std::lock_guard lock(lock_);
        isReleased_ = true;
    }
    released_.notify_all();
}

} // namespace quenvar

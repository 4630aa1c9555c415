#pragma once

#include "QuenvarVPN/protected/NativeDesktopImportAttempt.h"

#include <memory>
#include <mutex>
#include <qcoro/qcorotask.h>

namespace quenvar {

// The protected connection of the process: the attempt a protected connect left running, until the model releases
// it at a disconnect or exit. At most one attempt is retained; `lock` guards it and is never held across an await.
class NativeDesktopProtectedConnection {
public:
    // Created on first use (thread-safe) and never destroyed.
    static NativeDesktopProtectedConnection& shared();

    std::mutex lock;
    std::shared_ptr<NativeDesktopImportAttempt> retained; // guarded by lock

    // The retained attempt, read under the lock.
    std::shared_ptr<NativeDesktopImportAttempt> retainedAttempt();

    // Ends the retained attempt and forgets it when it ended cleanly; true when nothing is left retained. With
    // nothing retained it answers true at once. Ending a running attempt belongs to the protected flows, which
    // are not built yet: until then a retained attempt stays retained and the release is not confirmed.
    QCoro::Task<bool> release();
};

} // namespace quenvar

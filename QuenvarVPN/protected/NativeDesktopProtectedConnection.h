#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarVPN/protected/NativeDesktopImportAttempt.h"
#include "QuenvarVPN/routing/NativeRoute.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <qcoro/qcorotask.h>
#include <string>

namespace quenvar {

// The protected connection of the process: the attempt a protected connect left running, until the model releases
// it at a disconnect or exit. At most one attempt is retained; `lock` guards it and is never held across an await.
class NativeDesktopProtectedConnection {
public:
    // Created on first use (thread-safe) and never destroyed.
    static NativeDesktopProtectedConnection& shared();

    std::mutex lock;
    std::shared_ptr<NativeDesktopImportAttempt> retained; // guarded by lock

    // What a protected connect gives: the route it runs, the helper configuration it started and the helper's answer.
    struct Connected {
        std::shared_ptr<const NativeRoute> route;
        std::string runtime;
        HelperResponse response;
    };
    // Turns the chosen route's Xray configuration into the helper configuration, or throws. Called on the main thread.
    using Configure = std::function<std::string(const std::string& routeConfiguration)>;

    // Connects through the service's protected runtime. The protected flows are not built yet: until then it throws
    // NativeRoutingError unavailable and retains nothing.
    QCoro::Task<Connected> connect(std::string subscriptionURL, std::string installationID,
                                   std::optional<std::string> location, Configure configure);

    // The retained attempt, read under the lock.
    std::shared_ptr<NativeDesktopImportAttempt> retainedAttempt();

    // Ends the retained attempt and forgets it when it ended cleanly; true when nothing is left retained. With
    // nothing retained it answers true at once. Ending a running attempt belongs to the protected flows, which
    // are not built yet: until then a retained attempt stays retained and the release is not confirmed.
    QCoro::Task<bool> release();
};

} // namespace quenvar

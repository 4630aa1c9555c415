/*
 * Restores saved settings once, after the survivors are gone; the mutex keeps concurrent callers
 * from restoring twice.
 */
#include "helper/StartupRetirement.h"

namespace quenvar {

StartupRetirement::StartupRetirement(std::function<bool()> retireSurvivors, std::function<void()> restore)
    : retireSurvivors_(std::move(retireSurvivors))
    , restore_(std::move(restore)) {}

bool StartupRetirement::retire() {
    std::lock_guard lock(mutex_);
    // An empty function counts as no survivors.
    if (retireSurvivors_ && !retireSurvivors_()) {
        return false;
    }
    if (!restored_) {
        // Set before the call, so a restore that throws is not repeated by the next stop.
        restored_ = true;
        if (restore_) {
            restore_();
        }
    }
    return true;
}

void StartupRetirement::atStartUp(XrayService& service, std::ostream& standardError) {
    if (retire()) {
        return;
    }
    service.withState([](XrayServiceState& state) { state.retirementUnconfirmed = true; });
    standardError << survivorsRemainLine << std::flush;
}

} // namespace quenvar

#pragma once

#include "helper/XrayService.h"

#include <functional>
#include <mutex>
#include <ostream>
#include <string_view>

namespace quenvar {

inline constexpr std::string_view survivorsRemainLine =
    "Quenvar: cores of an earlier run are still running; its saved settings stay until a stop.\n";

// What an earlier run set (its saved proxy, its session DNS) is put back only once no core or tunnel owner of it
// runs: never behind a live core. The start-up tries first; while a survivor remains, each stop with no core of its
// own tries again, and the first that finds none left runs the start-up's restores.
class StartupRetirement {
public:
    // `retireSurvivors`: true when none remains (SurvivingCores::retire in the daemon). `restore`: the start-up's
    // restores; they report their own failures.
    StartupRetirement(std::function<bool()> retireSurvivors, std::function<void()> restore);

    // Retires the survivors and, the first time none remains, runs the restores. True when none remains.
    bool retire();

    // The daemon's step before the restores and the socket: retire(); while a survivor remains the service is
    // marked as after an unconfirmed stop (status says so, the next stop or start tries again) and one line goes to
    // standard error.
    void atStartUp(XrayService& service, std::ostream& standardError);

private:
    std::mutex mutex_;
    std::function<bool()> retireSurvivors_;
    std::function<void()> restore_;
    bool restored_ = false;
};

} // namespace quenvar

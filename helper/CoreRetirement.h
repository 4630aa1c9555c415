#pragma once

#include <memory>

namespace quenvar {

class CoreProcess;

// Grace and kill waits of the helper's cores.
struct CoreRetirementTimes {
    int graceMilliseconds;
    int killMilliseconds;
    bool operator==(const CoreRetirementTimes&) const = default;
};
inline constexpr CoreRetirementTimes xrayRetirementTimes{3000, 1000};
inline constexpr CoreRetirementTimes singBoxRetirementTimes{2000, 1000};

// NativeChildRetirement on a core: SIGTERM, the grace wait, SIGKILL, the kill wait, signals through the core's
// pidfd. True when the core is known to be gone (at once when it does not run).
bool retireCoreProcess(const std::shared_ptr<CoreProcess>& core, CoreRetirementTimes times);

} // namespace quenvar

#pragma once

#include "helper/TunnelInspector.h"

namespace quenvar {

// The system's answer: a core's process identifier from the moment it is launched until its watcher reaps it.
class RunningCoreProbe final : public CoreProcessProbe {
public:
    std::optional<pid_t> runningProcessID(const std::shared_ptr<CoreProcess>& process) override;
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/platform/TunnelOwnership.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "helper/CoreRetirement.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenvar {

// What an earlier run of the helper may have left running: its cores (if they outlived it) and whatever holds its
// tunnel.
enum class SurvivorKind { singBox, xray, tunnelOwner };

// The core a /proc/PID/exe link names: the tools directory's sing-box or xray, also once the file was removed or
// replaced (" (deleted)"); none for any other path. `tools` is the directory as the kernel renders paths (links
// resolved).
std::optional<SurvivorKind> coreExecutableKind(std::string_view executableLink, const std::filesystem::path& tools);

// A survivor's retirement: sing-box's times for sing-box, Xray's for Xray and for any other owner of the tunnel.
CoreRetirementTimes survivorRetirementTimes(SurvivorKind kind);

struct Survivor {
    pid_t pid = 0;
    UniqueFd pidfd;
    SurvivorKind kind = SurvivorKind::xray;
};

// Finds and retires survivors, among the processes running under the helper's own account (as its cores do):
// those whose executable is the tools directory's sing-box or xray, seen from this helper's mount namespace (where
// that path names those files), and those of this network namespace that hold the tunnel device carrying the
// tunnel address. Each is pinned by a pidfd before it is looked at, so no signal reaches a process that merely
// reused a survivor's id.
class SurvivingCores {
public:
    // `tunnelDevice`: the interface that carries the tunnel address now, if any.
    SurvivingCores(std::filesystem::path toolsDirectory, std::function<std::optional<std::string>()> tunnelDevice,
                   TunnelOwnership& ownership);

    // Sing-box first, then Xray, then other tunnel owners (the order of a stop), each in process-id order.
    std::vector<Survivor> find();
    // Retires each survivor (SIGTERM, its grace, SIGKILL, its kill wait). True when none remains.
    bool retire();

private:
    std::filesystem::path toolsDirectory_;
    std::function<std::optional<std::string>()> tunnelDevice_;
    TunnelOwnership& ownership_;
};

} // namespace quenvar

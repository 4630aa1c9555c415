#pragma once

#include "QuenvarCore/platform/linux/LinuxRouteInspector.h"
#include "QuenvarCore/platform/linux/NetworkManagerPPPInterfaces.h"
#include "QuenvarCore/platform/linux/ProcTunnelOwnership.h"
#include "QuenvarCore/platform/linux/SeatConsoleUser.h"
#include "helper/OperationsQueue.h"
#include "helper/ProtectedCommands.h"
#include "helper/RunningCoreProbe.h"
#include "helper/SessionFacilities.h"
#include "helper/SurvivingCores.h"
#include "helper/SystemProxy.h"
#include "helper/TunnelInspector.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

inline constexpr std::string_view proxySnapshotFileName = "proxy-snapshot.plist";

// The system's facilities of the sessions, owned for the life of the daemon: rtnetlink look-ups,
// NetworkManager's PPP devices, procfs tunnel owners, the desktop proxy with its snapshot and the watch of logind
// while a snapshot entry waits for its user, the session DNS store, OpenSSL's random bytes, curl's health check, the
// real cores and the survivors of an earlier run.
class SystemSessionFacilities {
public:
    // `queue` takes the core exits and runs the core launches.
    SystemSessionFacilities(XrayService& service, SystemPaths paths, OperationsQueue& queue);
    SystemSessionFacilities(const SystemSessionFacilities&) = delete;
    SystemSessionFacilities& operator=(const SystemSessionFacilities&) = delete;

    SystemProxy& proxy() noexcept { return proxy_; }
    RouteInspector& routes() noexcept { return routes_; }
    CoreProcessProbe& cores() noexcept { return cores_; }
    // The cores and tunnel owners an earlier run left, found in procfs.
    SurvivingCores& survivors() noexcept { return survivors_; }
    TunnelInspector& inspector() noexcept { return inspector_; }
    // Refers to this object's members: it must outlive every session built on the result.
    SessionFacilities facilities();
    // The product's protected runtime (its verified launch and bootstrap, the registry of its child) and the
    // watchdog on the operations queue; the same lifetime rule.
    ProtectedFacilities protectedFacilities();

private:
    SystemPaths paths_;
    OperationsQueue& queue_;
    LinuxRouteInspector routes_;
    NetworkManagerPPPInterfaces pppInterfaces_;
    ProcTunnelOwnership ownership_;
    RunningCoreProbe cores_;
    SeatConsoleUser seat_;
    SystemProxy proxy_;
    TunnelInspector inspector_;
    SurvivingCores survivors_;
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/TunnelInterfaceName.h"
#include "helper/CoreEnvironment.h"
#include "helper/CoreLaunch.h"
#include "helper/CoreRetirement.h"
#include "helper/OtherVPNDetection.h"
#include "helper/ProofLoop.h"
#include "helper/TunnelHealth.h"
#include "helper/XrayService.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quenvar {

class CodedServiceJournal;
class NativeDesktopProtectedSession;

// What the protected runtime tells the ordinary session. Until the protected commands exist no runtime child is
// ever retained and no protected session is held, so the defaults answer that way.
struct ProtectedRuntimeHooks {
    // A runtime child is still retained process-wide.
    std::function<bool()> hasRetained = [] {
        return false;
    };
    // Retires it; false when that is not confirmed.
    std::function<bool()> retireRetained = [] {
        return true;
    };
    // Closes a held protected session (its runtime child retired); false when that is not confirmed. Nothing holds
    // one yet, so the default never claims a session is gone.
    std::function<bool(const std::shared_ptr<NativeDesktopProtectedSession>&)> closeSession =
        [](const std::shared_ptr<NativeDesktopProtectedSession>&) {
            return false;
        };
};

// Starting the cores, their configurations written through the state directory the start checked. The defaults
// are launchXray and launchMixedSingBox with the session's paths, environment and clock.
struct CoreLauncher {
    std::function<LaunchedXray(const RuntimeFiles& files, std::string_view configuration,
                               std::vector<std::string>& timeline, Clock::MonotonicTime started,
                               const CoreLaunchHooks& hooks)>
        launchXray;
    std::function<std::shared_ptr<CoreProcess>(const RuntimeFiles& files, std::string_view document,
                                               const std::shared_ptr<CodedServiceJournal>& journal,
                                               const CoreLaunchHooks& hooks)>
        launchMixedSingBox;
};

// Everything start and stop reach outside the service state, so that tests drive both through doubles and the
// daemon wires the system's facilities in one place. The members without a default must be set.
struct SessionFacilities {
    SystemPaths paths;
    uid_t stateDirectoryOwner = 0; // the helper runs as root; tests as whoever runs them
    CoreEnvironment helperEnvironment;
    const Clock* clock = &Clock::system(); // every deadline and the timeline
    // Between polls; empty: a real sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    // A TCP connect to 127.0.0.1 on the port succeeds.
    std::function<bool(std::uint16_t port)> isLocalPortOpen;
    // The interface that carries an IPv4 address.
    std::function<std::optional<std::string>(std::string_view ipv4Address)> interfaceName;
    // Route look-ups: the default route, the probe destinations, the other-VPN check.
    RouteInspection routes;
    // The device name sing-box creates its tunnel under.
    TunnelInterfaceChooser chooseTunnelInterface;
    std::shared_ptr<RandomSource> random;
    XrayService::SystemDNSStoreFactory makeDNSStore;
    std::function<void()> applySystemProxy;   // throws its SystemError
    std::function<void()> restoreSystemProxy; // throws its SystemError
    TunnelHealthCheck healthCheck;            // empty: TunnelHealth::check over the system's curl
    CoreLauncher launcher;
    // Empty: retireCoreProcess.
    std::function<bool(const std::shared_ptr<CoreProcess>&, CoreRetirementTimes)> retireCore;
    // True when no protected tunnel is recorded or its routes went in time.
    std::function<bool()> waitForProtectedRoutesGone;
    // Retires what an earlier run of the helper left running (its cores, the owners of its tunnel); a stop that
    // holds no core of its own asks before it restores anything. True when none remains; empty: nothing to retire.
    std::function<bool()> retireSurvivors;
    // The last non-empty line of xray.log; empty function or no line: none.
    std::function<std::optional<std::string>()> lastCoreLogLine;
    ProtectedRuntimeHooks protectedRuntime;
    // Hands a block to the helper's serial operations queue (core exits); must not block.
    OperationsEnqueue enqueue;
    // Runs a core's launch on the thread that lives as long as the helper (the operations queue's worker), since
    // the kernel ties a core's parent-death signal to the thread that spawned it; empty: the calling thread.
    std::function<void(const std::function<void()>&)> onSpawnThread;
};

} // namespace quenvar

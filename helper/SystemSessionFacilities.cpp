/*
 * Joins the daemon's long-lived system objects into two sets of callbacks, one for session work in
 * general and one for the protected runtime. The constructor links the desktop proxy, the tunnel
 * inspector and the survivor search to shared look-up members, and the callbacks later forward to
 * those members or to process-wide registries. Proxy retries, enqueued work, core launches and the
 * watchdog are given the same operations queue. Callbacks that capture this object hold a plain
 * pointer to it, so it must be alive when they run.
 */
#include "helper/SystemSessionFacilities.h"

#include "QuenvarCore/platform/NetworkInspection.h"
#include "QuenvarCore/platform/linux/GnomeProxySettings.h"
#include "QuenvarCore/platform/linux/LinuxDNSPaths.h"
#include "QuenvarCore/platform/linux/LinuxSystemDNSStore.h"
#include "QuenvarCore/platform/linux/LoginSessionWatch.h"
#include "QuenvarCore/runtime/NativeDesktopDNSProbe.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeChild.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"
#include "helper/CoreProcess.h"
#include "helper/HelperMessages.h"
#include "helper/ReleasedRuntime.h"
#include "helper/StatusCommands.h"
#include "helper/SystemDNSLease.h"

#include <exception>
#include <iostream>

namespace quenvar {

// Members are built in the order the header declares them, not the order listed here, so the paths
// and look-up objects must stay declared above the proxy, inspector and survivors that use them.
// `paths` is moved from at once, which is why the later initialisers read `paths_`. The two empty
// entries leave the inspector's sleep and its lease question to its own defaults.
SystemSessionFacilities::SystemSessionFacilities(XrayService& service, SystemPaths paths, OperationsQueue& queue)
    : paths_(std::move(paths))
    , queue_(queue)
    , proxy_([this] { return std::make_unique<GnomeProxySettings>(seat_); },
             paths_.helperStateDirectory / proxySnapshotFileName,
             [this](std::function<void()> retry) {
                 // The retry runs on the operations queue, one operation at a time with every command.
                 return watchLoginSessions(LinuxDNSPaths::standard(paths_).systemBus, [this, retry = std::move(retry)] {
                     // The retry is copied into the posted work, so that work does not depend on
                     // the watch callback still existing when the queue reaches it.
                     queue_.post([retry] {
                         try {
                             // A standard exception ends here as one line on standard error
                             // instead of unwinding into the queue.
                             retry();
                         } catch (const std::exception&) {
                             std::cerr << HelperMessage::proxyRestoreFailed << std::flush;
                         }
                     });
                 });
             })
    , inspector_(service,
                 TunnelInspector::Facilities{routes_,
                                             ownership_,
                                             cores_,
                                             [](const std::shared_ptr<SystemDNSLease>& lease) { lease->release(); },
                                             Clock::system(),
                                             {},
                                             {}})
    , survivors_(
          paths_.helperToolsDirectory, [this] { return routes_.interfaceName(tunnelAddress); }, ownership_) {}

SessionFacilities SystemSessionFacilities::facilities() {
    SessionFacilities facilities;
    facilities.paths = paths_;
    facilities.helperEnvironment = helperProcessEnvironment();
    facilities.isLocalPortOpen = [](std::uint16_t port) {
        return isLocalPortOpen(port);
    };
    facilities.interfaceName = [this](std::string_view address) {
        return routes_.interfaceName(address);
    };
    facilities.routes = systemRouteInspection(routes_, pppInterfaces_);
    facilities.chooseTunnelInterface = systemTunnelInterfaceChooser();
    facilities.random = makeSystemRandomSource();
    // The DNS paths are worked out once, when the set is built, and the callback keeps its own
    // copy; only the store is requested on each call.
    facilities.makeDNSStore = [dnsPaths = LinuxDNSPaths::standard(paths_)]() -> std::shared_ptr<SystemDNSStore> {
        return makeSystemDNSStore(dnsPaths);
    };
    facilities.applySystemProxy = [this] {
        proxy_.applySystemProxy();
    };
    facilities.restoreSystemProxy = [this] {
        proxy_.restoreSystemProxy();
    };
    facilities.waitForProtectedRoutesGone = [this] {
        return inspector_.waitForProtectedRoutesGone();
    };
    facilities.lastCoreLogLine = [paths = paths_] {
        return lastCoreLogLine(paths);
    };
    facilities.enqueue = [this](std::function<void()> work) {
        queue_.post(std::move(work));
    };
    facilities.onSpawnThread = [this](const std::function<void()>& launch) {
        queue_.runOnWorker(launch);
    };
    // The registry is reached through static calls, so these callbacks need nothing from this
    // object and work on the same registry as `cancelRetained` in the protected set.
    facilities.protectedRuntime.hasRetained = [] {
        return NativeDesktopRuntimeChild::Registry::hasRetained();
    };
    facilities.protectedRuntime.retireRetained = [] {
        return NativeDesktopRuntimeChild::Registry::retireRetained();
    };
    facilities.protectedRuntime.closeSession = [](const std::shared_ptr<NativeDesktopProtectedSession>& session) {
        return session->close();
    };
    return facilities;
}

ProtectedFacilities SystemSessionFacilities::protectedFacilities() {
    ProtectedFacilities facilities;
    facilities.createSession = [](std::string_view attempt, NativeDesktopPhysicalIdentity physical,
                                  NativeDesktopProtectedSession::Intent intent) {
        // The session receives a launch callback, not a launched child, so the released
        // configuration is read when that callback runs.
        return NativeDesktopProtectedSession::create(attempt, std::move(physical), intent, [] {
            return NativeDesktopRuntimeLauncher::launchVerified(releasedRuntimeConfiguration());
        });
    };
    facilities.bootstrap = [](const NativeDesktopPhysicalIdentity& identity) {
        return NativeDesktopRuntimeLauncher::bootstrap(identity, releasedRuntimeConfiguration());
    };
    facilities.cancelRetained = [] {
        NativeDesktopRuntimeChild::Registry::cancelRetained();
    };
    facilities.probeDNS = [](const std::function<bool()>& stillWanted) {
        return NativeDesktopDNSProbe::probe(stillWanted);
    };
    facilities.interfaceIndex = [this](std::string_view name) {
        return routes_.interfaceIndex(name);
    };
    facilities.watchdogScheduler = &TimerScheduler::shared();
    // Borrowed, and the same queue that `enqueue` posts to.
    facilities.watchdogQueue = &queue_;
    return facilities;
}

} // namespace quenvar

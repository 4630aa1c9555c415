#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "helper/CoreEnvironment.h"
#include "helper/CoreProcess.h"
#include "helper/RuntimeFiles.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

inline constexpr std::string_view xrayExecutableName = "xray";
inline constexpr std::string_view singBoxExecutableName = "sing-box";
inline constexpr std::string_view coreJournalName = "xray.log";

// Xray: "run -c runtime.json" in the helper-tools directory, with the helper's own environment and
// XRAY_LOCATION_ASSET set to the helper-tools directory.
CoreCommand xrayCoreCommand(const SystemPaths& paths, const CoreEnvironment& helperEnvironment);
// The sing-box of the "Xray + sing-box TUN" backend: "run -c sing-box.json" in the helper's own working directory,
// with the helper's own environment and QUENVAR_ROUTING_DIAGNOSTICS=1.
CoreCommand mixedSingBoxCoreCommand(const SystemPaths& paths, const CoreEnvironment& helperEnvironment);

// The sing-box capture of a protected connect: "run -c sing-box.json" in the helper's own working directory, with
// exactly PATH=/usr/bin:/bin:/usr/sbin:/sbin and QUENVAR_ROUTING_DIAGNOSTICS=1: nothing of the helper's environment.
CoreCommand protectedCaptureCoreCommand(const SystemPaths& paths);

// Runs a block later on the helper's serial operations queue, asynchronously.
using OperationsEnqueue = std::function<void(std::function<void()>)>;

// A core's termination handler: on the watcher thread it only loads the owner (the service) and the core from
// their weak references and, when both still exist, hands `onQueue` to the operations queue. There the references
// are loaded once more, so a queued block keeps neither alive; `onQueue` runs the still-current test under the
// service lock and stops the session when it holds.
template <typename Owner>
CoreProcess::TerminationHandler coreExitHop(std::weak_ptr<Owner> owner, std::weak_ptr<CoreProcess> core,
                                            OperationsEnqueue enqueue,
                                            std::function<void(Owner&, const std::shared_ptr<CoreProcess>&)> onQueue) {
    return
        [owner = std::move(owner), core = std::move(core), enqueue = std::move(enqueue), onQueue = std::move(onQueue)] {
            if (owner.expired() || core.expired()) {
                return;
            }
            enqueue([owner, core, onQueue] {
                std::shared_ptr<Owner> liveOwner = owner.lock();
                std::shared_ptr<CoreProcess> liveCore = core.lock();
                if (liveOwner && liveCore) {
                    onQueue(*liveOwner, liveCore);
                }
            });
        };
}

// What a launch leaves to the service: the termination handler it installs on the new core, and the recording of
// the core in the service's fields (under the service lock).
struct CoreLaunchHooks {
    std::function<CoreProcess::TerminationHandler(std::weak_ptr<CoreProcess>)> makeTerminationHandler;
    std::function<void(const std::shared_ptr<CoreProcess>&, const std::shared_ptr<CodedServiceJournal>&)> record;
};

struct LaunchedXray {
    std::shared_ptr<CoreProcess> process;
    std::shared_ptr<CodedServiceJournal> journal;
};

// Launching Xray: writes runtime.json through `files` (0600, atomically), opens a new journal on xray.log (emptying
// it), creates the core with the termination handler, launches it on one output pipe of the journal, records
// "core-launched" in the timeline and only then hands the core and the journal to `hooks.record` (the service stores
// them in `process` and `logHandle`, with {healthPort, the session password} in `coreHealthProxy`). Every failure
// is thrown before anything is recorded; the new journal is closed again (PrivateFileError, CoreLaunchError,
// SystemError of the pipe).
LaunchedXray launchXray(const SystemPaths& paths, const RuntimeFiles& files, const CoreEnvironment& helperEnvironment,
                        std::string_view configuration, std::vector<std::string>& timeline,
                        Clock::MonotonicTime started, const CoreLaunchHooks& hooks,
                        const Clock& clock = Clock::system());

// Launching the mixed-backend sing-box: writes sing-box.json through `files` (0600, atomically), creates the core with
// the termination handler and a new output pipe of Xray's journal, hands it to `hooks.record` (the service stores it in
// `bridge`) and only then launches it. A launch failure is thrown with the core already recorded, so that the stop the
// start command runs retires it too.
std::shared_ptr<CoreProcess> launchMixedSingBox(const SystemPaths& paths, const RuntimeFiles& files,
                                                const CoreEnvironment& helperEnvironment, std::string_view document,
                                                const std::shared_ptr<CodedServiceJournal>& journal,
                                                const CoreLaunchHooks& hooks);

// Launching the protected capture: writes sing-box.json through `files` (0600, atomically), opens a new journal on
// xray.log (emptying it) and creates the core with the termination handler. Then `keep` decides, under the service
// lock, whether the capture is still wanted and records the core and the journal: when it answers false the journal
// is closed again, nothing is launched and the result is empty. A kept core is launched on one output pipe of the
// journal; a launch failure is thrown with the core recorded, so that the teardown retires it.
std::shared_ptr<CoreProcess> launchProtectedCapture(
    const SystemPaths& paths, const RuntimeFiles& files, std::string_view document, const CoreLaunchHooks& hooks,
    const std::function<bool(const std::shared_ptr<CoreProcess>&, const std::shared_ptr<CodedServiceJournal>&)>& keep);

} // namespace quenvar

/*
 * Builds the command line and environment of each core and starts it, writing the configuration
 * file before creating the core that is told to read it. The Xray launch and the protected capture
 * open a journal of their own, while the mixed sing-box writes into the one its caller passes in.
 * They also differ in when the service learns of the core: after a successful launch for Xray,
 * before the launch for both sing-box cases.
 */
#include "helper/CoreLaunch.h"

#include "helper/StartupTimeline.h"

namespace quenvar {
namespace {

std::shared_ptr<CoreProcess> makeCore(CoreCommand command, const CoreLaunchHooks& hooks) {
    auto core = std::make_shared<CoreProcess>(std::move(command));
    // The handler can only be made once the core exists, since the hook takes a weak reference to
    // it. Passing a weak one lets the core store the handler without owning itself through it.
    if (hooks.makeTerminationHandler) {
        core->setTerminationHandler(hooks.makeTerminationHandler(core));
    }
    return core;
}

} // namespace

CoreCommand xrayCoreCommand(const SystemPaths& paths, const CoreEnvironment& helperEnvironment) {
    const std::filesystem::path& tools = paths.helperToolsDirectory;
    return {tools / xrayExecutableName,
            {"run", "-c", (paths.helperStateDirectory / runtimeConfigurationFileName).string()},
            tools,
            environmentWith(helperEnvironment, "XRAY_LOCATION_ASSET", tools.string())};
}

CoreCommand mixedSingBoxCoreCommand(const SystemPaths& paths, const CoreEnvironment& helperEnvironment) {
    return {paths.helperToolsDirectory / singBoxExecutableName,
            {"run", "-c", (paths.helperStateDirectory / singBoxConfigurationFileName).string()},
            std::nullopt,
            environmentWith(helperEnvironment, "QUENVAR_ROUTING_DIAGNOSTICS", "1")};
}

CoreCommand protectedCaptureCoreCommand(const SystemPaths& paths) {
    return {paths.helperToolsDirectory / singBoxExecutableName,
            {"run", "-c", (paths.helperStateDirectory / singBoxConfigurationFileName).string()},
            std::nullopt,
            {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "QUENVAR_ROUTING_DIAGNOSTICS=1"}};
}

LaunchedXray launchXray(const SystemPaths& paths, const RuntimeFiles& files, const CoreEnvironment& helperEnvironment,
                        std::string_view configuration, std::vector<std::string>& timeline,
                        Clock::MonotonicTime started, const CoreLaunchHooks& hooks, const Clock& clock) {
    files.writeRuntimeConfiguration(configuration);
    auto journal = std::make_shared<CodedServiceJournal>(paths.helperStateDirectory / coreJournalName);
    std::shared_ptr<CoreProcess> core;
    // Until the record hook runs, this function alone is responsible for the journal, so a failure
    // in any of these steps has to close it before the exception goes on.
    try {
        core = makeCore(xrayCoreCommand(paths, helperEnvironment), hooks);
        UniqueFd output = journal->makeOutputPipe();
        core->launch(output.get());
    } catch (...) {
        journal->close();
        throw;
    }
    appendStartupEvent("core-launched", timeline, started, clock);
    if (hooks.record) {
        hooks.record(core, journal);
    }
    return {core, journal};
}

std::shared_ptr<CoreProcess> launchMixedSingBox(const SystemPaths& paths, const RuntimeFiles& files,
                                                const CoreEnvironment& helperEnvironment, std::string_view document,
                                                const std::shared_ptr<CodedServiceJournal>& journal,
                                                const CoreLaunchHooks& hooks) {
    files.writeSingBoxConfiguration(document);
    // Made before the core is recorded, so a pipe failure leaves nothing recorded. The journal is
    // not closed on that path, because it belongs to the caller.
    UniqueFd output = journal->makeOutputPipe();
    auto core = makeCore(mixedSingBoxCoreCommand(paths, helperEnvironment), hooks);
    if (hooks.record) {
        hooks.record(core, journal);
    }
    core->launch(output.get());
    return core;
}

std::shared_ptr<CoreProcess> launchProtectedCapture(
    const SystemPaths& paths, const RuntimeFiles& files, std::string_view document, const CoreLaunchHooks& hooks,
    const std::function<bool(const std::shared_ptr<CoreProcess>&, const std::shared_ptr<CodedServiceJournal>&)>& keep) {
    files.writeSingBoxConfiguration(document);
    auto journal = std::make_shared<CodedServiceJournal>(paths.helperStateDirectory / coreJournalName);
    std::shared_ptr<CoreProcess> core;
    // Declared outside the try block because the descriptor is still needed for the launch after
    // keep has answered.
    UniqueFd output;
    try {
        core = makeCore(protectedCaptureCoreCommand(paths), hooks);
        output = journal->makeOutputPipe();
    } catch (...) {
        journal->close();
        throw;
    }
    // Unlike the two hooks, keep is called without an emptiness check, so callers must supply it.
    if (!keep(core, journal)) {
        journal->close();
        return nullptr;
    }
    // Outside the try block on purpose: keep has accepted the journal by now, so a launch failure
    // must not close it here.
    core->launch(output.get());
    return core;
}

} // namespace quenvar

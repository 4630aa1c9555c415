#include "helper/HelperSession.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/config/AppRoutingMode.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "helper/ConfigurationHardening.h"
#include "helper/CoreProcess.h"
#include "helper/HelperFailure.h"
#include "helper/LocalInbounds.h"
#include "helper/RuntimeFiles.h"
#include "helper/SessionSecret.h"
#include "helper/SingBoxConfiguration.h"
#include "helper/StartupTimeline.h"
#include "helper/SystemDNSLease.h"
#include "helper/TunnelInspector.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using Milliseconds = std::chrono::milliseconds;

constexpr std::size_t maxExcludedPaths = 128;
// Counted in characters (grapheme clusters), as the application counts them when it saves the list.
constexpr std::size_t maxExcludedPathCharacters = 1023;

struct BackendBlock {
    ConnectionBackend backend = ConnectionBackend::xrayTUN;
    AppRoutingMode filterMode = AppRoutingMode::bypass;
    std::vector<std::string> excludedPaths;
    bool excludedPathsReadable = true;
};

// The block `quenvarBackend`; a missing block or key takes its default. The allow-list admits only the known
// names, so another value never gets here; it would count as the default all the same.
BackendBlock readBackendBlock(const nlohmann::json& configuration) {
    BackendBlock block;
    const auto found = configuration.find("quenvarBackend");
    if (found == configuration.end() || !found->is_object()) {
        return block;
    }
    if (const auto mode = found->find("mode"); mode != found->end() && mode->is_string()) {
        block.backend = connectionBackendFromRawValue(mode->get_ref<const std::string&>()).value_or(block.backend);
    }
    if (const auto filter = found->find("filterMode"); filter != found->end() && filter->is_string()) {
        block.filterMode = appRoutingModeFromRawValue(filter->get_ref<const std::string&>()).value_or(block.filterMode);
    }
    if (const auto paths = found->find("excludedPaths"); paths != found->end()) {
        if (!paths->is_array()) {
            block.excludedPathsReadable = false;
            return block;
        }
        for (const nlohmann::json& path : *paths) {
            if (!path.is_string()) {
                block.excludedPathsReadable = false;
                return block;
            }
            block.excludedPaths.push_back(path.get<std::string>());
        }
    }
    return block;
}

bool validExcludedPaths(const BackendBlock& block) {
    if (!block.excludedPathsReadable || block.excludedPaths.size() > maxExcludedPaths) {
        return false;
    }
    return std::all_of(block.excludedPaths.begin(), block.excludedPaths.end(), [](const std::string& path) {
        return !path.empty() && path.front() == '/' && path.find('\n') == std::string::npos &&
               unicode::graphemeCount(path) <= maxExcludedPathCharacters;
    });
}

bool isTunnelBackend(ConnectionBackend backend) {
    return backend != ConnectionBackend::systemProxy;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

HelperResponse failed(std::string_view message, bool running = false) {
    return HelperResponse::failure(std::string(message), running);
}

HelperResponse succeeded(std::string message, bool running) {
    HelperResponse response;
    response.ok = true;
    response.message = std::move(message);
    response.running = running;
    return response;
}

std::string boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::shared_ptr<HelperSession> HelperSession::create(XrayService& service, SessionFacilities facilities) {
    return std::shared_ptr<HelperSession>(new HelperSession(service, std::move(facilities)));
}

HelperSession::HelperSession(XrayService& service, SessionFacilities facilities)
    : service_(service)
    , facilities_(std::move(facilities)) {
    if (facilities_.clock == nullptr) {
        facilities_.clock = &Clock::system();
    }
    if (!facilities_.launcher.launchXray) {
        facilities_.launcher.launchXray =
            [paths = facilities_.paths, environment = facilities_.helperEnvironment, clock = facilities_.clock](
                const RuntimeFiles& files, std::string_view configuration, std::vector<std::string>& timeline,
                Clock::MonotonicTime started, const CoreLaunchHooks& hooks) {
                return quenvar::launchXray(paths, files, environment, configuration, timeline, started, hooks, *clock);
            };
    }
    if (!facilities_.launcher.launchMixedSingBox) {
        facilities_.launcher.launchMixedSingBox =
            [paths = facilities_.paths, environment = facilities_.helperEnvironment](
                const RuntimeFiles& files, std::string_view document,
                const std::shared_ptr<CodedServiceJournal>& journal, const CoreLaunchHooks& hooks) {
                return quenvar::launchMixedSingBox(paths, files, environment, document, journal, hooks);
            };
    }
}

Clock::MonotonicTime HelperSession::now() const {
    return facilities_.clock->monotonicNow();
}

void HelperSession::sleep(Milliseconds duration) const {
    if (facilities_.sleep) {
        facilities_.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

bool HelperSession::retire(const std::shared_ptr<CoreProcess>& core, CoreRetirementTimes times) const {
    return facilities_.retireCore ? facilities_.retireCore(core, times) : retireCoreProcess(core, times);
}

void HelperSession::onSpawnThread(const std::function<void()>& launch) const {
    if (facilities_.onSpawnThread) {
        facilities_.onSpawnThread(launch);
    } else {
        launch();
    }
}

CoreLaunchHooks HelperSession::launchHooks(CoreRole role, std::uint64_t generation, const std::string& password) {
    CoreLaunchHooks hooks;
    std::weak_ptr<HelperSession> owner = weak_from_this();
    OperationsEnqueue enqueue = [forward = facilities_.enqueue](std::function<void()> block) {
        // Runs on the core's watcher thread, where nothing may escape: a closed queue means the helper is going.
        try {
            if (forward) {
                forward(std::move(block));
            }
        } catch (...) {
        }
    };
    hooks.makeTerminationHandler = [owner, enqueue, role, generation](std::weak_ptr<CoreProcess> core) {
        return coreExitHop<HelperSession>(
            owner, std::move(core), enqueue,
            [role, generation](HelperSession& session, const std::shared_ptr<CoreProcess>& ended) {
                session.handleCoreExit(ended, role, generation);
            });
    };
    if (role == CoreRole::xray) {
        hooks.record = [this, password](const std::shared_ptr<CoreProcess>& core,
                                        const std::shared_ptr<CodedServiceJournal>& journal) {
            service_.withState([&](XrayServiceState& state) {
                state.process = core;
                state.logHandle = journal;
                state.coreHealthProxy = TunnelHealth::CoreProxy{healthPort, password};
            });
        };
    } else {
        hooks.record = [this](const std::shared_ptr<CoreProcess>& core, const std::shared_ptr<CodedServiceJournal>&) {
            service_.withState([&](XrayServiceState& state) { state.bridge = core; });
        };
    }
    return hooks;
}

void HelperSession::handleCoreExit(const std::shared_ptr<CoreProcess>& core, CoreRole role, std::uint64_t generation) {
    const bool current = service_.withState([&](const XrayServiceState& state) {
        const std::shared_ptr<CoreProcess>& held = role == CoreRole::xray ? state.process : state.bridge;
        return held == core && state.cancellationGeneration == generation;
    });
    if (current) {
        stop();
    }
}

HelperResponse HelperSession::start(const std::optional<std::string>& configBase64, std::uint64_t generation) {
    // Phase 1: checks and configuration. Nothing of the new session runs yet, so a failure tears nothing down.
    const Clock::MonotonicTime started = now();
    std::vector<std::string> timeline;

    if (!service_.isCurrentGeneration(generation)) {
        return failed(SessionMessages::cancelled);
    }
    const bool protectedHeld =
        service_.withState([](const XrayServiceState& state) { return state.protectedSession.has_value(); });
    if (protectedHeld || facilities_.protectedRuntime.hasRetained()) {
        return failed(SessionMessages::previousStopUnconfirmed);
    }
    const std::optional<std::string> bytes = configBase64 ? decodeBase64(*configBase64) : std::nullopt;
    if (!bytes) {
        return failed(SessionMessages::missingConfiguration);
    }

    std::chrono::seconds healthDeadline{};
    BackendBlock block;
    try {
        validateHelperConfiguration(*bytes);
        const nlohmann::json configuration = nlohmann::json::parse(*bytes);
        healthDeadline = startupHealthDeadline(configuration);
        block = readBackendBlock(configuration);
        if (isTunnelBackend(block.backend)) {
            // Only a check here: the runtime configuration hardens its own copy.
            (void)hardenSubscriptionDNS(*bytes);
        }
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    if (!validExcludedPaths(block)) {
        return failed(SessionMessages::invalidExcludedPaths);
    }
    const ConnectionBackend backend = block.backend;

    HelperResponse previous = stop();
    if (!previous.ok) {
        return failed(previous.message);
    }
    appendStartupEvent("previous-core-stopped", timeline, started, *facilities_.clock);
    service_.withState([&](XrayServiceState& state) { state.backend = backend; });

    if (backend != ConnectionBackend::xrayTUN && facilities_.isLocalPortOpen(localSocksPort)) {
        return failed(SessionMessages::socksPortTaken);
    }
    if (facilities_.isLocalPortOpen(healthPort)) {
        return failed(SessionMessages::healthPortTaken);
    }
    if (otherVPNActive(facilities_.routes)) {
        return failed(SessionMessages::otherVPN);
    }
    if (facilities_.interfaceName(tunnelAddress)) {
        return failed(SessionMessages::tunnelAddressTaken);
    }

    std::string password;
    std::optional<std::string> physicalInterface;
    std::optional<RuntimeFiles> files;
    LaunchedXray xray;
    try {
        files.emplace(RuntimeFiles::open(facilities_.paths, facilities_.stateDirectoryOwner));
        if (std::optional<std::string> route = facilities_.routes.routeInterface("default");
            route && !startsWith(*route, "lo") &&
            !facilities_.routes.isTunnelInterface(*route, facilities_.routes.physicalPPPInterfaceNames())) {
            physicalInterface = std::move(route);
        }
        if (!physicalInterface && backend != ConnectionBackend::xrayTUN) {
            return failed(SessionMessages::noPhysicalInterface);
        }
        password = makeSessionPassword(*facilities_.random);
        const std::string runtime =
            assembleRuntimeConfiguration(*bytes, backend, physicalInterface.value_or(std::string()), password);
        const CoreLaunchHooks hooks = launchHooks(CoreRole::xray, generation, password);
        onSpawnThread([&] { xray = facilities_.launcher.launchXray(*files, runtime, timeline, started, hooks); });
    } catch (const std::exception& error) {
        return failed(error.what());
    }

    // Phase 2: readiness. From here every failure tears the new session down.
    const std::shared_ptr<CoreProcess>& process = xray.process;
    const std::shared_ptr<CodedServiceJournal>& journal = xray.journal;
    const auto running = [&] {
        return process->isRunning();
    };
    const auto alive = [&] {
        return process->isRunning() && service_.isCurrentGeneration(generation);
    };
    const auto pollPort = [&](std::uint16_t port, Milliseconds limit, const std::function<bool()>& keepGoing) {
        const Clock::MonotonicTime deadline = now() + limit;
        while (keepGoing()) {
            if (facilities_.isLocalPortOpen(port)) {
                return true;
            }
            if (now() >= deadline) {
                return false;
            }
            sleep(portPollInterval);
        }
        return false;
    };
    const auto proveHTTPS = [&](const std::optional<std::string>& interfaceName) {
        return runProofLoop(facilities_.healthCheck, *facilities_.clock, healthDeadline, interfaceName,
                            {healthPort, password}, alive);
    };
    const auto healthLine = [&](const ProofLoopResult& proof, std::string_view source) {
        journal->append("tunnel.health; ok=" + boolText(proof.succeeded) + "; core-running=" + boolText(running()) +
                        "; source=" + std::string(source));
    };

    std::string message;
    try {
        if (!pollPort(healthPort, portWait, alive)) {
            throw HelperFailure(std::string(SessionMessages::healthPortNotOpened));
        }
        if (backend != ConnectionBackend::xrayTUN && !pollPort(localSocksPort, portWait, running)) {
            throw HelperFailure(std::string(SessionMessages::socksPortNotOpened));
        }
        if (backend == ConnectionBackend::systemProxy) {
            const ProofLoopResult proof = proveHTTPS(std::nullopt);
            healthLine(proof, "startup-proxy");
            if (!proof.succeeded || !alive()) {
                throw HelperFailure(std::string(SessionMessages::proxyNoAnswer));
            }
            facilities_.applySystemProxy();
            appendStartupEvent("https-ready", timeline, started, *facilities_.clock);
            return succeeded(std::string(SessionMessages::proxyConnected) + renderStartupTimeline(timeline), true);
        }
        if (backend == ConnectionBackend::singBoxTUN) {
            const std::string document =
                makeSingBoxConfiguration(*physicalInterface, password, block.excludedPaths, block.filterMode,
                                         localSocksPort, facilities_.chooseTunnelInterface());
            const CoreLaunchHooks hooks = launchHooks(CoreRole::singBox, generation, password);
            onSpawnThread([&] { facilities_.launcher.launchMixedSingBox(*files, document, journal, hooks); });
        }

        // The tunnel: the address on a utun interface through which every probe route leaves.
        const Clock::MonotonicTime tunnelStarted = now();
        const Clock::MonotonicTime tunnelDeadline = tunnelStarted + tunnelWait;
        const auto routesThrough = [&](const std::string& name) {
            return std::all_of(
                routeProbeDestinations.begin(), routeProbeDestinations.end(),
                [&](std::string_view destination) { return facilities_.routes.routeInterface(destination) == name; });
        };
        std::string tunnelInterface;
        while (true) {
            if (!running()) {
                const std::optional<std::string> line =
                    facilities_.lastCoreLogLine ? facilities_.lastCoreLogLine() : std::nullopt;
                throw HelperFailure(line ? *line : std::string(SessionMessages::tunnelNotStarted));
            }
            if (std::optional<std::string> name = facilities_.interfaceName(tunnelAddress);
                name && startsWith(*name, "utun") && routesThrough(*name)) {
                tunnelInterface = std::move(*name);
                break;
            }
            if (now() >= tunnelDeadline) {
                throw HelperFailure(std::string(SessionMessages::tunnelNotReady));
            }
            sleep(tunnelPollInterval);
        }
        if (!routesThrough(tunnelInterface)) {
            throw HelperFailure(std::string(SessionMessages::routesLeaveTunnel));
        }
        const long long routesReadyMilliseconds =
            std::chrono::duration_cast<Milliseconds>(now() - tunnelStarted).count();

        if (!alive() || !pollPort(systemDNSPort, dnsPortWait, alive) || !alive()) {
            throw HelperFailure(std::string(SessionMessages::dnsPortNotOpened));
        }
        service_.leaseSystemDNS(process, running, generation, tunnelInterface, facilities_.makeDNSStore);
        appendStartupEvent("system-dns-ready", timeline, started, *facilities_.clock);
        journal->append("tunnel.routes-ready; ipv4=true; ipv6=true; elapsed-ms=" +
                        std::to_string(routesReadyMilliseconds));

        const ProofLoopResult proof = proveHTTPS(tunnelInterface);
        healthLine(proof, "startup-tun");
        if (proof.succeeded && alive()) {
            appendStartupEvent("https-ready", timeline, started, *facilities_.clock);
            return succeeded(std::string(displayName(backend)) + std::string(SessionMessages::connectedSuffix) +
                                 renderStartupTimeline(timeline),
                             true);
        }
        if (!service_.isCurrentGeneration(generation)) {
            message = SessionMessages::cancelled;
        } else if (proof.stopped && proof.systemDNSFailed) {
            message = SessionMessages::dnsThroughTunnelFailed;
        } else {
            message = std::string(SessionMessages::httpsFailedBefore) + std::to_string(healthDeadline.count()) +
                      std::string(SessionMessages::httpsFailedAfter);
        }
    } catch (const std::exception& error) {
        message = error.what();
    }

    HelperResponse teardown = stop();
    if (!teardown.ok) {
        return teardown;
    }
    return failed(message);
}

HelperResponse HelperSession::stop() {
    std::unique_lock retirement(service_.retirementLock(), std::try_to_lock);
    if (!retirement.owns_lock()) {
        return failed(SessionMessages::teardownRunning, true);
    }
    struct Taken {
        std::shared_ptr<CoreProcess> bridge;
        std::shared_ptr<CoreProcess> process;
        std::shared_ptr<SystemDNSLease> lease;
    };
    const Taken taken = service_.withState([](XrayServiceState& state) {
        state.retirementUnconfirmed = true;
        return Taken{state.bridge, state.process, state.dnsLease};
    });
    const std::shared_ptr<NativeDesktopProtectedSession> protectedSession =
        service_.withState([](const XrayServiceState& state) {
            return state.protectedSession ? state.protectedSession->session : nullptr;
        });
    const std::shared_ptr<CoreProcess> capture =
        service_.withState([](const XrayServiceState& state) { return state.protectedCapture; });
    const auto journalLine = [&](std::string_view line) {
        const std::shared_ptr<CodedServiceJournal> journal =
            service_.withState([](const XrayServiceState& state) { return state.logHandle; });
        if (journal) {
            journal->append(line);
        }
    };

    if (capture && !retire(capture, singBoxRetirementTimes)) {
        return failed(SessionMessages::stopUnconfirmed, true);
    }
    if (protectedSession && !facilities_.protectedRuntime.closeSession(protectedSession)) {
        return failed(SessionMessages::stopUnconfirmed, true);
    }
    if (!facilities_.protectedRuntime.retireRetained()) {
        return failed(SessionMessages::stopUnconfirmed, true);
    }
    if (facilities_.waitForProtectedRoutesGone && !facilities_.waitForProtectedRoutesGone()) {
        return failed(SessionMessages::routesStopUnconfirmed, true);
    }
    // Without a core of its own the session may still stand behind one an earlier run left.
    if (!capture && !taken.bridge && !taken.process && facilities_.retireSurvivors && !facilities_.retireSurvivors()) {
        return failed(SessionMessages::stopUnconfirmed, true);
    }
    if (taken.bridge && !retire(taken.bridge, singBoxRetirementTimes)) {
        journalLine("tunnel.stop-unconfirmed; owner=capture");
        return failed(SessionMessages::stopUnconfirmed, true);
    }
    if (taken.process && !retire(taken.process, xrayRetirementTimes)) {
        journalLine("tunnel.stop-unconfirmed; owner=core");
        return failed(SessionMessages::stopUnconfirmed, true);
    }
    // Only now that no core of the session can run: the proxy and the DNS setting.
    try {
        facilities_.restoreSystemProxy();
    } catch (const std::exception& error) {
        return failed(error.what(), true);
    }
    if (taken.lease) {
        taken.lease->release();
    }
    service_.withState([&](XrayServiceState& state) {
        XrayService::clearRunningState(state, taken.bridge, taken.process, taken.lease);
    });
    retirement.unlock();
    return succeeded(std::string(SessionMessages::stopped), false);
}

} // namespace quenvar

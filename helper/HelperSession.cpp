/*
 * Brings the helper's VPN session up and tears it down. A start hands one attempt record through
 * four phases, which check the request and the machine, launch Xray, wait for ports and tunnel,
 * and prove the connection; a phase fails by throwing, and start turns that into a reply. What
 * outlives a start, such as the cores, the DNS lease and the cancellation generation, sits in the
 * service's state behind withState. Launch hooks record new cores there, stop reads them back, and
 * a core's exit arrives through the operations queue and is matched against them. No core is
 * launched unless the teardown before it succeeded.
 */
#include "helper/HelperSession.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/config/AppRoutingMode.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/config/ExcludedPaths.h"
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

// The member defaults are what a configuration without the block gets. excludedPathsReadable tells
// a malformed list from an absent one, since both can leave excludedPaths empty.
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
        // value_or falls back to the value already in the block, so the default is written in one
        // place, the struct.
        block.backend = connectionBackendFromRawValue(mode->get_ref<const std::string&>()).value_or(block.backend);
    }
    if (const auto filter = found->find("filterMode"); filter != found->end() && filter->is_string()) {
        block.filterMode = appRoutingModeFromRawValue(filter->get_ref<const std::string&>()).value_or(block.filterMode);
    }
    if (const auto paths = found->find("excludedPaths"); paths != found->end()) {
        // Unlike a mode of the wrong type, which is passed over, a malformed path list is flagged,
        // and checkPhase then refuses the start. Falling back to an empty list would silently drop
        // the user's exclusions.
        if (!paths->is_array()) {
            block.excludedPathsReadable = false;
            return block;
        }
        for (const nlohmann::json& path : *paths) {
            // One entry that is not a string spoils the whole list: for ["/a", 5] the block holds
            // "/a" with the flag false, so the paths must not be used without looking at the flag.
            if (!path.is_string()) {
                block.excludedPathsReadable = false;
                return block;
            }
            block.excludedPaths.push_back(path.get<std::string>());
        }
    }
    return block;
}

// Defined by exclusion, so a backend added to the enumeration counts as a tunnel until it is named
// here.
bool isTunnelBackend(ConnectionBackend backend) {
    return backend != ConnectionBackend::systemProxy;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps the length, so a text shorter than the prefix is no error: "ut" against "utun"
    // compares "ut" with "utun" and gives false.
    return text.substr(0, prefix.size()) == prefix;
}

// The default running=false suits a start that left nothing behind. The teardown passes true for
// its failures, because a core or a setting may still be in place.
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

// Journal lines carry the words; std::to_string on a bool would write 1 or 0.
std::string boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::shared_ptr<HelperSession> HelperSession::create(XrayService& service, SessionFacilities facilities) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new. Shared
    // ownership is required, because launchHooks relies on weak_from_this, which yields an empty
    // pointer for an object no shared_ptr owns.
    return std::shared_ptr<HelperSession>(new HelperSession(service, std::move(facilities)));
}

HelperSession::HelperSession(XrayService& service, SessionFacilities facilities)
    : service_(service)
    , facilities_(std::move(facilities)) {
    // This must come before the launcher defaults: the Xray launcher below copies the clock
    // pointer and dereferences it at launch, so filling it in later would leave a null pointer in
    // the lambda.
    if (facilities_.clock == nullptr) {
        facilities_.clock = &Clock::system();
    }
    // A launcher that was supplied is kept; only an empty one gets the real launch function. The
    // lambda holds its own copies of the paths and the environment but just a pointer to the
    // clock, so the clock has to outlive the session.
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
    // Returns false when the core's end could not be confirmed; stop then gives up at that point
    // and leaves the later steps undone.
    return facilities_.retireCore ? facilities_.retireCore(core, times) : retireCoreProcess(core, times);
}

// The launches passed in capture locals of the calling phase by reference, and the phase uses the
// result right afterwards. A supplied facility must therefore finish the launch before it returns.
void HelperSession::onSpawnThread(const std::function<void()>& launch) const {
    if (facilities_.onSpawnThread) {
        facilities_.onSpawnThread(launch);
    } else {
        launch();
    }
}

CoreLaunchHooks HelperSession::launchHooks(CoreRole role, std::uint64_t generation, const std::string& password) {
    CoreLaunchHooks hooks;
    // A weak reference, so that a core's termination handler does not keep the session alive.
    std::weak_ptr<HelperSession> owner = weak_from_this();
    // Copies the enqueue function instead of reaching it through the session, which may already be
    // gone when a core ends.
    OperationsEnqueue enqueue = [forward = facilities_.enqueue](std::function<void()> block) {
        // Runs on the core's watcher thread, where nothing may escape: a closed queue means the helper is going.
        try {
            if (forward) {
                forward(std::move(block));
            }
        } catch (...) {
        }
    };
    // Role and generation are fixed at launch time. When the exit is handled later, they say which
    // slot of the state to compare and which start the core belonged to.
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
            // Core, journal and health proxy are set in one withState call, so that they belong to
            // the same launch. The proxy carries this session's password, which the health check
            // needs to get through Xray's health port.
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
    // An exit is handled some time after it happened, so both the core and the generation must
    // still match. If a start with generation 4 launched the core and a cancellation has raised
    // the count to 5, the exit is ignored, and so is that of a core that has since been replaced.
    const bool current = service_.withState([&](const XrayServiceState& state) {
        const std::shared_ptr<CoreProcess>& held = role == CoreRole::xray ? state.process : state.bridge;
        return held == core && state.cancellationGeneration == generation;
    });
    if (current) {
        // Called after withState has returned, since stop enters withState itself. Its reply is
        // dropped, as no client is waiting for one.
        stop();
    }
}

// What one start knows, handed from phase to phase.
struct HelperSession::StartAttempt {
    // The zero point for the startup timeline, taken before the first check, so the time spent
    // stopping the previous session counts too.
    Clock::MonotonicTime started;
    std::uint64_t generation = 0;
    std::vector<std::string> timeline;
    // The received document, parsed once; the launch turns it into runtime.json.
    nlohmann::json configuration;
    ConnectionBackend backend = ConnectionBackend::xrayTUN;
    AppRoutingMode filterMode = AppRoutingMode::bypass;
    std::vector<std::string> excludedPaths;
    // Zero until checkPhase has read it from the validated configuration; proofPhase uses it as
    // its time limit and in its failure text.
    std::chrono::seconds healthDeadline{};
    // May stay empty for xrayTUN alone; launchPhase refuses the other backends without it.
    std::optional<std::string> physicalInterface;
    std::string password;
    // The state directory as checked, held open until the start ends: both configurations go into it.
    std::optional<RuntimeFiles> files;
    // Filled by launchPhase. running() and isAlive() dereference its process, so neither may be
    // called before the launch has succeeded.
    LaunchedXray xray;
    // TUN backends, once the readiness phase found it.
    std::string tunnelInterface;

    bool running() const { return xray.process->isRunning(); }
};

HelperResponse HelperSession::start(const std::optional<std::string>& configBase64, std::uint64_t generation) {
    StartAttempt attempt;
    attempt.started = now();
    attempt.generation = generation;
    // Until Xray runs nothing of the new session exists, so a failure tears nothing down.
    try {
        checkPhase(attempt, configBase64);
        launchPhase(attempt);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    // From here every failure tears the new session down.
    std::string message;
    try {
        readinessPhase(attempt);
        return proofPhase(attempt);
    } catch (const std::exception& error) {
        message = error.what();
    }
    HelperResponse teardown = stop();
    // A failed teardown outranks the original failure: the client gets the teardown's reply with
    // running=true instead of the reason the start failed.
    if (!teardown.ok) {
        return teardown;
    }
    return failed(message);
}

bool HelperSession::isAlive(const StartAttempt& attempt) {
    // Both parts are needed: a cancelled start can still have a running core, and a core can die
    // without a cancellation.
    return attempt.running() && service_.isCurrentGeneration(attempt.generation);
}

bool HelperSession::pollPort(std::uint16_t port, Milliseconds limit, const std::function<bool()>& keepGoing) {
    // The port is tried before the deadline is looked at, so there is at least one attempt while
    // keepGoing holds, even with a limit of zero. With 5000 ms and a 25 ms interval there are at
    // most about 200 pauses.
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
    // Gives the same false as a time-out; a caller that needs to know whether the core ended or
    // the start was cancelled must ask again.
    return false;
}

void HelperSession::checkPhase(StartAttempt& attempt, const std::optional<std::string>& configBase64) {
    // The generation was read when the connection was accepted, so a cancellation that came while
    // the request waited in the queue ends it here, before the running session is touched.
    if (!service_.isCurrentGeneration(attempt.generation)) {
        throw HelperFailure(std::string(SessionMessages::cancelled));
    }
    const bool protectedHeld =
        service_.withState([](const XrayServiceState& state) { return state.protectedSession.has_value(); });
    if (protectedHeld || facilities_.protectedRuntime.hasRetained()) {
        throw HelperFailure(std::string(SessionMessages::previousStopUnconfirmed));
    }
    // An absent field and undecodable Base64 both end as nullopt and get the same message.
    const std::optional<std::string> bytes = configBase64 ? decodeBase64(*configBase64) : std::nullopt;
    if (!bytes) {
        throw HelperFailure(std::string(SessionMessages::missingConfiguration));
    }

    attempt.configuration = validatedHelperConfiguration(*bytes);
    attempt.healthDeadline = startupHealthDeadline(attempt.configuration);
    BackendBlock block = readBackendBlock(attempt.configuration);
    if (isTunnelBackend(block.backend)) {
        // Only a check here: the launch hardens the document itself.
        checkSubscriptionDNS(attempt.configuration);
    }
    if (!block.excludedPathsReadable || !validExcludedPaths(block.excludedPaths)) {
        throw HelperFailure(std::string(SessionMessages::invalidExcludedPaths));
    }
    attempt.backend = block.backend;
    attempt.filterMode = block.filterMode;
    attempt.excludedPaths = std::move(block.excludedPaths);

    // Everything about the request itself is checked above this line, so a bad request leaves the
    // previous session running. The machine checks come below it, because the previous session's
    // own ports and tunnel address would otherwise count as taken.
    HelperResponse previous = stop();
    if (!previous.ok) {
        throw HelperFailure(std::move(previous.message));
    }
    appendStartupEvent("previous-core-stopped", attempt.timeline, attempt.started, *facilities_.clock);
    service_.withState([&](XrayServiceState& state) { state.backend = attempt.backend; });

    // xrayTUN is left out here and in the readiness phase, as it does not use the local SOCKS
    // port.
    if (attempt.backend != ConnectionBackend::xrayTUN && facilities_.isLocalPortOpen(localSocksPort)) {
        throw HelperFailure(std::string(SessionMessages::socksPortTaken));
    }
    if (facilities_.isLocalPortOpen(healthPort)) {
        throw HelperFailure(std::string(SessionMessages::healthPortTaken));
    }
    if (otherVPNActive(facilities_.routes)) {
        throw HelperFailure(std::string(SessionMessages::otherVPN));
    }
    if (facilities_.interfaceName(tunnelAddress)) {
        throw HelperFailure(std::string(SessionMessages::tunnelAddressTaken));
    }
}

void HelperSession::launchPhase(StartAttempt& attempt) {
    // Opened ahead of the launch and kept in the attempt, because the sing-box launch in the next
    // phase uses the same files.
    attempt.files.emplace(RuntimeFiles::open(facilities_.paths, facilities_.stateDirectoryOwner));
    attempt.physicalInterface = physicalDefaultInterface(facilities_.routes);
    if (!attempt.physicalInterface && attempt.backend != ConnectionBackend::xrayTUN) {
        throw HelperFailure(std::string(SessionMessages::noPhysicalInterface));
    }
    attempt.password = makeSessionPassword(*facilities_.random);
    const std::string runtime = assembleRuntimeConfiguration(
        attempt.configuration, attempt.backend, attempt.physicalInterface.value_or(std::string()), attempt.password);
    const CoreLaunchHooks hooks = launchHooks(CoreRole::xray, attempt.generation, attempt.password);
    onSpawnThread([&] {
        attempt.xray =
            facilities_.launcher.launchXray(*attempt.files, runtime, attempt.timeline, attempt.started, hooks);
    });
}

void HelperSession::readinessPhase(StartAttempt& attempt) {
    const auto running = [&] {
        return attempt.running();
    };
    const auto alive = [&] {
        return isAlive(attempt);
    };
    if (!pollPort(healthPort, portWait, alive)) {
        throw HelperFailure(std::string(SessionMessages::healthPortNotOpened));
    }
    if (attempt.backend != ConnectionBackend::xrayTUN && !pollPort(localSocksPort, portWait, running)) {
        throw HelperFailure(std::string(SessionMessages::socksPortNotOpened));
    }
    if (attempt.backend == ConnectionBackend::systemProxy) {
        return;
    }
    if (attempt.backend == ConnectionBackend::singBoxTUN) {
        const std::string document =
            makeSingBoxConfiguration(*attempt.physicalInterface, attempt.password, attempt.excludedPaths,
                                     attempt.filterMode, localSocksPort, facilities_.chooseTunnelInterface());
        // The sing-box core gets the same generation as Xray, so either one's exit stops the
        // session while the start is current.
        const CoreLaunchHooks hooks = launchHooks(CoreRole::singBox, attempt.generation, attempt.password);
        onSpawnThread(
            [&] { facilities_.launcher.launchMixedSingBox(*attempt.files, document, attempt.xray.journal, hooks); });
    }

    // The tunnel: the address on a utun interface through which every probe route leaves.
    const Clock::MonotonicTime tunnelStarted = now();
    // The 3000 ms count from here, after any sing-box launch, and allow about 60 pauses of 50 ms.
    const Clock::MonotonicTime tunnelDeadline = tunnelStarted + tunnelWait;
    const auto routesThrough = [&](const std::string& name) {
        return std::all_of(
            routeProbeDestinations.begin(), routeProbeDestinations.end(),
            [&](std::string_view destination) { return facilities_.routes.routeInterface(destination) == name; });
    };
    // This loop watches the process and not the generation; a cancellation is picked up by the
    // alive() check that follows it.
    while (true) {
        if (!running()) {
            // The core's last log line, when there is one, says more about why it ended than the
            // fixed message.
            const std::optional<std::string> line =
                facilities_.lastCoreLogLine ? facilities_.lastCoreLogLine() : std::nullopt;
            throw HelperFailure(line ? *line : std::string(SessionMessages::tunnelNotStarted));
        }
        // The address alone is not enough: the interface can carry it before the routes are in
        // place. Any condition that does not hold yet just means another round until the deadline.
        if (std::optional<std::string> name = facilities_.interfaceName(tunnelAddress);
            name && startsWith(*name, "utun") && routesThrough(*name)) {
            attempt.tunnelInterface = std::move(*name);
            break;
        }
        if (now() >= tunnelDeadline) {
            throw HelperFailure(std::string(SessionMessages::tunnelNotReady));
        }
        sleep(tunnelPollInterval);
    }
    // Asks for the routes a second time, so that ones that changed right after the loop saw them
    // are caught before the system DNS is pointed at the tunnel.
    if (!routesThrough(attempt.tunnelInterface)) {
        throw HelperFailure(std::string(SessionMessages::routesLeaveTunnel));
    }
    const long long routesReadyMilliseconds = std::chrono::duration_cast<Milliseconds>(now() - tunnelStarted).count();

    // pollPort returns true on a connection without asking again whether the start is alive, hence
    // the check after it. The DNS setting is changed only once something answers on the port, or
    // the system's lookups would go nowhere.
    if (!alive() || !pollPort(systemDNSPort, dnsPortWait, alive) || !alive()) {
        throw HelperFailure(std::string(SessionMessages::dnsPortNotOpened));
    }
    service_.leaseSystemDNS(attempt.xray.process, running, attempt.generation, attempt.tunnelInterface,
                            facilities_.makeDNSStore);
    appendStartupEvent("system-dns-ready", attempt.timeline, attempt.started, *facilities_.clock);
    attempt.xray.journal->append("tunnel.routes-ready; ipv4=true; ipv6=true; elapsed-ms=" +
                                 std::to_string(routesReadyMilliseconds));
}

HelperResponse HelperSession::proofPhase(StartAttempt& attempt) {
    const bool tunnel = attempt.backend != ConnectionBackend::systemProxy;
    // The proxy backend passes no interface name, as it has no tunnel. The callback ends the loop
    // early when Xray exits or the start is cancelled.
    const ProofLoopResult proof =
        runProofLoop(facilities_.healthCheck, *facilities_.clock, attempt.healthDeadline,
                     tunnel ? std::optional<std::string>(attempt.tunnelInterface) : std::nullopt,
                     {healthPort, attempt.password}, [&] { return isAlive(attempt); });
    attempt.xray.journal->append("tunnel.health; ok=" + boolText(proof.succeeded) +
                                 "; core-running=" + boolText(attempt.running()) +
                                 (tunnel ? "; source=startup-tun" : "; source=startup-proxy"));
    // Asks once more after the loop, since the core may have ended or a cancellation arrived after
    // the last successful probe.
    const bool proven = proof.succeeded && isAlive(attempt);
    if (!tunnel) {
        if (!proven) {
            throw HelperFailure(std::string(SessionMessages::proxyNoAnswer));
        }
        // Left until the proof has succeeded, so that the system is not sent to a proxy that does
        // not answer.
        facilities_.applySystemProxy();
        appendStartupEvent("https-ready", attempt.timeline, attempt.started, *facilities_.clock);
        return succeeded(std::string(SessionMessages::proxyConnected) + renderStartupTimeline(attempt.timeline), true);
    }
    if (proven) {
        appendStartupEvent("https-ready", attempt.timeline, attempt.started, *facilities_.clock);
        return succeeded(std::string(displayName(attempt.backend)) + std::string(SessionMessages::connectedSuffix) +
                             renderStartupTimeline(attempt.timeline),
                         true);
    }
    // Comes before the other reasons, because a cancellation also makes the proof fail and would
    // otherwise be reported as a DNS or HTTPS failure.
    if (!service_.isCurrentGeneration(attempt.generation)) {
        throw HelperFailure(std::string(SessionMessages::cancelled));
    }
    if (proof.stopped && proof.systemDNSFailed) {
        throw HelperFailure(std::string(SessionMessages::dnsThroughTunnelFailed));
    }
    throw HelperFailure(std::string(SessionMessages::httpsFailedBefore) +
                        std::to_string(attempt.healthDeadline.count()) +
                        std::string(SessionMessages::httpsFailedAfter));
}

HelperResponse HelperSession::stop() {
    // Does not wait: a second caller gets an immediate failure instead of queueing behind the
    // teardown. The lock is held over all the steps and released by each early return.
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
        // Raised before the first step; none of the early returns below lowers it, so a teardown
        // that broke off stays visible in the state.
        state.retirementUnconfirmed = true;
        // These are copies, and the state keeps its own pointers until the last step, so after a
        // failure the cores and the lease are still there for another stop.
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
    // sing-box goes before Xray, because its configuration points at Xray's local SOCKS port.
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
        // A failure here returns before the lease is released and the state is cleared, so both
        // remain for the next stop.
        facilities_.restoreSystemProxy();
    } catch (const std::exception& error) {
        return failed(error.what(), true);
    }
    if (taken.lease) {
        taken.lease->release();
    }
    // Passes the objects taken at the start, so the clearing can be matched to exactly what this
    // teardown has ended.
    service_.withState([&](XrayServiceState& state) {
        XrayService::clearRunningState(state, taken.bridge, taken.process, taken.lease);
    });
    retirement.unlock();
    return succeeded(std::string(SessionMessages::stopped), false);
}

} // namespace quenvar

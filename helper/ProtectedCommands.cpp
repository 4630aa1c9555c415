/*
 * Answers the commands of a protected session: begin, relayed runtime operations, configure,
 * confirm and end, plus a separate bootstrap. handleProtected is the way in; admit checks the
 * generation and the payload, then one step method runs, and a thrown failure becomes the common
 * refusal. The shared state belongs to XrayService and is reached through withState, while slow
 * work runs outside it, so steps compare the cancellation generation again afterwards. begin
 * records the session that the later commands look up with owned, configure records the tunnel
 * that confirm needs, and end clears the session's record only after its capture, runtime and
 * routes are gone.
 */
#include "helper/ProtectedCommands.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/config/ExcludedPaths.h"
#include "QuenvarCore/config/HelperConfiguration.h"
#include "QuenvarCore/diagnostics/CodedServiceJournal.h"
#include "QuenvarCore/helperipc/HelperProtocol.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"
#include "helper/BoundedBase64.h"
#include "helper/CoreLaunch.h"
#include "helper/CoreProcess.h"
#include "helper/LocalInbounds.h"
#include "helper/OtherVPNDetection.h"
#include "helper/ProofLoop.h"
#include "helper/ProtectedWatchdogTimer.h"
#include "helper/RuntimeFiles.h"
#include "helper/SessionMessages.h"
#include "helper/SessionSecret.h"
#include "helper/SingBoxConfiguration.h"
#include "helper/SystemDNSLease.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

namespace quenvar {
namespace {

using Code = NativeDesktopRuntimeFailureCode;
using Command = NativeDesktopRuntimeCommand;
using Intent = NativeDesktopProtectedSession::Intent;
using Session = std::shared_ptr<NativeDesktopProtectedSession>;

// What the runtime is asked before it runs the configured core: close its bootstrap core with 3000 ms grace.
constexpr std::string_view closeCoreGrace = "3000";

[[noreturn]] void fail(Code code) {
    throw NativeDesktopRuntimeFailure(code);
}

// The code tells failures apart inside the helper only: handleProtected answers each of them with
// refused().
void require(bool condition, Code code = Code::format) {
    if (!condition) {
        fail(code);
    }
}

HelperResponse refused() {
    return HelperResponse::failure(std::string(ProtectedMessages::failed));
}

// `running` is true only in the reply to a successful confirm; a finished configure still answers
// false.
HelperResponse answered(std::string_view message, bool running, std::optional<std::string> control = std::nullopt) {
    HelperResponse response;
    response.ok = true;
    response.message = std::string(message);
    response.running = running;
    response.controlBase64 = std::move(control);
    return response;
}

// A payload document: an object whose values are all strings.
StrictObject stringObject(std::string_view bytes) {
    StrictObject object = runtimeDocument::readObject(bytes);
    for (const StrictMember& member : object.members()) {
        require(member.value.kind() == StrictValueKind::string);
    }
    return object;
}

const std::string& field(const StrictObject& payload, std::string_view key) {
    return runtimeDocument::stringField(payload, key);
}

} // namespace

// What one configure knows, handed from step to step.
struct ProtectedCommands::Configure {
    Session session;
    // The service's cancellation generation when the command was accepted. A different current
    // value means that a stop has come since.
    std::uint64_t generation = 0;
    // Changed in place on its way to the core: first the backend block is erased, then
    // coreDocument rewrites the rest.
    nlohmann::json document;
    ConnectionBackend backend = ConnectionBackend::xrayTUN;
    AppRoutingMode filter = AppRoutingMode::bypass;
    // Not empty only with sing-box or with the filter mode `all`; configureProtected refuses other
    // combinations.
    std::vector<std::string> excludedPaths;
    // May be absent with xrayTUN only. findTunnel dereferences it for sing-box without a further
    // check.
    std::optional<std::string> physicalInterface;
    // Made anew for each configure. It goes into the core's document, the sing-box capture's
    // configuration and the health probe, which must all agree on it.
    std::string password;
};

std::shared_ptr<ProtectedCommands>
ProtectedCommands::create(XrayService& service, std::shared_ptr<HelperSession> session, SessionFacilities facilities,
                          ProtectedFacilities protectedFacilities, TunnelInspector& inspector) {
    // The object has to be owned by a shared_ptr, because the watchdog and the capture's exit hook
    // reach it through weak_from_this. Without such an owner that pointer is empty and a watchdog
    // tick would do nothing.
    return std::shared_ptr<ProtectedCommands>(new ProtectedCommands(service, std::move(session), std::move(facilities),
                                                                    std::move(protectedFacilities), inspector));
}

ProtectedCommands::ProtectedCommands(XrayService& service, std::shared_ptr<HelperSession> session,
                                     SessionFacilities facilities, ProtectedFacilities protectedFacilities,
                                     TunnelInspector& inspector)
    : service_(service)
    , session_(std::move(session))
    , facilities_(std::move(facilities))
    , protected_(std::move(protectedFacilities))
    , inspector_(inspector) {
    // With the system clock as the default, now() and proveHTTPS can dereference the pointer
    // without a check.
    if (facilities_.clock == nullptr) {
        facilities_.clock = &Clock::system();
    }
}

Clock::MonotonicTime ProtectedCommands::now() const {
    return facilities_.clock->monotonicNow();
}

void ProtectedCommands::sleep(std::chrono::milliseconds duration) const {
    if (facilities_.sleep) {
        facilities_.sleep(duration);
    } else {
        std::this_thread::sleep_for(duration);
    }
}

HelperResponse ProtectedCommands::bootstrap(const std::optional<std::string>& configBase64) {
    // Any trace of a session counts, ordinary or protected, as does one whose retirement is still
    // unconfirmed. This refusal has its own message, so the peer learns that it has to disconnect
    // first.
    const bool sessionHeld = service_.withState([](const XrayServiceState& state) {
        return state.retirementUnconfirmed || state.process || state.bridge || state.protectedSession;
    });
    if (sessionHeld) {
        return HelperResponse::failure(std::string(ProtectedMessages::disconnectFirst));
    }
    try {
        const NativeDesktopPhysicalIdentity identity =
            NativeDesktopPhysicalIdentity::decode(decodeBoundedBase64(configBase64, payloadLimit));
        return answered(ProtectedMessages::bootstrapped, false, encodeBase64(protected_.bootstrap(identity)));
    } catch (const std::exception&) {
        return refused();
    }
}

// Only cancels the session: its record stays in the state for end(), which closes and clears it.
// Nothing is reported back, so a payload that names another peer's session or attempt has no
// effect here.
void ProtectedCommands::endProtectedNow(const std::optional<std::string>& configBase64, uid_t uid, pid_t pid) {
    try {
        const StrictObject payload = stringObject(decodeBoundedBase64(configBase64, payloadLimit));
        runtimeDocument::requireKeys(payload, {"attempt"});
        const std::string& attempt = field(payload, "attempt");
        if (!isCanonicalUUID(attempt, UUIDLetters::upperCase)) {
            return;
        }
        if (const Session session = owned(uid, pid, attempt)) {
            session->cancel();
        }
    } catch (const std::exception&) {
        // Not an end of this peer's session: the queued command answers it.
    }
}

// Retained runtimes are cancelled even when `held` is null, because they can outlast the session
// that the state records.
void ProtectedCommands::cancelForStop(const std::shared_ptr<NativeDesktopProtectedSession>& held) {
    protected_.cancelRetained();
    if (held) {
        held->cancel();
    }
}

HelperResponse ProtectedCommands::handleProtected(std::string_view command,
                                                  const std::optional<std::string>& configBase64, uid_t uid, pid_t pid,
                                                  std::uint64_t generation) {
    // The admission check comes before the dispatch for every command. A command that matches none
    // of the branches falls through to the same refusal as a failed one.
    try {
        const StrictObject payload = admit(command, configBase64, pid, generation);
        if (command == HelperCommand::protectedBegin) {
            return begin(payload, uid, pid, generation);
        }
        if (command == HelperCommand::protectedOperation) {
            return operation(payload, uid, pid, generation);
        }
        if (command == HelperCommand::protectedConfigure) {
            return configure(payload, uid, pid, generation);
        }
        if (command == HelperCommand::protectedConfirm) {
            return confirm(payload, uid, pid);
        }
        if (command == HelperCommand::protectedEnd) {
            return end(payload, uid, pid);
        }
    } catch (const std::exception&) {
        // Every refusal, runtime error and failed check gives the one reply below.
    }
    return refused();
}

StrictObject ProtectedCommands::admit(std::string_view command, const std::optional<std::string>& configBase64,
                                      pid_t pid, std::uint64_t generation) {
    // Zero and negative values do not name a single process, so they cannot stand for the owner of
    // a session.
    require(pid >= 1);
    // protectedEnd alone is admitted while a retirement is unconfirmed, since end() tries the
    // retirement again and clears that flag.
    const bool admitted = service_.withState([&](const XrayServiceState& state) {
        // A stop received since the connection was accepted cancels every queued protected command, and a protected
        // session never runs beside an ordinary one.
        return state.cancellationGeneration == generation &&
               (!state.retirementUnconfirmed || command == HelperCommand::protectedEnd) && !state.process &&
               !state.bridge;
    });
    require(admitted, Code::cancelled);
    // Configure carries a whole configuration document and so gets its own limit; the other
    // commands share the general one.
    const std::size_t limit = command == HelperCommand::protectedConfigure ? configurePayloadLimit : payloadLimit;
    StrictObject payload = stringObject(decodeBoundedBase64(configBase64, limit));
    require(isCanonicalUUID(field(payload, "attempt"), UUIDLetters::upperCase));
    return payload;
}

// Gives the session only to the peer that began it: uid, pid and attempt must all match, and any
// mismatch looks the same as no session. The returned shared_ptr keeps the session alive for the
// caller even if the state drops it meanwhile.
Session ProtectedCommands::owned(uid_t uid, pid_t pid, std::string_view attempt) {
    return service_.withState([&](const XrayServiceState& state) -> Session {
        if (!state.protectedSession) {
            return nullptr;
        }
        const XrayServiceState::HeldProtectedSession& held = *state.protectedSession;
        if (held.uid != uid || held.pid != pid || !held.session || held.session->attempt() != attempt) {
            return nullptr;
        }
        return held.session;
    });
}

HelperResponse ProtectedCommands::begin(const StrictObject& payload, uid_t uid, pid_t pid, std::uint64_t generation) {
    runtimeDocument::requireKeys(payload, {"attempt", "physical"}, {"intent"});
    const std::string& attempt = field(payload, "attempt");
    const std::string& physicalText = field(payload, "physical");
    require(physicalText.size() <= physicalTextLimit);
    // Base64 packs 3 bytes into 4 characters, so the text limit is scaled to a byte limit: 400
    // characters, for example, would allow 300 bytes.
    const std::string physicalBytes = runtimeDocument::canonicalBase64(physicalText, physicalTextLimit / 4 * 3);
    require(service_.withState(
        [&](const XrayServiceState& state) { return XrayService::mayBeginProtected(state, attempt); }));
    // A previous session's runtime that still retires.
    require(!facilities_.protectedRuntime.hasRetained(), Code::busy);
    NativeDesktopPhysicalIdentity physical = NativeDesktopPhysicalIdentity::decode(physicalBytes);
    // A payload without an intent gets explicitImport. Such a session can be begun, but
    // configure() refuses it.
    Intent intent = Intent::explicitImport;
    if (payload.find("intent") != nullptr) {
        const std::optional<Intent> named = nativeDesktopProtectedSessionIntentFromRawValue(field(payload, "intent"));
        require(named.has_value());
        intent = *named;
    }

    const Session session = protected_.createSession(attempt, std::move(physical), intent);
    require(session != nullptr, Code::unavailable);
    // The session was created outside withState, so a stop or another begin may have come in
    // between. Testing the generation and the empty slot in the same step that records the session
    // leaves no gap between test and write.
    const bool recorded = service_.withState([&](XrayServiceState& state) {
        if (state.cancellationGeneration != generation || state.protectedSession) {
            return false;
        }
        state.protectedSession = XrayServiceState::HeldProtectedSession{uid, pid, session};
        // The note that end() left about an earlier session is dropped once a new one is held.
        state.joinedProtected.reset();
        return true;
    });
    if (!recorded) {
        // Created too late: a stop came meanwhile.
        session->close();
        fail(Code::cancelled);
    }
    return answered(ProtectedMessages::begun, false);
}

HelperResponse ProtectedCommands::operation(const StrictObject& payload, uid_t uid, pid_t pid,
                                            std::uint64_t generation) {
    // Ownership is settled before the rest of the payload is looked at, here and in configure()
    // and confirm().
    const Session session = owned(uid, pid, field(payload, "attempt"));
    require(session != nullptr);
    runtimeDocument::requireKeys(payload, {"attempt", "operation", "payload"});
    // An unknown name gives an empty optional, which equals none of the three commands allowed
    // below, so `*command` is reached only with a value.
    const std::optional<Command> command = nativeDesktopRuntimeCommandFromRawValue(field(payload, "operation"));
    // The other operations are the helper's own.
    require(command == Command::control || command == Command::start || command == Command::openBootstrap);
    const std::string bytes = runtimeDocument::canonicalBase64(field(payload, "payload"), requestLimit(*command));
    const std::string reply = session->perform(*command, bytes);
    // The operation has already run by now; if a stop came during it, its reply is withheld.
    require(service_.isCurrentGeneration(generation), Code::cancelled);
    return answered(ProtectedMessages::relayed, false, encodeBase64(reply));
}

HelperResponse ProtectedCommands::configure(const StrictObject& payload, uid_t uid, pid_t pid,
                                            std::uint64_t generation) {
    const Session session = owned(uid, pid, field(payload, "attempt"));
    // Any intent other than paidConnect is refused, including the explicitImport that begin()
    // assumes when none is named.
    require(session != nullptr && session->intent() == Intent::paidConnect);
    runtimeDocument::requireKeys(payload, {"attempt", "configuration"});
    const std::string document = runtimeDocument::canonicalBase64(field(payload, "configuration"), configurationLimit);
    // The endpoint is a small JSON object with the health port, 10890, and the session password.
    // It is returned only after every check of the tunnel has passed.
    const std::string endpoint = configureProtected(session, document, generation);
    return answered(ProtectedMessages::configured, false, encodeBase64(endpoint));
}

HelperResponse ProtectedCommands::confirm(const StrictObject& payload, uid_t uid, pid_t pid) {
    const Session session = owned(uid, pid, field(payload, "attempt"));
    require(session != nullptr);
    runtimeDocument::requireKeys(payload, {"attempt"});
    // Copied out of the state, so that the verification below works on a fixed witness outside
    // withState.
    const std::optional<XrayServiceState::ProtectedTunnel> tunnel =
        service_.withState([](const XrayServiceState& state) { return state.protectedTunnel; });
    // Before a configure, and a second time, there is nothing to confirm.
    require(tunnel && tunnel->witness && !tunnel->verified);
    // Name and index are both checked, since a device created later can take over a name that has
    // become free.
    require(inspector_.verifyProtectedTunnel(session, tunnel->witness->interfaceName, tunnel->witness->interfaceIndex),
            Code::unavailable);
    // Comes before the flag is set: if it throws, `verified` stays false and the peer can confirm
    // again.
    session->confirm();
    // The tunnel may have been cleared while it was being verified, so its presence is tested
    // again before the write.
    service_.withState([](XrayServiceState& state) {
        if (state.protectedTunnel) {
            state.protectedTunnel->verified = true;
        }
    });
    return answered(ProtectedMessages::confirmed, true);
}

HelperResponse ProtectedCommands::end(const StrictObject& payload, uid_t uid, pid_t pid) {
    runtimeDocument::requireKeys(payload, {"attempt"});
    const std::string& attempt = field(payload, "attempt");
    // A repeated end from the same peer for the same attempt succeeds without touching anything,
    // so a peer that lost the first reply can simply ask again.
    if (service_.withState([&](const XrayServiceState& state) {
            return XrayService::protectedAlreadyEnded(state, uid, pid, attempt);
        })) {
        return answered(ProtectedMessages::ended, false);
    }
    const Session session = owned(uid, pid, attempt);
    require(session != nullptr);
    const std::shared_ptr<CoreProcess> capture =
        service_.withState([](const XrayServiceState& state) { return state.protectedCapture; });
    // With no capture recorded, as with xrayTUN, this step counts as done. The capture is retired
    // before the session is closed because it sends its traffic into the core that the session
    // runs.
    const bool captureGone =
        !capture || (facilities_.retireCore ? facilities_.retireCore(capture, singBoxRetirementTimes)
                                            : retireCoreProcess(capture, singBoxRetirementTimes));
    // Each unconfirmed step leaves everything recorded for the next end or stop.
    require(captureGone, Code::unavailable);
    require(session->close(), Code::unavailable);
    // Checked last, because the routes can only disappear once the capture and the session that
    // held them are gone.
    require(inspector_.waitForProtectedRoutesGone(), Code::unavailable);
    // All of it changes in one step, after every check above has passed. joinedProtected is what
    // lets a repeated end be recognised, and clearing retirementUnconfirmed lets other commands in
    // again.
    service_.withState([&](XrayServiceState& state) {
        state.joinedProtected = XrayServiceState::JoinedProtected{uid, pid, attempt};
        state.protectedSession.reset();
        state.protectedCapture.reset();
        state.protectedWatchdog.reset();
        state.retirementUnconfirmed = false;
    });
    return answered(ProtectedMessages::ended, false);
}

// Compares the session object itself and not its attempt text, so a different session is noticed
// even if it was begun with the same attempt.
void ProtectedCommands::requireCurrent(const Session& session, std::uint64_t generation) {
    require(service_.withState([&](const XrayServiceState& state) {
        return state.cancellationGeneration == generation && state.protectedSession &&
               state.protectedSession->session == session;
    }),
            Code::cancelled);
}

// The counterpart of requireCurrent for code that polls: it answers false instead of throwing, and
// it also asks whether the session is still alive. The generation is compared first, so after a
// stop the inspector is not asked.
bool ProtectedCommands::protectedStillWanted(const Session& session, std::uint64_t generation) {
    return service_.isCurrentGeneration(generation) && inspector_.protectedSessionAlive(session);
}

std::string ProtectedCommands::configureProtected(const Session& session, std::string_view configuration,
                                                  std::uint64_t generation) {
    Configure configure;
    configure.session = session;
    configure.generation = generation;
    configure.document = validatedHelperConfiguration(configuration);

    // Everything needed from this block is copied out here, because it is erased before the
    // document goes to the core. The iterators into it are not valid after that erase.
    const auto block = configure.document.find("quenvarBackend");
    require(block != configure.document.end() && block->is_object());
    const auto mode = block->find("mode");
    require(mode != block->end() && mode->is_string());
    const std::optional<ConnectionBackend> backend = connectionBackendFromRawValue(mode->get_ref<const std::string&>());
    // The system proxy is no tunnel: a protected connect always has one.
    require(backend == ConnectionBackend::xrayTUN || backend == ConnectionBackend::singBoxTUN);
    configure.backend = *backend;
    const auto filter = block->find("filterMode");
    require(filter != block->end() && filter->is_string());
    const std::optional<AppRoutingMode> filterMode = appRoutingModeFromRawValue(filter->get_ref<const std::string&>());
    require(filterMode.has_value());
    configure.filter = *filterMode;
    const auto paths = block->find("excludedPaths");
    require(paths != block->end() && paths->is_array());
    for (const nlohmann::json& path : *paths) {
        require(path.is_string());
        configure.excludedPaths.push_back(path.get<std::string>());
    }
    // One excluded path with xrayTUN and the filter mode bypass is refused; the same path passes
    // with the mode `all` or with singBoxTUN.
    require(configure.excludedPaths.empty() || configure.filter == AppRoutingMode::all ||
            configure.backend == ConnectionBackend::singBoxTUN);
    require(validExcludedPaths(configure.excludedPaths));

    // Has to run before the core starts: afterwards the core's own listeners would occupy the
    // ports that must be free here.
    checkMachine();
    // A tunnel or DNS lease that is already recorded refuses a second configure on top of the
    // first.
    require(service_.withState([&](const XrayServiceState& state) {
        return state.cancellationGeneration == generation && !state.protectedTunnel && !state.dnsLease;
    }),
            Code::cancelled);

    configure.document.erase("quenvarBackend");
    configure.password = makeSessionPassword(*facilities_.random);
    // Looked up before the tunnel exists. Once the default route led into a tunnel, the function
    // would find no physical interface.
    configure.physicalInterface = physicalDefaultInterface(facilities_.routes);
    // Xray's own tunnel needs no physical interface; sing-box's capture binds its route to one.
    require(configure.physicalInterface || configure.backend == ConnectionBackend::xrayTUN, Code::unavailable);
    // Built before the runtime is touched, so a document that cannot be assembled fails while the
    // bootstrap core is still in place.
    const std::string document = coreDocument(configure);

    // The bootstrap core is closed before the configured one is run. Each call can take a while,
    // so requireCurrent follows it and a stop in between prevents the next step.
    session->perform(Command::closeCore, closeCoreGrace);
    requireCurrent(session, generation);
    session->perform(Command::runCore, document);
    requireCurrent(session, generation);

    // With sing-box this also launches the capture and waits until its tunnel carries the routes;
    // with Xray it only reads the witness.
    const NativeDesktopTunnelWitness tunnel = findTunnel(configure);
    const TunnelHealth::CoreProxy probe{healthPort, configure.password};
    // Recorded before the checks that follow, so the tunnel and its health probe are known to the
    // state even when one of them throws. `verified` starts as false, and confirm() sets it.
    service_.withState([&](XrayServiceState& state) {
        state.protectedTunnel =
            XrayServiceState::ProtectedTunnel{std::make_shared<const NativeDesktopTunnelWitness>(tunnel), probe, false};
        state.coreHealthProxy = probe;
    });
    // The tunnel is checked before the system DNS is moved, so name resolution is not pointed at a
    // tunnel that does not carry the routes.
    checkTunnel(configure, tunnel);
    leaseSystemDNS(configure, tunnel);
    // Started before the two probes, which can take long, so that a session dying during them is
    // noticed.
    startProtectedWatchdog(session, generation);
    require(protected_.probeDNS([&] { return protectedStillWanted(session, generation); }), Code::unavailable);
    proveHTTPS(configure, tunnel);
    // The probes took time, so the tunnel is verified once more before its endpoint is handed out.
    require(inspector_.verifyProtectedTunnel(session, tunnel.interfaceName, tunnel.interfaceIndex), Code::unavailable);
    // Sorted keys, compact.
    return nlohmann::json{{"password", configure.password}, {"port", healthPort}}.dump();
}

void ProtectedCommands::checkMachine() {
    // An open port means that something already listens there, and the core could not bind its own
    // health or DNS inbound to it.
    require(!facilities_.isLocalPortOpen(healthPort) && !facilities_.isLocalPortOpen(systemDNSPort), Code::unavailable);
    // If some interface already has the tunnel's address, routesLeadInto could not tell the new
    // tunnel from it.
    require(!facilities_.interfaceName(tunnelAddress), Code::unavailable);
    require(!otherVPNActive(facilities_.routes), Code::unavailable);
}

// Rewrites configure.document in place, so it may run only once for each configure. The empty text
// that stands in for a missing physical interface can occur with xrayTUN only, and that path does
// not use it.
std::string ProtectedCommands::coreDocument(Configure& configure) {
    return assembleRuntimeConfiguration(configure.document, configure.backend,
                                        configure.physicalInterface.value_or(std::string()), configure.password);
}

NativeDesktopTunnelWitness ProtectedCommands::findTunnel(Configure& configure) {
    // What the witness describes depends on the backend: Xray opened the tunnel itself, so its
    // witness names the interface, while for sing-box it covers the core's listeners and the
    // tunnel has yet to be created by a capture.
    const std::string witness = configure.session->perform(Command::witness, {});
    if (configure.backend == ConnectionBackend::xrayTUN) {
        return NativeDesktopTunnelWitness::parse(witness);
    }
    // The core's DNS and health listeners are up: the capture may send into them.
    NativeDesktopListenerWitness::parse(witness);
    const std::shared_ptr<CoreProcess> capture =
        launchCapture(configure.session, *configure.physicalInterface, configure.password, configure.excludedPaths,
                      configure.filter, configure.generation);
    const Clock::MonotonicTime deadline = now() + captureTunnelWait;
    for (;;) {
        // Tested at the start of each round, so a stop or the capture's exit ends the wait without
        // running to the deadline.
        require(service_.isCurrentGeneration(configure.generation) && capture->isRunning(), Code::cancelled);
        // sing-box sets its routes right after it opened the device: the tunnel counts once they lead into it.
        if (std::optional<NativeDesktopTunnelWitness> owned = inspector_.utunInterfaceOwned(capture);
            owned && routesLeadInto(owned->interfaceName)) {
            return std::move(*owned);
        }
        // The deadline is tested after the look-up, so the tunnel is looked for at least once,
        // however short the wait is.
        if (now() >= deadline) {
            fail(Code::unavailable);
        }
        sleep(captureTunnelPoll);
    }
}

// True only when the tunnel address sits on `name` and every probe destination is routed into it.
// A destination without a route gives an empty optional, which compares unequal to the name and so
// counts as a failure.
bool ProtectedCommands::routesLeadInto(const std::string& name) {
    if (facilities_.interfaceName(tunnelAddress) != name) {
        return false;
    }
    return std::all_of(routeProbeDestinations.begin(), routeProbeDestinations.end(), [&](std::string_view destination) {
        return facilities_.routes.routeInterface(destination) == name;
    });
}

void ProtectedCommands::checkTunnel(const Configure& configure, const NativeDesktopTunnelWitness& tunnel) {
    require(service_.isCurrentGeneration(configure.generation), Code::cancelled);
    // The index must still be the one in the witness: if the device went away and another took its
    // name, the name alone would match.
    require(protected_.interfaceIndex(tunnel.interfaceName) == tunnel.interfaceIndex &&
                routesLeadInto(tunnel.interfaceName),
            Code::unavailable);
}

void ProtectedCommands::leaseSystemDNS(const Configure& configure, const NativeDesktopTunnelWitness& tunnel) {
    auto lease = std::make_shared<SystemDNSLease>(facilities_.makeDNSStore(), randomUUIDText(*facilities_.random),
                                                  tunnel.interfaceName);
    // The lease was made outside withState, so the generation, the session and the empty slot are
    // tested in the same step that stores it.
    const bool kept = service_.withState([&](XrayServiceState& state) {
        if (state.cancellationGeneration != configure.generation || !state.protectedSession ||
            state.protectedSession->session != configure.session || state.dnsLease) {
            return false;
        }
        state.dnsLease = lease;
        return true;
    });
    if (!kept) {
        // The state never recorded this lease, so no later end or stop could find it. It has to be
        // released here before the throw.
        lease->release();
        fail(Code::cancelled);
    }
}

void ProtectedCommands::proveHTTPS(const Configure& configure, const NativeDesktopTunnelWitness& tunnel) {
    // Captures by reference, which holds because the loop calls it only while this method is
    // running.
    const std::function<bool()> wanted = [&] {
        return protectedStillWanted(configure.session, configure.generation);
    };
    const ProofLoopResult proof = runProofLoop(facilities_.healthCheck, *facilities_.clock, httpsProofBudget,
                                               tunnel.interfaceName, {healthPort, configure.password}, wanted);
    // Asked once more after the loop: a proof that succeeded just as a stop arrived does not
    // count.
    require(proof.succeeded && wanted(), Code::unavailable);
}

std::shared_ptr<CoreProcess> ProtectedCommands::launchCapture(const Session& session,
                                                              const std::string& physicalInterface,
                                                              const std::string& password,
                                                              const std::vector<std::string>& excludedPaths,
                                                              AppRoutingMode filter, std::uint64_t generation) {
    // Used twice: here, to avoid preparing files and a configuration in vain, and again in the
    // step that records the capture, where it decides.
    const auto wanted = [&](const XrayServiceState& state) {
        return !state.protectedCapture && state.protectedSession && state.protectedSession->session == session &&
               state.cancellationGeneration == generation;
    };
    require(service_.withState(wanted), Code::cancelled);
    const RuntimeFiles files = RuntimeFiles::open(facilities_.paths, facilities_.stateDirectoryOwner);
    // localSocksPort and the password must be those that coreDocument gave the core's SOCKS
    // inbound, since the capture sends its traffic there.
    const std::string document = makeSingBoxConfiguration(physicalInterface, password, excludedPaths, filter,
                                                          localSocksPort, facilities_.chooseTunnelInterface());

    CoreLaunchHooks hooks;
    // The hooks can outlast this object and the session, so they hold both weakly and keep neither
    // alive.
    const std::weak_ptr<ProtectedCommands> owner = weak_from_this();
    const std::weak_ptr<NativeDesktopProtectedSession> watched = session;
    // `forward` is a copy of the callback, so the hook does not reach into this object to queue
    // its work.
    OperationsEnqueue enqueue = [forward = facilities_.enqueue](std::function<void()> block) {
        // Runs on the core's watcher thread, where nothing may escape: a closed queue means the helper is going.
        try {
            if (forward) {
                forward(std::move(block));
            }
        } catch (...) {
        }
    };
    // Carries the session and the generation of this launch, by which handleCaptureExit can tell
    // an exit that no longer matters.
    hooks.makeTerminationHandler = [owner, enqueue, watched, generation](std::weak_ptr<CoreProcess> core) {
        return coreExitHop<ProtectedCommands>(
            owner, std::move(core), enqueue,
            [watched, generation](ProtectedCommands& commands, const std::shared_ptr<CoreProcess>& ended) {
                commands.handleCaptureExit(ended, watched, generation);
            });
    };
    std::shared_ptr<CoreProcess> capture;
    const auto launch = [&] {
        capture = launchProtectedCapture(
            facilities_.paths, files, document, hooks,
            [&](const std::shared_ptr<CoreProcess>& core, const std::shared_ptr<CodedServiceJournal>& journal) {
                // Runs right before the deciding test, so a stop that arrives during this hook is
                // still seen by it.
                if (protected_.beforeCaptureLaunch) {
                    protected_.beforeCaptureLaunch();
                }
                // Test and record are one step: a stop finds either no capture, and the launch is
                // then refused, or one that is already recorded and can be retired.
                return service_.withState([&](XrayServiceState& state) {
                    if (!wanted(state)) {
                        return false;
                    }
                    state.protectedCapture = core;
                    state.logHandle = journal;
                    return true;
                });
            });
    };
    // A core's parent-death signal follows the thread that spawned it, so the launch can be handed
    // to a lasting thread. `launch` writes to the local `capture` by reference, so the call must
    // not return before the launch has finished.
    if (facilities_.onSpawnThread) {
        facilities_.onSpawnThread(launch);
    } else {
        launch();
    }
    // No capture means that the launch was refused as no longer wanted, hence the code cancelled.
    require(capture != nullptr, Code::cancelled);
    return capture;
}

void ProtectedCommands::handleCaptureExit(const std::shared_ptr<CoreProcess>& capture,
                                          const std::weak_ptr<NativeDesktopProtectedSession>& session,
                                          std::uint64_t generation) {
    const Session watched = session.lock();
    if (!watched) {
        return;
    }
    // Only the exit of the capture now held, in the same session and generation, is unexpected.
    // After an end or a stop one of these differs, and the exit needs no further action.
    const bool current = service_.withState([&](const XrayServiceState& state) {
        return state.protectedCapture == capture && state.protectedSession &&
               state.protectedSession->session == watched && state.cancellationGeneration == generation;
    });
    if (current) {
        // Without its capture the session has no tunnel, so the whole session is stopped.
        session_->stop();
    }
}

void ProtectedCommands::startProtectedWatchdog(const Session& session, std::uint64_t generation) {
    // Every timer gets its own id, so a late tick of a replaced timer can be recognised in
    // watchdogTick.
    std::string id = randomUUIDText(*facilities_.random);
    const std::weak_ptr<ProtectedCommands> owner = weak_from_this();
    const std::weak_ptr<NativeDesktopProtectedSession> watched = session;
    // The callback copies `id` here, before it is moved into the state further down. Owner and
    // session are held weakly, so the timer does not keep either alive.
    Timer timer = protected_.watchdogScheduler->repeating(
        *protected_.watchdogQueue, watchdogInterval, watchdogInterval, [owner, watched, id, generation] {
            const std::shared_ptr<ProtectedCommands> commands = owner.lock();
            const Session alive = watched.lock();
            if (commands && alive) {
                commands->watchdogTick(alive, id, generation);
            }
        });
    auto record = std::make_shared<ProtectedWatchdogTimer>(std::move(timer));
    std::shared_ptr<ProtectedWatchdogTimer> replaced;
    service_.withState([&](XrayServiceState& state) {
        if (state.protectedWatchdog) {
            // Only moved out here; the cancel follows once withState has returned.
            replaced = std::move(state.protectedWatchdog->timer);
        }
        state.protectedWatchdog = XrayServiceState::ProtectedWatchdog{std::move(id), std::move(record)};
    });
    if (replaced) {
        replaced->cancel();
    }
}

void ProtectedCommands::watchdogTick(const Session& session, const std::string& id, std::uint64_t generation) {
    // Empty when the session was replaced or the tick belongs to an older timer; otherwise the
    // current generation, which is compared below.
    const std::optional<std::uint64_t> current =
        service_.withState([&](const XrayServiceState& state) -> std::optional<std::uint64_t> {
            if (!state.protectedSession || state.protectedSession->session != session || !state.protectedWatchdog ||
                state.protectedWatchdog->id != id) {
                return std::nullopt;
            }
            return state.cancellationGeneration;
        });
    // The order matters: the inspector is asked only when the tick is current and no stop has
    // come, so a session already being stopped is not stopped again from here.
    if (current && *current == generation && !inspector_.protectedSessionAlive(session)) {
        session_->stop();
    }
}

} // namespace quenvar

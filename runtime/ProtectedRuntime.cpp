/*
 * Serves the commands of one conversation: capture an interface, talk to the service over it, and
 * run one core at a time. handle admits nothing but capture until an interface is recorded, then
 * routes to one method per command. start and runCore each build a document and pass it to
 * launchCore, which writes it, starts the process and polls coreReady; retireCore undoes that,
 * process first and document second. core_ is the state they share, and whether it holds a
 * bootstrap endpoint decides which of openBootstrap, running and witness will accept it.
 */
#include "runtime/ProtectedRuntime.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/process/NativeDesktopOwnedProcess.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"
#include "QuenvarCore/runtime/RuntimeDocumentFields.h"
#include "runtime/LocalProbes.h"
#include "runtime/ProcessListeners.h"
#include "runtime/RuntimeEnvelope.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Code = NativeDesktopRuntimeFailureCode;
using Command = NativeDesktopRuntimeCommand;

constexpr std::string_view xrayName = "xray";
constexpr std::size_t startEnvelopeLimit = 4096;
constexpr std::size_t passwordBytes = 32;
constexpr auto readySlice = 20ms;
// Inside the 5 s of openBootstrap and the 2 s of running and witness, all three measurements of witness together.
constexpr auto openBootstrapAcceptWait = 1000ms;
constexpr auto runningAcceptWait = 500ms;
// The three measurements of witness run one after another, so their waits add up: 300 + 500 + 500
// = 1300 ms.
constexpr auto witnessAcceptWait = 300ms;
constexpr auto witnessDNSWait = 500ms;

[[noreturn]] void fail(Code code) {
    throw NativeDesktopRuntimeFailure(code);
}

std::uint64_t parsedMilliseconds(const std::string& payload) {
    // The payload rules allow only the canonical decimal of 1..3000 here.
    std::uint64_t value = 0;
    // from_chars takes no leading space or plus sign, and the end check refuses trailing text:
    // "250" gives 250, "250x" and an empty payload fail. The range is not checked here.
    const auto [end, error] = std::from_chars(payload.data(), payload.data() + payload.size(), value);
    if (error != std::errc() || end != payload.data() + payload.size()) {
        fail(Code::format);
    }
    return value;
}

} // namespace

// The directory is opened from facilities_ and not from the parameter, which has been moved from
// by then. This relies on facilities_ being declared before directory_ in the class.
ProtectedRuntime::ProtectedRuntime(Facilities facilities, std::stop_token stop)
    : facilities_(std::move(facilities))
    , stop_(std::move(stop))
    , directory_(RuntimeDirectory::open(facilities_.paths, facilities_.owner)) {
    directory_.removeLeftovers();
}

ProtectedRuntime::~ProtectedRuntime() {
    shutDown();
}

std::string ProtectedRuntime::handle(Command command, const std::string& payload) {
    if (command == Command::capture) {
        return capture(payload);
    }
    // Called for its throw alone: without a captured interface no command below is reached.
    captured();
    switch (command) {
    case Command::control:
        return control(payload);
    case Command::start:
        return start(payload);
    case Command::openBootstrap:
        return openBootstrap();
    case Command::closeCore:
        return closeCore(payload);
    case Command::runCore:
        return runCore(payload);
    case Command::running:
        return running();
    case Command::witness:
        return witness();
    case Command::capture:
        break;
    }
    // Reached by a command value that no case answered.
    fail(Code::format);
}

// Does not go through retireCore, which keeps the document when the stop is unconfirmed. core_
// stays set, so a second call, such as the destructor's, stops it again.
void ProtectedRuntime::shutDown() noexcept {
    if (core_) {
        core_->process->stop(exitGrace, exitKillWait);
    }
    // Both documents go even when the core's end could not be confirmed: it read its document long ago.
    directory_.removeDocument(RuntimeDirectory::bootstrapCoreName);
    directory_.removeDocument(RuntimeDirectory::coreName);
}

// The reference stays valid for the object's life, because captured_ is set once and not reset.
const NativeCapturedInterface& ProtectedRuntime::captured() const {
    if (!captured_) {
        fail(Code::unavailable);
    }
    return *captured_;
}

std::uint64_t ProtectedRuntime::unixNow() const {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(facilities_.clock.wallNow().time_since_epoch()).count();
    // A wall clock before 1970 gives a negative count, which the cast would turn into a huge time;
    // it becomes 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::string ProtectedRuntime::capture(const std::string& payload) {
    // One interface for the whole conversation: a second capture could move a running core's traffic.
    if (captured_) {
        fail(Code::unavailable);
    }
    const NativeDesktopPhysicalIdentity identity = NativeDesktopPhysicalIdentity::decode(payload);
    if (!facilities_.isActiveInterface(identity.interfaceName(), identity.interfaceIndex())) {
        fail(Code::unavailable);
    }
    const InterfaceType type = facilities_.classifier.type(identity.interfaceName());
    if (type == InterfaceType::other) {
        fail(Code::unavailable);
    }
    // Recorded only after the system confirmed the interface and its type passed, so a failed
    // capture leaves the runtime uncaptured.
    captured_ = NativeCapturedInterface{identity.interfaceName(), identity.interfaceIndex(), type};
    return {};
}

RuntimeServiceClient ProtectedRuntime::serviceClient(CapturedRoute& route) {
    return RuntimeServiceClient(facilities_.https, facilities_.service, route);
}

std::string ProtectedRuntime::control(const std::string& payload) {
    // The dispatcher has checked the payload's shape for its op.
    const nlohmann::json request = nlohmann::json::parse(payload);
    const std::string op = request.at("op").get<std::string>();
    const std::unique_ptr<CapturedRoute> route = facilities_.openRoute(captured(), facilities_.service.host, stop_);
    if (!route) {
        fail(Code::unavailable);
    }
    // Declared after the route, so the client is destroyed before the route it was given.
    RuntimeServiceClient client = serviceClient(*route);
    if (op == "bootstrap") {
        const BootstrapGrant grant = client.bootstrap(unixNow(), stop_);
        // The key is asked for only once the service has granted the bootstrap. The sealed reply
        // is the kind of envelope that start opens with the same directory's device key. The time
        // is read anew for sealing, since the request may have taken a while.
        const std::string key = directory_.deviceKeyMadeAtFirstUse(facilities_.random);
        return RuntimeEnvelope::seal(grant, key, unixNow(), facilities_.random);
    }
    const std::string token = request.at("subscriptionToken").get<std::string>();
    const std::string installation = request.at("installationID").get<std::string>();
    if (op == "importChallenge") {
        return client.importChallenge(token, installation, stop_).encoded();
    }
    if (op == "importCommit") {
        // An absent deviceInfo stays an empty optional, which differs from a field present with
        // the JSON value null.
        std::optional<nlohmann::json> deviceInfo;
        if (request.contains("deviceInfo")) {
            deviceInfo = request.at("deviceInfo");
        }
        return client.importCommit(token, installation, request.at("actionNonce").get<std::string>(), deviceInfo, stop_)
            .encoded();
    }
    fail(Code::format);
}

std::string ProtectedRuntime::start(const std::string& payload) {
    requireNoCore();
    const StrictObject object = runtimeDocument::readObject(payload);
    const std::string envelope = runtimeDocument::base64Field(object, "envelope", startEnvelopeLimit);
    const BootstrapGrant grant = RuntimeEnvelope::open(envelope, directory_.deviceKey(), unixNow());

    BootstrapEndpoint endpoint;
    // Nothing holds this port between the choice and the core's own bind. If another process takes
    // it meanwhile, the inode match in processListeners keeps coreReady from mistaking that
    // listener for the core's.
    endpoint.port = chooseBootstrapPort();
    std::string secret(passwordBytes, '\0');
    facilities_.random.fill(reinterpret_cast<unsigned char*>(secret.data()), secret.size());
    endpoint.password = encodeBase64URLUnpadded(secret);
    const std::string document = bootstrapCoreDocument(grant.outbound, captured().name, endpoint);
    // The endpoint's TCP port is the one listener to wait for, and passing the endpoint marks the
    // core as the bootstrap one.
    launchCore(RuntimeDirectory::bootstrapCoreName, document, CoreListeners{{endpoint.port}, {}}, std::nullopt,
               endpoint, bootstrapCoreReadyWait);
    return {};
}

std::string ProtectedRuntime::openBootstrap() {
    // The checks run from cheap to slow: a dead or wrong core fails without spending the
    // connection wait.
    if (!core_ || !core_->bootstrap || !core_->process->running() ||
        !loopbackAccepts(core_->bootstrap->port, openBootstrapAcceptWait)) {
        fail(Code::unavailable);
    }
    return core_->bootstrap->encoded();
}

std::string ProtectedRuntime::closeCore(const std::string& payload) {
    const auto grace = std::chrono::milliseconds(parsedMilliseconds(payload));
    // Closes a core of either kind, and succeeds when there is none. The longest grace, 3000 ms,
    // plus the 1000 ms kill wait makes 4 s.
    if (!retireCore(grace, closeKillWait, stop_)) {
        fail(Code::unavailable);
    }
    return {};
}

std::string ProtectedRuntime::runCore(const std::string& payload) {
    requireNoCore();
    PreparedCore prepared = prepareCoreDocument(payload, captured().name, facilities_.chooseTunnelName);
    // No endpoint is passed, which is what lets runningRunCore accept this core.
    launchCore(RuntimeDirectory::coreName, prepared.document, prepared.listeners, prepared.tunnel, std::nullopt,
               runCoreReadyWait);
    return {};
}

std::string ProtectedRuntime::running() {
    // Only the throw matters here; the returned core is not needed.
    runningRunCore();
    if (!loopbackAccepts(sessionHealthPort, runningAcceptWait)) {
        fail(Code::unavailable);
    }
    return "1";
}

std::string ProtectedRuntime::witness() {
    Core& core = runningRunCore();
    if (!loopbackAccepts(sessionHealthPort, witnessAcceptWait) ||
        !loopbackDNSAnswersOverUDP(sessionDNSPort, witnessDNSWait, facilities_.random) ||
        !loopbackDNSAnswersOverTCP(sessionDNSPort, witnessDNSWait, facilities_.random)) {
        fail(Code::unavailable);
    }
    if (!core.tunnel) {
        return NativeDesktopListenerWitness::encoded();
    }
    // The core holds exactly the tunnel its document named, and the system knows it by that name now.
    const auto names = facilities_.tunnels.tunnelNames(core.process->pid());
    const std::uint32_t index = interfaceIndex(*core.tunnel);
    // Stricter than coreReady, which accepts the named tunnel among others: here a second tunnel
    // held by the core fails the comparison.
    if (!names || *names != std::set<std::string>{*core.tunnel} ||
        !NativeDesktopTunnelWitness::isValid(*core.tunnel, index)) {
        fail(Code::unavailable);
    }
    return NativeDesktopTunnelWitness::encoded(*core.tunnel, index);
}

// The reference is good only until retireCore clears core_.
ProtectedRuntime::Core& ProtectedRuntime::runningRunCore() {
    if (!core_ || core_->bootstrap || !core_->process->running()) {
        fail(Code::unavailable);
    }
    return *core_;
}

void ProtectedRuntime::requireNoCore() {
    if (core_ && core_->process->running()) {
        fail(Code::unavailable);
    }
    // One that ended by itself: its document goes before the next one is written.
    if (core_ && !retireCore(0ms, exitKillWait, {})) {
        fail(Code::unavailable);
    }
}

void ProtectedRuntime::launchCore(std::string_view documentName, const std::string& document,
                                  const CoreListeners& listeners, std::optional<std::string> tunnel,
                                  std::optional<BootstrapEndpoint> bootstrap, std::chrono::milliseconds readyWait) {
    // The document must exist before the process starts, since the command line names its path.
    // Both callers run requireNoCore first, so core_ is empty and the assignment below replaces no
    // recorded core.
    const std::filesystem::path documentPath = directory_.writeDocument(documentName, document);
    RuntimeCore::Command command;
    command.executable = facilities_.paths.helperToolsDirectory / xrayName;
    command.arguments = {"run", "-c", documentPath.string()};
    command.environment = {NativeDesktopOwnedProcess::fixedPath,
                           std::string(NativeDesktopOwnedProcess::allowedEnvironmentName) + "=" +
                               facilities_.paths.helperToolsDirectory.string()};
    try {
        core_ = Core{std::make_unique<RuntimeCore>(command), std::string(documentName), std::move(bootstrap),
                     std::move(tunnel)};
    } catch (...) {
        // When construction throws there is no core_ for retireCore to work from, so the document
        // has to be removed here.
        directory_.removeDocument(documentName);
        throw;
    }
    const Clock::MonotonicTime deadline = facilities_.clock.monotonicNow() + readyWait;
    for (;;) {
        std::optional<Code> failure;
        // Readiness is tested before the deadline, so a core that gets ready during the last sleep
        // still counts, and at least one check is made. A stop request comes first and wins even
        // over a ready core.
        if (stop_.stop_requested()) {
            failure = Code::cancelled;
        } else if (!core_->process->running()) {
            failure = Code::unavailable;
        } else if (coreReady(*core_, listeners)) {
            return;
        } else if (facilities_.clock.monotonicNow() >= deadline) {
            failure = Code::unavailable;
        }
        if (failure) {
            // The result is not needed: if the end is unconfirmed, core_ stays recorded and
            // shutDown tries again. The failure thrown is the one found above.
            retireCore(exitGrace, exitKillWait, {});
            fail(*failure);
        }
        std::this_thread::sleep_for(readySlice);
    }
}

bool ProtectedRuntime::coreReady(const Core& core, const CoreListeners& listeners) {
    const std::optional<CoreListeners> open = processListeners(core.process->pid(), facilities_.procRoot);
    // The wanted ports must be a subset of the open ones; extra open ports do no harm. With 10889
    // and 10890 wanted, 10889 alone is not ready. std::includes needs sorted ranges, which
    // std::set provides. An unreadable process counts as not ready yet, so launchCore asks again.
    if (!open || !std::includes(open->tcp.begin(), open->tcp.end(), listeners.tcp.begin(), listeners.tcp.end()) ||
        !std::includes(open->udp.begin(), open->udp.end(), listeners.udp.begin(), listeners.udp.end())) {
        return false;
    }
    if (!core.tunnel) {
        return true;
    }
    const auto names = facilities_.tunnels.tunnelNames(core.process->pid());
    // The tunnel must be both held by this process and known to the system by name, as index 0
    // stands for no such interface.
    return names && names->contains(*core.tunnel) && interfaceIndex(*core.tunnel) != 0;
}

bool ProtectedRuntime::retireCore(std::chrono::milliseconds grace, std::chrono::milliseconds killWait,
                                  std::stop_token stop) {
    if (!core_) {
        return true;
    }
    if (!core_->process->stop(grace, killWait, std::move(stop))) {
        // core_ and the document both stay, so a later call can try again and no new core starts
        // over a living one.
        return false;
    }
    // The name is stored in core_, so the removal must come before the reset.
    directory_.removeDocument(core_->documentName);
    core_.reset();
    return true;
}

} // namespace quenvar

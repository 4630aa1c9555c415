// The helper's protected commands in process: the session is the real one over the scripted runtime stand-in, the
// network, ports, DNS store and health check are doubles that show one world, and the uptime is a manual clock.
#include "helper/ProtectedCommands.h"

#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/SerialQueue.h"
#include "QuenvarCore/base/ThreadPool.h"
#include "QuenvarCore/base/Timer.h"
#include "QuenvarCore/runtime/NativeDesktopProtectedSession.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"
#include "helper/RunningCoreProbe.h"
#include "helper/StatusCommands.h"
#include "tests/support/Eventually.h"
#include "tests/support/OpaqueHandle.h"
#include "tests/support/StandIns.h"
#include "tests/unit/helper/SessionTestSupport.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using json = nlohmann::json;
using Command = NativeDesktopRuntimeCommand;
using Session = NativeDesktopProtectedSession;
using Intent = Session::Intent;
using Phase = Session::Phase;
using SteadyClock = std::chrono::steady_clock;

// Written in upper case on purpose: the refusal tables send this same id in lower case and expect
// it to be turned away.
constexpr const char* attempt = "6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70";
constexpr const char* otherAttempt = "0B7E2D41-5C3A-4F18-9D60-7A8B9C0D1E2F";
constexpr uid_t ownerUid = 1000;
constexpr pid_t ownerPid = 4242;
// Differs from the owner in the pid alone, so a refusal shows that the process is checked and not
// just the user.
constexpr pid_t strangerPid = 4243;
// Unlike the physical link's index 2, so a mix-up of the two interfaces shows.
constexpr std::uint32_t tunnelIndex = 9;

const std::string installation(32, 'c');
// A fragment of a JSON object without braces, which startRequest completes. These strings are
// built from one another, and within one source file they are initialised from top to bottom, so
// their order matters.
const std::string credentials = R"("subscriptionToken":"abcdEFGH-_09","installationID":")" + installation + "\"";
const std::string bootstrapRequest = R"({"op":"bootstrap"})";
const std::string startRequest = R"({"envelope":"ZQ==",)" + credentials + "}";
const std::string openReply = R"({"password":"p","port":1080})";
const std::string tunnelWitness = NativeDesktopTunnelWitness::encoded(sessionTunnel, tunnelIndex);

// The answer expected when a begin, operation, configure, confirm or end is refused, whatever the
// reason. Tests compare with the whole response, so a reason leaking into the message would fail
// them.
const HelperResponse refused = HelperResponse::failure("Не удалось подготовить защищённое соединение.");

// Sets the four fields that the tests talk about; everything else keeps its default, so a
// comparison also expects those defaults.
HelperResponse reply(bool ok, std::string message, bool running, std::optional<std::string> control = std::nullopt) {
    HelperResponse response;
    response.ok = ok;
    response.message = std::move(message);
    response.running = running;
    response.controlBase64 = std::move(control);
    return response;
}

std::string payload(const json& object) {
    return encodeBase64(object.dump());
}

// The index 2 has to agree with what WorldRoutes reports for the physical link.
std::string physical() {
    return encodeBase64(NativeDesktopPhysicalIdentity(physicalLink, 2).encoded());
}

// The same bytes written with the padding's unused bits set: decodable, but not canonical.
std::string withUnusedBitsSet(std::string text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t last = text.find_last_not_of('=');
    // The text must end in padding. The last character before it then carries two or four unused
    // low bits, which are zero in canonical text, so adding one changes nothing that is decoded.
    // For example "ZQ==" becomes "ZR==": Q is 16, R is 17, and both give the single byte 0x65.
    text[last] = alphabet[alphabet.find(text[last]) + 1];
    return text;
}

json beginPayload(std::string_view intent = "paidConnect", std::string_view forAttempt = attempt) {
    return {{"attempt", forAttempt}, {"physical", physical()}, {"intent", intent}};
}

// The body is encoded twice on its way: here as the inner payload, and again with the whole object
// when send() wraps it.
json operationPayload(std::string_view operation, std::string_view body) {
    return {{"attempt", attempt}, {"operation", operation}, {"payload", encodeBase64(body)}};
}

// The complete body of a confirm or an end; the refusal tables show that one more key makes it
// invalid.
json attemptOnly(std::string_view forAttempt = attempt) {
    return {{"attempt", forAttempt}};
}

// The network every look-up sees: the tunnel is up exactly while the recorded session's runtime core runs.
class WorldRoutes final : public RouteInspector {
public:
    // Down until the fixture's constructor replaces it with a look at the recorded session's
    // phase.
    std::function<bool()> tunnelUp = [] {
        return false;
    };
    // An interface that already holds the tunnel address while the session's own tunnel is down,
    // as a configure would find it beforehand.
    std::optional<std::string> foreignTunnelAddress;
    // The interface of a foreign VPN. It shows for the first of the other-VPN probe destinations,
    // and only while the session's tunnel is down.
    std::optional<std::string> otherVPN;
    // Breaks of a tunnel that is up: its address elsewhere, another index, one destination routed past it.
    std::optional<std::string> movedTunnelAddress;
    std::optional<unsigned> changedIndex;
    std::optional<std::string> leakingDestination;

    // The order of the cases matters: the default route stays on the physical link even with the
    // tunnel up, and an up tunnel hides the other VPN. An unset leakingDestination equals no
    // destination, so every probe then goes through the tunnel.
    std::optional<std::string> routeInterface(std::string_view destination) override {
        if (destination == "default") {
            return physicalLink;
        }
        if (tunnelUp()) {
            return destination == leakingDestination ? physicalLink : sessionTunnel;
        }
        if (otherVPN && destination == otherVPNProbeDestinations[0]) {
            return otherVPN;
        }
        return physicalLink;
    }
    // Knows one address, the tunnel's. Who holds it depends on the state: the session's tunnel or
    // movedTunnelAddress while it is up, foreignTunnelAddress or nobody while it is down.
    std::optional<std::string> interfaceName(std::string_view address) override {
        if (address != tunnelAddress) {
            return std::nullopt;
        }
        if (tunnelUp()) {
            return movedTunnelAddress ? movedTunnelAddress : std::optional<std::string>(sessionTunnel);
        }
        return foreignTunnelAddress;
    }
    // Gives 0 for an interface that does not exist, as if_nametoindex does. The tunnel counts as
    // missing while it is down, even if changedIndex is set.
    unsigned interfaceIndex(std::string_view name) override {
        if (name == physicalLink) {
            return 2;
        }
        return name == sessionTunnel && tunnelUp() ? changedIndex.value_or(tunnelIndex) : 0;
    }
    std::string linkKind(std::string_view) override { return {}; }
    std::optional<unsigned> linkType(std::string_view) override { return std::nullopt; }
};

// The capture's one tunnel device, once it is told to have one.
class CaptureTunnelOwners final : public TunnelOwnership {
public:
    // Atomic so that a look-up made from another thread can read it while the test sets it.
    std::atomic<bool> captureOwnsTunnel{false};
    // Ignores the pid. Without a tunnel the answer is nullopt, which says that nothing could be
    // told, and not an empty set.
    std::optional<std::set<std::string>> tunnelNames(pid_t) override {
        if (!captureOwnsTunnel) {
            return std::nullopt;
        }
        return std::set<std::string>{sessionTunnel};
    }
};

// The runtime's answers to a whole paid connect.
json answers(const json& extra = json::object()) {
    json scenario = {{"operations",
                      {{"control/bootstrap", {{"payload", "envelope"}}},
                       {"openBootstrap", {{"payload", openReply}}},
                       {"witness", {{"payload", tunnelWitness}}},
                       {"running", {{"payload", "1"}}}}}};
    // A merge patch goes down into nested objects, so a test names just what differs. Passing a
    // new "witness" entry under "operations" replaces that payload and leaves "openBootstrap",
    // "running" and the rest in place.
    scenario.merge_patch(extra);
    return scenario;
}

class ProtectedCommandsTest : public ::testing::Test {
public:
    ProtectedCommandsTest() {
        // Asks the service state at each look-up, so clearing the recorded session takes the
        // tunnel down as surely as a change of phase does.
        routes.tunnelUp = [this] {
            const std::shared_ptr<Session> session = recorded();
            if (!session) {
                return false;
            }
            const Phase phase = session->phase();
            // The two phases in which the session's core carries traffic; in the earlier phases
            // and after closing, the world has no tunnel.
            return phase == Phase::coreRunning || phase == Phase::verified;
        };
        // The answers are in place before any session can launch a runtime. Tests that need
        // different ones write them before they begin a session.
        script(answers());
        build();
    }

    ~ProtectedCommandsTest() override {
        // Some tests end with a session still recorded. Closing it here comes first, so that its
        // runtime child can be retired by the check below.
        if (const std::shared_ptr<Session> session = recorded()) {
            session->close();
        }
        // Stops watchdog work before the members it uses are destroyed.
        watchdogQueue.close();
        EXPECT_TRUE(NativeDesktopRuntimeChild::Registry::retireRetained()) << "a runtime child was left behind";
    }

    // Builds the inspector, then the session, then the commands, because each later part is given
    // the earlier ones. It may be called again to pick up changed hooks, but only while nothing
    // runs: the old inspector is destroyed at the first assignment, whereas the old commands
    // object is replaced last.
    void build() {
        inspector = std::make_unique<TunnelInspector>(
            h.service,
            TunnelInspector::Facilities{routes, owners, cores,
                                        [](const std::shared_ptr<SystemDNSLease>& lease) { lease->release(); }, h.clock,
                                        [this](std::chrono::milliseconds duration, std::stop_token stop) {
                                            // Waiting moves the manual clock instead of sleeping,
                                            // so a loop with a deadline ends at once in real time.
                                            // The result is false once a stop was requested, which
                                            // ends the wait early.
                                            h.clock.advance(duration);
                                            return !stop.stop_requested();
                                        },
                                        [this](const std::shared_ptr<SystemDNSLease>& lease) {
                                            // Lets a test take the ownership away without touching
                                            // the lease itself, which can then still be released
                                            // normally.
                                            return leaseStillOwned && lease->isOwned();
                                        }});
        SessionFacilities facilities = h.facilities();
        // This and the route look-up below are redirected to the same WorldRoutes that the
        // inspector uses; with separate doubles the session and the inspector could disagree about
        // the tunnel.
        facilities.interfaceName = [this](std::string_view address) {
            return routes.interfaceName(address);
        };
        facilities.routes.routeInterface = [this](std::string_view destination) {
            return routes.routeInterface(destination);
        };
        // Records the call before closing, which lets a test tell a regular close from a mere
        // cancel.
        facilities.protectedRuntime.closeSession = [this](const std::shared_ptr<Session>& session) {
            h.calls.add("close-session");
            return session->close();
        };
        facilities.waitForProtectedRoutesGone = [this] {
            return inspector->waitForProtectedRoutesGone();
        };
        // Receives a copy of the facilities, since they are moved into the commands further down.
        // Hooks must therefore be set before this line to reach both.
        session = HelperSession::create(h.service, facilities);

        ProtectedFacilities protectedFacilities;
        protectedFacilities.createSession = [this](std::string_view forAttempt, NativeDesktopPhysicalIdentity identity,
                                                   Intent intent) {
            std::shared_ptr<Session> created = Session::create(
                forAttempt, std::move(identity), intent,
                [this] { return NativeDesktopRuntimeChild::launch(runtime.string(), {}); }, scheduler, pool);
            // Keeps a handle on sessions that never get recorded, which is the sole way to check
            // afterwards that they were closed.
            createdSessions.push_back(created);
            // Runs when the session exists but the commands have not recorded it yet, the moment
            // at which a late stop is tested. It is read at each call, so setting it needs no
            // rebuild.
            if (onCreate) {
                onCreate();
            }
            return created;
        };
        protectedFacilities.bootstrap = [this](const NativeDesktopPhysicalIdentity& identity) {
            bootstrapped.push_back(identity.encoded());
            return std::string("bootstrap-envelope");
        };
        protectedFacilities.cancelRetained = [this] {
            h.calls.add("cancel-retained");
        };
        // Asks stillWanted as well, so a stop that comes during the probe makes it fail even where
        // the DNS would have answered.
        protectedFacilities.probeDNS = [this](const std::function<bool()>& stillWanted) {
            h.calls.add("dns-probe");
            return dnsAnswers && stillWanted();
        };
        protectedFacilities.interfaceIndex = [this](std::string_view name) {
            return routes.interfaceIndex(name);
        };
        // Both are passed as plain pointers to members of this fixture. They are declared before
        // commands and so destroyed after it.
        protectedFacilities.watchdogScheduler = &scheduler;
        protectedFacilities.watchdogQueue = &watchdogQueue;
        // Copied at this moment, unlike onCreate: a test that sets beforeCaptureLaunch has to call
        // build() again.
        protectedFacilities.beforeCaptureLaunch = beforeCaptureLaunch;
        commands = ProtectedCommands::create(h.service, session, std::move(facilities), std::move(protectedFacilities),
                                             *inspector);
    }

    // Stands for one accepted connection of the owner's user. Without an explicit generation it
    // reads the current one, like a connection accepted just now; tests of a late stop pass the
    // value that they read before the stop.
    HelperResponse sendText(std::string_view command, const std::optional<std::string>& configBase64,
                            pid_t pid = ownerPid, std::optional<std::uint64_t> generation = std::nullopt) {
        return commands->handleProtected(command, configBase64, ownerUid, pid,
                                         generation.value_or(h.service.cancellationGeneration()));
    }
    HelperResponse send(std::string_view command, const json& object, pid_t pid = ownerPid) {
        return sendText(command, payload(object), pid);
    }

    HelperResponse begin(std::string_view intent = "paidConnect") {
        return send("protected-begin", beginPayload(intent));
    }
    HelperResponse operate(std::string_view operation, std::string_view body) {
        return send("protected-operation", operationPayload(operation, body));
    }
    // A paid connect up to where the application configures it.
    void prepare(std::string_view intent = "paidConnect") {
        // A failed ASSERT returns from this helper only, not from the test that called it. The
        // steps have to come in this order, as each one moves the session to the next phase; after
        // the last it is in Phase::reading and ready for a configure.
        ASSERT_TRUE(begin(intent).ok);
        ASSERT_TRUE(operate("control", bootstrapRequest).ok);
        ASSERT_TRUE(operate("start", startRequest).ok);
        ASSERT_TRUE(operate("openBootstrap", "").ok);
    }
    // Goes through the application's own builder, so the backend settings travel inside the
    // document just as the helper receives them.
    std::string configurationText(const HelperBackendSettings& backend = {}) const {
        return receivedDocument(fixtures::routeConfiguration(), backend).dump();
    }
    HelperResponse configure(const HelperBackendSettings& backend = {}) {
        return configureDocument(configurationText(backend));
    }
    HelperResponse configureDocument(const std::string& document) {
        return send("protected-configure", json{{"attempt", attempt}, {"configuration", encodeBase64(document)}});
    }

    // Returns a shared copy, so the session can still be examined after the service has dropped
    // it. The result is null both without a record and for a record whose session was cleared.
    std::shared_ptr<Session> recorded() {
        return h.service.withState([](const XrayServiceState& state) {
            return state.protectedSession ? state.protectedSession->session : nullptr;
        });
    }
    // The attempt that was ended last, if it is still remembered. While it is, its owner may
    // repeat the end, but the same attempt cannot begin again.
    std::optional<XrayServiceState::JoinedProtected> joined() {
        return h.service.withState([](const XrayServiceState& state) { return state.joinedProtected; });
    }
    // True if any one of the four records of a configure is left. The capture process is not among
    // them, so the sing-box tests check it separately.
    bool configuredStateRecorded() {
        return h.service.withState([](const XrayServiceState& state) {
            return state.protectedTunnel || state.dnsLease || state.coreHealthProxy || state.protectedWatchdog;
        });
    }
    void script(const json& scenario) { writeStandInScenario(runtime, scenario); }
    std::vector<Command> runtimeCommands() const {
        std::vector<Command> seen;
        for (const RuntimeStandInRequest& request : readRuntimeStandInRequests(runtime)) {
            seen.push_back(NativeDesktopRuntimeIPC::parseRequest(request.body).command);
        }
        return seen;
    }
    // Gives the payload of the first request with this command. No such request and an empty
    // payload both give an empty string, so compare with a text that is not empty. The payload is
    // copied because the request list ends with this call.
    std::string runtimePayloadOf(Command command) const {
        for (const RuntimeStandInRequest& request : readRuntimeStandInRequests(runtime)) {
            const auto parsed = NativeDesktopRuntimeIPC::parseRequest(request.body);
            if (parsed.command == command) {
                return std::string(parsed.payload);
            }
        }
        return {};
    }
    void writeSingBox(const std::string& body) {
        const std::filesystem::path tool = h.paths.helperToolsDirectory / "sing-box";
        // The temporary stream is closed at the end of this statement, so the script is completely
        // written before it becomes executable.
        std::ofstream(tool) << "#!/bin/sh\n" << body;
        std::filesystem::permissions(tool, std::filesystem::perms(0755));
    }
    // Moves the clock, lets the scheduler pass on the ticks now due, then waits behind them with
    // an empty block on the watchdog queue. When it returns, the effects of those ticks can be
    // checked without polling.
    void advance(std::chrono::nanoseconds by) {
        h.clock.advance(by);
        scheduler.settle();
        watchdogQueue.sync([] {});
    }

    SessionHarness h;
    WorldRoutes routes;
    CaptureTunnelOwners owners;
    RunningCoreProbe cores;
    TimerScheduler scheduler{h.clock};
    ThreadPool pool{2};
    SerialQueue watchdogQueue{"watchdog"};
    // Installed while the members are initialised, because the constructor's body already writes
    // the scenario beside it.
    std::filesystem::path runtime = installStandIn(StandInCore::runtime, h.directory.root());
    std::unique_ptr<TunnelInspector> inspector;
    std::shared_ptr<HelperSession> session;
    std::shared_ptr<ProtectedCommands> commands;
    std::vector<std::shared_ptr<Session>> createdSessions;
    std::function<void()> onCreate;
    std::function<void()> beforeCaptureLaunch;
    std::vector<std::string> bootstrapped;
    bool dnsAnswers = true;
    bool leaseStillOwned = true;
};

// Each row starts from an idle helper, begins a session if the row asks for it, creates one
// obstacle, sends one request and then compares session, phase and runtime log with what they were
// before. The loop restores the idle state itself, so a new kind of obstacle needs its reset there
// too.
TEST_F(ProtectedCommandsTest, EveryRefusalGivesTheOneFailureAndChangesNothing) {
    struct Row {
        std::string name;
        std::function<void(ProtectedCommandsTest&)> setup; // after a begun paid connect when `begun`
        bool begun;
        std::string command;
        // Called when the row is sent. An empty optional means that the request carries no payload
        // at all, which differs from an empty one.
        std::function<std::optional<std::string>()> body;
        pid_t pid = ownerPid;
    };
    const auto object = [](json value) {
        return [value] {
            return std::optional<std::string>(payload(value));
        };
    };
    const auto none = [](ProtectedCommandsTest&) {
    };
    // The handle merely makes the record non-null; no process stands behind it. It has to be reset
    // before anything tries to stop it.
    const auto recordXray = [](ProtectedCommandsTest& test) {
        test.h.service.withState([](XrayServiceState& state) { state.process = opaqueHandle<CoreProcess>(); });
    };
    const auto recordBridge = [](ProtectedCommandsTest& test) {
        test.h.service.withState([](XrayServiceState& state) { state.bridge = opaqueHandle<CoreProcess>(); });
    };
    const auto unconfirmedRetirement = [](ProtectedCommandsTest& test) {
        test.h.service.withState([](XrayServiceState& state) { state.retirementUnconfirmed = true; });
    };
    // Records a tunnel that already counts as confirmed, which turns the row's confirm into a
    // second one without running a whole configure.
    const auto verifiedTunnel = [](ProtectedCommandsTest& test) {
        test.h.service.withState([](XrayServiceState& state) {
            state.protectedTunnel = XrayServiceState::ProtectedTunnel{
                std::make_shared<const NativeDesktopTunnelWitness>(sessionTunnel, tunnelIndex),
                {healthPort, std::string(72, 'A')},
                true};
        });
    };
    json lowerCase = beginPayload();
    lowerCase["attempt"] = "6a1f0c2e-93b4-4d7a-8e25-1b3c4d5e6f70";
    json extraKey = beginPayload();
    extraKey["note"] = "x";
    json longPhysical = beginPayload();
    longPhysical["physical"] = std::string(345, 'A');
    json nonCanonicalPhysical = beginPayload();
    // Decodes to the same identity as the valid payload, so the refusal must come from comparing
    // the text and not from the decoded value.
    nonCanonicalPhysical["physical"] = withUnusedBitsSet(physical());
    json unknownIntent = beginPayload("connect");
    json numberValue = beginPayload();
    numberValue["intent"] = 1;

    // Rows without a begun session expect that none gets recorded; rows with one expect that it
    // stays in its first phase. The last column is the sending process and defaults to the owner,
    // so the rows that give it test the owner check.
    const std::vector<Row> rows = {
        {"lower-case attempt", none, false, "protected-begin", object(lowerCase)},
        {"extra key", none, false, "protected-begin", object(extraKey)},
        {"physical of 345 bytes", none, false, "protected-begin", object(longPhysical)},
        {"physical not canonical base64", none, false, "protected-begin", object(nonCanonicalPhysical)},
        {"unknown intent", none, false, "protected-begin", object(unknownIntent)},
        {"a value that is no string", none, false, "protected-begin", object(numberValue)},
        {"no payload", none, false, "protected-begin",
         [] {
             return std::nullopt;
         }},
        {"payload not an object", none, false, "protected-begin",
         [] {
             // Valid base64 and valid JSON, but an array where an object is needed.
             return encodeBase64("[]");
         }},
        {"begin beside an ordinary Xray", recordXray, false, "protected-begin", object(beginPayload())},
        {"begin while a runtime child still retires", [](ProtectedCommandsTest& test) { test.h.retainedChild = true; },
         false, "protected-begin", object(beginPayload())},
        {"a second begin", none, true, "protected-begin", object(beginPayload("paidConnect", otherAttempt))},
        {"operation runCore", none, true, "protected-operation", object(operationPayload("runCore", "{}"))},
        {"operation witness", none, true, "protected-operation", object(operationPayload("witness", ""))},
        {"operation unknown", none, true, "protected-operation", object(operationPayload("bootstrap", ""))},
        {"control payload over its limit", none, true, "protected-operation",
         object(operationPayload("control", std::string(2049, 'a')))},
        {"openBootstrap with a payload", none, true, "protected-operation",
         object(operationPayload("openBootstrap", "x"))},
        {"operation without its payload key", none, true, "protected-operation",
         object(json{{"attempt", attempt}, {"operation", "control"}})},
        {"operation of another attempt", none, true, "protected-operation",
         object(
             json{{"attempt", otherAttempt}, {"operation", "control"}, {"payload", encodeBase64(bootstrapRequest)}})},
        {"operation from another process", none, true, "protected-operation",
         object(operationPayload("control", bootstrapRequest)), strangerPid},
        {"configure from another process", none, true, "protected-configure",
         object(json{{"attempt", attempt}, {"configuration", encodeBase64("{}")}}), strangerPid},
        {"confirm from another process", verifiedTunnel, true, "protected-confirm", object(attemptOnly()), strangerPid},
        {"end from another process", none, true, "protected-end", object(attemptOnly()), strangerPid},
        {"confirm before configure", none, true, "protected-confirm", object(attemptOnly())},
        {"confirm a second time", verifiedTunnel, true, "protected-confirm", object(attemptOnly())},
        {"confirm with an extra key", none, true, "protected-confirm", object(json{{"attempt", attempt}, {"x", "y"}})},
        {"operation beside an ordinary Xray", recordXray, true, "protected-operation",
         object(operationPayload("control", bootstrapRequest))},
        {"end beside an ordinary sing-box", recordBridge, true, "protected-end", object(attemptOnly())},
        {"operation while a retirement is unconfirmed", unconfirmedRetirement, true, "protected-operation",
         object(operationPayload("control", bootstrapRequest))},
        {"confirm while a retirement is unconfirmed", unconfirmedRetirement, true, "protected-confirm",
         object(attemptOnly())},
        {"a stop came after the connection was accepted",
         [](ProtectedCommandsTest& test) { test.h.service.raiseCancellationGeneration(); }, true, "protected-operation",
         object(operationPayload("control", bootstrapRequest))},
        {"a payload decoding to more than 16384 bytes", none, true, "protected-end",
         [] {
             // The padding of 16,400 characters alone exceeds 16,384, so the decoded object does
             // too, whatever its other bytes add.
             return encodeBase64(json{{"attempt", attempt}, {"pad", std::string(16'400, 'a')}}.dump());
         }},
        {"a payload not canonical base64", none, true, "protected-end",
         [] {
             // Many decoders skip a trailing newline, but the text is then no longer the canonical
             // form of what it decodes to.
             return payload(attemptOnly()) + "\n";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProtectedCommandsTest& test = *this;
        std::shared_ptr<Session> held;
        // The begin has to come before the row's setup, since several setups record something that
        // would already refuse the begin.
        if (row.begun) {
            ASSERT_EQ(test.begin(), reply(true, "Подготовка соединения начата; VPN не запущен.", false));
            // Stays null in rows without a begin, so the comparison after the request then demands
            // that nothing was recorded.
            held = test.recorded();
        }
        // The generation the connection read when it was accepted.
        const std::uint64_t accepted = test.h.service.cancellationGeneration();
        // Runs after the generation was read, so the row that raises it leaves accepted one stop
        // behind.
        row.setup(test);
        // Taken after the begin and the setup, so whatever they sent to the runtime does not count
        // against the refused request.
        const std::size_t requestsBefore = readRuntimeStandInRequests(runtime).size();
        const std::optional<XrayServiceState::JoinedProtected> joinedBefore = joined();

        EXPECT_EQ(sendText(row.command, row.body(), row.pid, accepted), refused);
        EXPECT_EQ(recorded(), held) << "the session stays as it was";
        if (held) {
            EXPECT_EQ(held->phase(), Phase::bootstrap);
        }
        EXPECT_EQ(readRuntimeStandInRequests(runtime).size(), requestsBefore) << "the runtime was not asked";
        EXPECT_EQ(joined().has_value(), joinedBefore.has_value());

        // Back to an idle helper for the next row.
        h.retainedChild = false;
        // The obstacles go before the end below: a recorded Xray or sing-box would make that end
        // be refused as well, as two of the rows show.
        h.service.withState([](XrayServiceState& state) {
            state.process.reset();
            state.bridge.reset();
            state.retirementUnconfirmed = false;
            state.protectedTunnel.reset();
        });
        if (held) {
            // send() reads the generation afresh, so this end also passes after the row that
            // raised it.
            ASSERT_EQ(send("protected-end", attemptOnly()),
                      reply(true, "Подготовительное соединение остановлено.", false));
            // Forgets the ended attempt, because the next row begins with the same id and would
            // otherwise be refused for that reason.
            h.service.withState([](XrayServiceState& state) { state.joinedProtected.reset(); });
        }
    }
}

// The end is the one protected command that runs while a retirement is unconfirmed: it finishes that work.
TEST_F(ProtectedCommandsTest, AnEndIsAcceptedWhileARetirementIsUnconfirmedAndClearsIt) {
    ASSERT_TRUE(begin().ok);
    ASSERT_TRUE(operate("control", bootstrapRequest).ok);
    // Set by hand on a healthy session, so the refusal that follows can come from this flag alone.
    h.service.withState([](XrayServiceState& state) { state.retirementUnconfirmed = true; });
    EXPECT_EQ(operate("start", startRequest), refused);
    // The end retires the session in full, which is what allows it to clear the flag.
    EXPECT_EQ(send("protected-end", attemptOnly()), reply(true, "Подготовительное соединение остановлено.", false));
    EXPECT_FALSE(h.service.withState([](const XrayServiceState& state) { return state.retirementUnconfirmed; }));
    EXPECT_EQ(recorded(), nullptr);
}

TEST_F(ProtectedCommandsTest, BeginLaunchesNoRuntimeAndRecordsItsOwnerAndAttempt) {
    EXPECT_EQ(begin("explicitImport"), reply(true, "Подготовка соединения начата; VPN не запущен.", false));
    const std::shared_ptr<Session> held = recorded();
    // An ASSERT, since the next lines dereference the pointer.
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->attempt(), attempt);
    EXPECT_EQ(held->intent(), Intent::explicitImport);
    EXPECT_TRUE(readRuntimeStandInRequests(runtime).empty()) << "the first control step starts the runtime";
    // Copies the whole record, so that uid and pid can be compared outside the state access.
    const auto owner = h.service.withState([](const XrayServiceState& state) { return *state.protectedSession; });
    EXPECT_EQ(owner.uid, ownerUid);
    EXPECT_EQ(owner.pid, ownerPid);

    // Without the intent key the session is an import.
    ASSERT_TRUE(send("protected-end", attemptOnly()).ok);
    // Another attempt id is needed here because the first one has just been ended and is refused
    // from then on.
    ASSERT_EQ(send("protected-begin", json{{"attempt", otherAttempt}, {"physical", physical()}}).ok, true);
    EXPECT_EQ(recorded()->intent(), Intent::explicitImport);
}

TEST_F(ProtectedCommandsTest, AnOperationIsRelayedWithTheRuntimesReply) {
    ASSERT_TRUE(begin().ok);
    const HelperResponse relayed = operate("control", bootstrapRequest);
    // The runtime's payload comes back base64-encoded in the control field, and running stays
    // false: relaying a step starts no VPN.
    EXPECT_EQ(relayed, reply(true, "Подготовительный этап завершён; VPN не запущен.", false, encodeBase64("envelope")));
    // The request reaches the runtime as the same bytes that the application sent, not parsed and
    // written again.
    EXPECT_EQ(runtimePayloadOf(Command::control), bootstrapRequest);
}

TEST_F(ProtectedCommandsTest, AChangedGenerationAfterARelayedOperationStillRefuses) {
    // The delay leaves 300 ms between the request's arrival at the runtime and its answer, the gap
    // in which the generation is raised.
    script(answers({{"operations", {{"control/bootstrap", {{"payload", "envelope"}, {"delayMs", 300}}}}}}));
    ASSERT_TRUE(begin().ok);
    const std::uint64_t accepted = h.service.cancellationGeneration();
    // The request blocks until the runtime answers, so it runs on its own thread while this one
    // raises the generation.
    std::future<HelperResponse> relayed = std::async(std::launch::async, [&] {
        return sendText("protected-operation", payload(operationPayload("control", bootstrapRequest)), ownerPid,
                        accepted);
    });
    // A logged request proves that the command got past its first generation check. Raising the
    // generation sooner would be the simpler refusal that the table above covers.
    ASSERT_TRUE(eventually([&] { return !readRuntimeStandInRequests(runtime).empty(); }));
    h.service.raiseCancellationGeneration();
    EXPECT_EQ(relayed.get(), refused);
    EXPECT_EQ(recorded()->phase(), Phase::start) << "the operation ran; only its reply is refused";
}

TEST_F(ProtectedCommandsTest, ASessionCreatedTooLateIsClosedAtOnce) {
    // Raises the generation after the first check has passed and the session exists, but before it
    // is recorded.
    onCreate = [this] {
        h.service.raiseCancellationGeneration();
    };
    const std::uint64_t accepted = h.service.cancellationGeneration();
    EXPECT_EQ(sendText("protected-begin", payload(beginPayload()), ownerPid, accepted), refused);
    EXPECT_EQ(recorded(), nullptr);
    // The session was never recorded, so the list kept by the fixture is what shows that it was
    // created once and closed.
    ASSERT_EQ(createdSessions.size(), 1u);
    EXPECT_EQ(createdSessions[0]->phase(), Phase::closed);
}

TEST_F(ProtectedCommandsTest, AnEndIsRepeatableAndItsAttemptNeverBeginsAgain) {
    ASSERT_TRUE(begin("explicitImport").ok);
    ASSERT_TRUE(operate("control", bootstrapRequest).ok);
    const std::shared_ptr<Session> held = recorded();

    const HelperResponse ended = reply(true, "Подготовительное соединение остановлено.", false);
    EXPECT_EQ(send("protected-end", attemptOnly()), ended);
    EXPECT_EQ(held->phase(), Phase::closed);
    EXPECT_EQ(recorded(), nullptr);
    // Counted after the first end; the comparison further down shows that repeated and refused
    // ends do not reach the runtime.
    const std::size_t requests = readRuntimeStandInRequests(runtime).size();
    EXPECT_EQ(send("protected-end", attemptOnly()), ended) << "a repeated end is harmless";
    // The remembered attempt keeps its owner, so even this end without effect is refused to
    // another process.
    EXPECT_EQ(send("protected-end", attemptOnly(), strangerPid), refused) << "but only for the owner";
    EXPECT_EQ(send("protected-end", attemptOnly(otherAttempt)), refused);
    EXPECT_EQ(readRuntimeStandInRequests(runtime).size(), requests);

    EXPECT_EQ(begin("explicitImport"), refused) << "an ended attempt cannot begin again";
    // A different attempt may begin at once. Recording it replaces the memory of the ended one, so
    // the helper remembers a single past attempt.
    EXPECT_EQ(send("protected-begin", beginPayload("explicitImport", otherAttempt)).ok, true);
    EXPECT_FALSE(joined().has_value()) << "a new begin forgets the ended attempt";
}

// "protected-end" while the start waits on the runtime: its arrival work cancels, so the start gives up at once and
// the queued end then finds nothing blocking it.
TEST_F(ProtectedCommandsTest, TheFastEndWakesAStartBlockedInTheRuntime) {
    // The answer would take 60 s, far more than the 1 s allowed below, so a start that returns in
    // time was woken and not answered.
    script(answers({{"operations", {{"start", {{"delayMs", 60'000}}}}}}));
    ASSERT_TRUE(begin().ok);
    ASSERT_TRUE(operate("control", bootstrapRequest).ok);
    std::future<HelperResponse> start = std::async(std::launch::async, [&] { return operate("start", startRequest); });
    // Waits until the start has reached the runtime. An end before that would find nothing blocked
    // and would prove less.
    ASSERT_TRUE(eventually([&] { return runtimeCommands().size() >= 4; }));
    const SteadyClock::time_point sent = SteadyClock::now();
    // Called directly on this thread, as on arrival, while the start still occupies the other one;
    // going through handleProtected() would test the queued end instead.
    commands->endProtectedNow(payload(attemptOnly()), ownerUid, ownerPid);
    EXPECT_EQ(start.get(), refused);
    EXPECT_LT(SteadyClock::now() - sent, 1s) << "the fast end wakes the blocked exchange";
    // The regular end is still needed, since the fast one cancels the session but leaves it
    // recorded.
    EXPECT_EQ(send("protected-end", attemptOnly()).ok, true);
    EXPECT_EQ(recorded(), nullptr);
}

// The fast end returns nothing, so the session's phase is the evidence. Rows that do not match the
// recorded session in uid, pid and attempt, or whose body is malformed, have to leave it as it was
// and must not throw.
TEST_F(ProtectedCommandsTest, TheFastEndCancelsOnlyTheOwnersSessionOfThatAttempt) {
    ASSERT_TRUE(begin().ok);
    const std::shared_ptr<Session> held = recorded();
    struct Row {
        std::string name;
        std::optional<std::string> body;
        uid_t uid;
        pid_t pid;
    };
    const std::vector<Row> untouched = {
        {"another process of the same user", payload(attemptOnly()), ownerUid, strangerPid},
        {"another user", payload(attemptOnly()), ownerUid + 1, ownerPid},
        {"another attempt", payload(attemptOnly(otherAttempt)), ownerUid, ownerPid},
        {"a lower-case attempt", payload(attemptOnly("6a1f0c2e-93b4-4d7a-8e25-1b3c4d5e6f70")), ownerUid, ownerPid},
        {"an extra key", payload(json{{"attempt", attempt}, {"x", "y"}}), ownerUid, ownerPid},
        {"no payload", std::nullopt, ownerUid, ownerPid},
        {"garbage", "!!!", ownerUid, ownerPid},
    };
    for (const Row& row : untouched) {
        SCOPED_TRACE(row.name);
        commands->endProtectedNow(row.body, row.uid, row.pid);
        EXPECT_EQ(held->phase(), Phase::bootstrap);
    }
    // The same call with every part matching, to show that the rows above failed for their one
    // difference.
    commands->endProtectedNow(payload(attemptOnly()), ownerUid, ownerPid);
    EXPECT_EQ(held->phase(), Phase::closed);
    EXPECT_EQ(recorded(), held) << "the fast end only cancels; the queued end retires";
}

TEST_F(ProtectedCommandsTest, AStopAtArrivalCancelsTheHeldSessionAndTheRetainedChild) {
    ASSERT_TRUE(begin().ok);
    const std::shared_ptr<Session> held = recorded();
    // The session to cancel is passed in by the caller instead of being looked up here.
    commands->cancelForStop(held);
    EXPECT_EQ(held->phase(), Phase::closed);
    // "close-session" is absent from the list: a stop on arrival cancels without running the
    // regular close, which is left to the stop itself.
    EXPECT_EQ(h.calls.all(), std::vector<std::string>{"cancel-retained"});
}

TEST_F(ProtectedCommandsTest, BootstrapRunsOnlyWhileNoSessionOfAnyKindRuns) {
    const std::string identity = physical();
    EXPECT_EQ(commands->bootstrap(identity), reply(true, "Подготовительный ответ получен; VPN не запущен.", false,
                                                   encodeBase64("bootstrap-envelope")));
    // The identity reaches the bootstrap in its decoded form and equal to the one sent.
    EXPECT_EQ(bootstrapped, std::vector<std::string>{NativeDesktopPhysicalIdentity(physicalLink, 2).encoded()});

    // Lacks the interface name, so it decodes as JSON but is no complete identity.
    EXPECT_EQ(commands->bootstrap(encodeBase64("{\"interfaceIndex\":2}")), refused);
    EXPECT_EQ(commands->bootstrap(std::nullopt), refused);

    // Unlike a malformed identity, a connection in the way gets its own message.
    const HelperResponse disconnectFirst = HelperResponse::failure("Сначала отключите VPN.");
    struct Row {
        std::string name;
        std::function<void(XrayServiceState&)> record;
    };
    const std::vector<Row> rows = {
        {"an Xray held, even one that exited",
         [](XrayServiceState& state) {
             // The handle has no running process behind it: being recorded is enough to block the
             // bootstrap.
             state.process = opaqueHandle<CoreProcess>();
         }},
        {"a sing-box held",
         [](XrayServiceState& state) {
             state.bridge = opaqueHandle<CoreProcess>();
         }},
        {"a retirement unconfirmed",
         [](XrayServiceState& state) {
             state.retirementUnconfirmed = true;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        h.service.withState(row.record);
        EXPECT_EQ(commands->bootstrap(identity), disconnectFirst);
        h.service.withState([](XrayServiceState& state) {
            state.process.reset();
            state.bridge.reset();
            state.retirementUnconfirmed = false;
        });
    }
    ASSERT_TRUE(begin().ok);
    EXPECT_EQ(commands->bootstrap(identity), disconnectFirst) << "beside a protected session";
    // Still the one call from the start of the test, so none of the refused requests reached the
    // bootstrap.
    EXPECT_EQ(bootstrapped.size(), 1u);
}

TEST_F(ProtectedCommandsTest, APaidConnectConfiguresConfirmsAndEndsLeavingNothing) {
    prepare();
    // The real status commands over the same inspector and session as the protected commands. What
    // they report is therefore checked against the records that configure, confirm and end leave
    // behind.
    StatusCommands status(
        h.service, {h.paths, routes, cores, [this] { return session->stop(); }, h.facilities().healthCheck, h.clock,
                    [this](const std::shared_ptr<Session>& held, std::string_view name, std::uint32_t index) {
                        return inspector->verifyProtectedTunnel(held, name, index);
                    },
                    [this](const std::shared_ptr<Session>& held) {
                        return inspector->protectedSessionAlive(held);
                    }});

    const HelperResponse configured = configure();
    ASSERT_TRUE(configured.ok) << configured.message;
    EXPECT_EQ(configured.message, "Туннель проверен; проверка выходного маршрута ещё требуется.");
    // A configure alone does not count as connected; running turns true with the confirm.
    EXPECT_FALSE(configured.running);
    const json endpoint = json::parse(decodeBase64(*configured.controlBase64).value());
    const std::string password = h.expectedPassword();
    // Compared as text, so the key order and the absence of spaces are fixed as well as the
    // values.
    EXPECT_EQ(*configured.controlBase64, encodeBase64(R"({"password":")" + password + R"(","port":10890})"));
    EXPECT_EQ(password.size(), 72u);

    // The runtime closed its bootstrap core and runs the hardened document: the backend block gone, the session's
    // DNS and health inbounds in, the health inbound behind the password.
    EXPECT_EQ(runtimePayloadOf(Command::closeCore), "3000");
    const json document = json::parse(runtimePayloadOf(Command::runCore));
    EXPECT_FALSE(document.contains("quenvarBackend"));
    std::set<int> ports;
    for (const json& inbound : document.at("inbounds")) {
        // Inbounds without a port, such as a tunnel device, are passed over.
        if (inbound.contains("port")) {
            ports.insert(inbound.at("port").get<int>());
        }
    }
    // A count in a set tells presence, not how often a port occurs. 10890 is the health inbound
    // and 10891 the DNS one.
    EXPECT_TRUE(ports.count(10890) == 1 && ports.count(10891) == 1) << document.at("inbounds").dump();
    EXPECT_NE(document.dump().find(password), std::string::npos);

    // The DNS lease is on the runtime's tunnel, proven, then HTTPS through the tunnel and the health port.
    const std::vector<std::string> calls = h.calls.all();
    // Exactly one lease: a second would need a second release, and the end is checked below for a
    // single one.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "dns-add " + sessionTunnel), 1);
    ASSERT_FALSE(h.healthCalls.empty());
    EXPECT_EQ(h.healthCalls.back().interfaceName, sessionTunnel);
    EXPECT_EQ(h.healthCalls.back().healthPort, 10890);
    // The HTTPS proof uses the same password that the application was given and that the document
    // contains, so all three places agree.
    EXPECT_EQ(h.healthCalls.back().password, password);

    // Between configure and confirm the status neither claims a running VPN nor stops the prepared
    // one; the confirm that follows still finds its session.
    EXPECT_EQ(status.status(), reply(true, "Проверка защищённого VPN не завершена.", false));
    EXPECT_EQ(status.health(), reply(true, "Защищённый маршрут требует переподключения.", false));

    EXPECT_EQ(send("protected-confirm", attemptOnly()), reply(true, "Защищённый VPN подключён.", true));
    EXPECT_EQ(recorded()->phase(), Phase::verified);
    // A confirm works once. The refusal of a repeat leaves the verified session alone, as the
    // status shows next.
    EXPECT_EQ(send("protected-confirm", attemptOnly()), refused);
    EXPECT_EQ(status.status(), reply(true, "Защищённый VPN работает.", true));
    EXPECT_TRUE(status.health().running);

    // Kept because recorded() gives null after the end, and the closed phase still has to be
    // checked.
    const std::shared_ptr<Session> held = recorded();
    EXPECT_EQ(send("protected-end", attemptOnly()), reply(true, "Подготовительное соединение остановлено.", false));
    EXPECT_EQ(held->phase(), Phase::closed);
    EXPECT_FALSE(configuredStateRecorded()) << "tunnel, lease, health proxy and watchdog are gone";
    const std::vector<std::string> after = h.calls.all();
    EXPECT_EQ(std::count(after.begin(), after.end(), "dns-remove"), 1) << "the lease was released";
    // A repeated end is accepted from the remembered attempt although every record is gone.
    EXPECT_EQ(send("protected-end", attemptOnly()).ok, true);
}

TEST_F(ProtectedCommandsTest, ConfigureRefusesAnImportAndTheSystemProxy) {
    // An import runs the same first steps as a paid connect, but it may not go on to a tunnel.
    ASSERT_TRUE(begin("explicitImport").ok);
    ASSERT_TRUE(operate("control", bootstrapRequest).ok);
    EXPECT_EQ(configure(), refused);
    ASSERT_TRUE(send("protected-end", attemptOnly()).ok);

    // A new attempt id, since the import's attempt has been ended.
    ASSERT_TRUE(send("protected-begin", beginPayload("paidConnect", otherAttempt)).ok);
    HelperBackendSettings proxy;
    // The protected connection needs a tunnel; a document that asks for the system proxy is
    // refused although its attempt and owner are right.
    proxy.mode = ConnectionBackend::systemProxy;
    EXPECT_EQ(send("protected-configure",
                   json{{"attempt", otherAttempt}, {"configuration", encodeBase64(configurationText(proxy))}}),
              refused);
    EXPECT_FALSE(configuredStateRecorded());
}

// Each check that comes before anything changes: the runtime is not asked to close its bootstrap core.
TEST_F(ProtectedCommandsTest, ConfigureChecksTheMachineBeforeItChangesAnything) {
    struct Row {
        std::string name;
        std::function<void(ProtectedCommandsTest&)> setup;
    };
    const std::vector<Row> rows = {
        {"health port taken",
         [](ProtectedCommandsTest& test) {
             test.h.network.takenPorts = {10890};
         }},
        {"DNS port taken",
         [](ProtectedCommandsTest& test) {
             test.h.network.takenPorts = {10891};
         }},
        {"the tunnel address on another interface",
         [](ProtectedCommandsTest& test) {
             test.routes.foreignTunnelAddress = "tun7";
         }},
        {"another VPN",
         [](ProtectedCommandsTest& test) {
             test.routes.otherVPN = "wg0";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        prepare();
        // The obstacle appears after the preparation, so the preparing steps succeed and it is the
        // configure that finds it.
        row.setup(*this);
        EXPECT_EQ(configure(), refused);
        const std::vector<Command> seen = runtimeCommands();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), Command::closeCore), 0);
        EXPECT_FALSE(configuredStateRecorded());
        // The session stays where the preparation left it, so a configure could be tried again
        // once the obstacle is gone.
        EXPECT_EQ(recorded()->phase(), Phase::reading);

        h.network.takenPorts.clear();
        routes.foreignTunnelAddress.reset();
        routes.otherVPN.reset();
        ASSERT_TRUE(send("protected-end", attemptOnly()).ok);
        // Every row prepares the same attempt again, which the memory of the ended one would
        // refuse.
        h.service.withState([](XrayServiceState& state) { state.joinedProtected.reset(); });
    }
}

TEST_F(ProtectedCommandsTest, AFailedConfigureLeavesItsRecordsForTheEnd) {
    // The DNS probe comes after the lease and the other records are made, so this failure leaves
    // all of them in place.
    dnsAnswers = false;
    prepare();
    EXPECT_EQ(configure(), refused);
    // All four are demanded, in contrast to configuredStateRecorded(), which is satisfied by one.
    // The failed configure does not clean up by itself; what it recorded tells the end what to
    // release.
    EXPECT_TRUE(h.service.withState([](const XrayServiceState& state) {
        return state.protectedTunnel && state.dnsLease && state.coreHealthProxy && state.protectedWatchdog;
    }));
    EXPECT_EQ(send("protected-end", attemptOnly()).ok, true);
    EXPECT_FALSE(configuredStateRecorded());
    const std::vector<std::string> calls = h.calls.all();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "dns-remove"), 1) << "no lease is left";
}

TEST_F(ProtectedCommandsTest, AStopDuringTheHTTPSProofEndsTheConfigure) {
    prepare();
    h.onHealthCheck = [this] {
        h.onHealthCheck = nullptr;
        h.service.raiseCancellationGeneration();
    };
    // A default outcome does not satisfy the proof, which would normally be tried again. The
    // raised generation is what limits it to the one call counted below.
    h.healthOutcome = [] {
        return TunnelHealth::Outcome{};
    };
    EXPECT_EQ(configure(), refused);
    EXPECT_EQ(h.healthCalls.size(), 1u) << "the proof gives up once the stop raised the generation";
    // The stop finds what the interrupted configure had recorded and clears it, so nothing is left
    // for a protected end.
    EXPECT_TRUE(session->stop().ok);
    EXPECT_EQ(recorded(), nullptr);
    EXPECT_FALSE(configuredStateRecorded());
}

TEST_F(ProtectedCommandsTest, TheWatchdogStopsTheVPNWhenTheSessionDies) {
    prepare();
    ASSERT_TRUE(configure().ok);
    ASSERT_TRUE(send("protected-confirm", attemptOnly()).ok);
    const std::shared_ptr<Session> held = recorded();

    // Reaches the first tick at 2 s. With the session alive it leaves the record alone.
    advance(2s);
    EXPECT_EQ(recorded(), held) << "a tick while the session lives does nothing";
    // Ends the session behind the service's back: the record stays, as it would if the runtime had
    // died by itself.
    held->cancel();
    // The clock is now at 3 s, between the ticks at 2 s and 4 s, so the dead session goes
    // unnoticed for the moment. The next second brings the tick at 4 s.
    advance(1s);
    EXPECT_EQ(recorded(), held) << "the ticks come every 2 s";
    advance(1s);
    EXPECT_EQ(recorded(), nullptr) << "the dead session stopped the VPN";
    EXPECT_FALSE(configuredStateRecorded());
    EXPECT_EQ(joined()->attempt, attempt) << "a stop ends the attempt too";
}

TEST_F(ProtectedCommandsTest, AWatchdogTickAfterAStopDoesNothing) {
    prepare();
    ASSERT_TRUE(configure().ok);
    const std::shared_ptr<Session> held = recorded();
    // Raised before the session dies, so the tick at 2 s belongs to an older generation and has to
    // leave the teardown to the stop.
    h.service.raiseCancellationGeneration();
    held->cancel();
    advance(2s);
    EXPECT_EQ(recorded(), held) << "the stop that raised the generation tears down, not the tick";
}

// The mixed backend: the runtime's core opens its listeners, the helper's sing-box captures into it with nothing of
// the helper's environment; the capture's death stops the VPN, and an end retires it.
TEST_F(ProtectedCommandsTest, AMixedConnectCapturesWithSingBoxAndItsExitStopsTheVPN) {
    const std::filesystem::path started = h.directory.root() / "capture-environment";
    // /proc/$$/environ holds the environment given at exec, so variables that the shell adds later
    // do not show. Writing to a ".part" file and renaming it means that the waiting test sees
    // either no file or a complete one. The final exec keeps the pid, so a later kill hits the
    // program itself.
    writeSingBox("tr '\\0' '\\n' < /proc/$$/environ > '" + started.string() + ".part'\n" + "mv '" + started.string() +
                 ".part' '" + started.string() + "'\nexec /bin/sleep 60\n");
    // In mixed mode the runtime opens listeners and no tunnel of its own, so its witness is the
    // listener one.
    script(answers({{"operations", {{"witness", {{"payload", NativeDesktopListenerWitness::encoded()}}}}}}));
    // Without this, the look-up of the capture's tunnel devices would give no answer.
    owners.captureOwnsTunnel = true;
    prepare();
    HelperBackendSettings mixed;
    mixed.mode = ConnectionBackend::singBoxTUN;
    const HelperResponse configured = configure(mixed);
    ASSERT_TRUE(configured.ok);
    // The shared handle keeps the process object usable after the service has dropped its own.
    const std::shared_ptr<CoreProcess> capture =
        h.service.withState([](const XrayServiceState& state) { return state.protectedCapture; });
    ASSERT_NE(capture, nullptr);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
    std::ifstream environment(started);
    std::vector<std::string> variables;
    for (std::string line; std::getline(environment, line);) {
        variables.push_back(line);
    }
    // Equality of the whole list shows that nothing else was inherited; looking for the two
    // variables would not.
    EXPECT_EQ(variables,
              (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "QUENVAR_ROUTING_DIAGNOSTICS=1"}));
    // The configuration file that sing-box is given. It has to contain the same password as the
    // runtime's inbound, or the capture could not forward into it.
    std::ifstream written(h.paths.helperStateDirectory / "sing-box.json");
    const std::string document((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_NE(document.find(h.expectedPassword()), std::string::npos) << "the capture forwards to the password SOCKS";
    ASSERT_TRUE(send("protected-confirm", attemptOnly()).ok);

    ::kill(capture->pid(), SIGKILL);
    // The exit is noticed on another thread and arrives as a block on the harness's queue, which
    // runs nothing until told to. Waiting for the block first avoids running an empty queue.
    ASSERT_TRUE(h.queue.waitForBlocks(1));
    h.queue.runAll();
    EXPECT_EQ(recorded(), nullptr) << "the capture's exit stopped the VPN";
    EXPECT_FALSE(configuredStateRecorded());
    // Checked separately because configuredStateRecorded() does not cover the capture.
    EXPECT_EQ(h.service.withState([](const XrayServiceState& state) { return state.protectedCapture; }), nullptr);
}

TEST_F(ProtectedCommandsTest, AnEndRetiresTheCaptureFirst) {
    script(answers({{"operations", {{"witness", {{"payload", NativeDesktopListenerWitness::encoded()}}}}}}));
    owners.captureOwnsTunnel = true;
    prepare();
    HelperBackendSettings mixed;
    mixed.mode = ConnectionBackend::singBoxTUN;
    ASSERT_TRUE(configure(mixed).ok);
    // Drops the calls made by the configure, so that the first entry below is the end's own first
    // step.
    h.calls.clear();
    EXPECT_TRUE(send("protected-end", attemptOnly()).ok);
    const std::vector<std::string> calls = h.calls.all();
    ASSERT_FALSE(calls.empty());
    // The capture goes before the session it forwards into, the runtime's, is closed.
    EXPECT_EQ(calls.front(), "retire sing-box 2000/1000");
    EXPECT_EQ(h.service.withState([](const XrayServiceState& state) { return state.protectedCapture; }), nullptr);
}

// A stop that comes while the capture is being prepared: no sing-box starts and its journal is not kept.
TEST_F(ProtectedCommandsTest, AStopWhileTheCaptureIsPreparedStartsNoSingBox) {
    const std::filesystem::path started = h.directory.root() / "capture-started";
    // The script leaves a mark as soon as it runs, so a missing file shows that it was not
    // started.
    writeSingBox("touch '" + started.string() + "'\nexec /bin/sleep 60\n");
    script(answers({{"operations", {{"witness", {{"payload", NativeDesktopListenerWitness::encoded()}}}}}}));
    beforeCaptureLaunch = [this] {
        h.service.raiseCancellationGeneration();
    };
    // The hook above is copied when the commands are built, so they are built again here, before
    // any session exists.
    build();
    prepare();
    HelperBackendSettings mixed;
    mixed.mode = ConnectionBackend::singBoxTUN;
    EXPECT_EQ(configure(mixed), refused);
    // The log handle is checked too, because it is opened for the capture and must not stay behind
    // without one.
    EXPECT_TRUE(
        h.service.withState([](const XrayServiceState& state) { return !state.protectedCapture && !state.logHandle; }));
    // Gives a script started by mistake time to leave its mark; looking at once could miss it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(std::filesystem::exists(started));
}

// Each break of a configured tunnel on its own makes it unverified; only the lease and the session itself decide
// whether the session is alive.
TEST_F(ProtectedCommandsTest, AConfiguredTunnelIsVerifiedOnlyWhileEveryPartHolds) {
    struct Row {
        std::string name;
        std::function<void(ProtectedCommandsTest&)> breakIt;
        // Whether the session still counts as alive after the break. A tunnel that fails
        // verification may belong to a living session, so the two answers are kept apart.
        bool alive;
    };
    const std::vector<Row> rows = {
        {"the lease no longer owned", [](ProtectedCommandsTest& test) { test.leaseStillOwned = false; }, false},
        {"the tunnel address on another interface",
         [](ProtectedCommandsTest& test) { test.routes.movedTunnelAddress = "tun7"; }, true},
        {"the interface with another index", [](ProtectedCommandsTest& test) { test.routes.changedIndex = 10; }, true},
        {"the IPv6 probe routed past the tunnel",
         [](ProtectedCommandsTest& test) { test.routes.leakingDestination = std::string(routeProbeDestinations[2]); },
         true},
        {"the session no longer the recorded one",
         [](ProtectedCommandsTest& test) {
             // Clears the pointer and keeps the record around it. The test's own handle keeps the
             // session itself running.
             test.h.service.withState([](XrayServiceState& state) { state.protectedSession->session = nullptr; });
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        prepare();
        ASSERT_TRUE(configure().ok);
        const std::shared_ptr<Session> held = recorded();
        // First the unbroken tunnel passes, and the same question with the index raised from 9 to
        // 10 fails. The failures after the break are therefore due to the break.
        EXPECT_TRUE(inspector->verifyProtectedTunnel(held, sessionTunnel, tunnelIndex));
        EXPECT_FALSE(inspector->verifyProtectedTunnel(held, sessionTunnel, tunnelIndex + 1));
        row.breakIt(*this);
        EXPECT_FALSE(inspector->verifyProtectedTunnel(held, sessionTunnel, tunnelIndex));
        EXPECT_EQ(inspector->protectedSessionAlive(held), row.alive);
        // The confirm checks the tunnel again and does not rely on the configure having succeeded
        // earlier.
        EXPECT_EQ(send("protected-confirm", attemptOnly()), refused);

        // Every break is undone before the end, whichever row made it. The recorded session has to
        // be put back as well, or the end would find no session to close.
        leaseStillOwned = true;
        routes.movedTunnelAddress.reset();
        routes.changedIndex.reset();
        routes.leakingDestination.reset();
        h.service.withState([&](XrayServiceState& state) { state.protectedSession->session = held; });
        ASSERT_TRUE(send("protected-end", attemptOnly()).ok);
        h.service.withState([](XrayServiceState& state) { state.joinedProtected.reset(); });
    }
}

// Liveness is a "running" reply of exactly "1": without it the configure's own checks fail.
TEST_F(ProtectedCommandsTest, ARuntimeAnsweringRunningWithAnythingButOneIsNotAlive) {
    // Values that a loose check would take for yes: a word, and the right digit with a newline. An
    // empty answer does not count either.
    for (const std::string answer : {"true", "1\n", ""}) {
        SCOPED_TRACE(answer);
        script(answers({{"operations", {{"running", {{"payload", answer}}}}}}));
        prepare();
        // Everything else about the configure is in order, so its failure comes from the liveness
        // answer. The session stays recorded, which lets the two inspector checks below be made on
        // it.
        EXPECT_EQ(configure(), refused);
        const std::shared_ptr<Session> held = recorded();
        EXPECT_FALSE(inspector->protectedSessionAlive(held));
        EXPECT_FALSE(inspector->verifyProtectedTunnel(held, sessionTunnel, tunnelIndex));
        ASSERT_TRUE(send("protected-end", attemptOnly()).ok);
        h.service.withState([](XrayServiceState& state) { state.joinedProtected.reset(); });
    }
}

// A verified tunnel that no longer checks out is stopped by the status; a stop that is not confirmed is what the
// status answers, and the next stop finishes the work.
TEST_F(ProtectedCommandsTest, StatusStopsABrokenTunnelAndReportsAnUnconfirmedStop) {
    StatusCommands status(
        h.service, {h.paths, routes, cores, [this] { return session->stop(); }, h.facilities().healthCheck, h.clock,
                    [this](const std::shared_ptr<Session>& held, std::string_view name, std::uint32_t index) {
                        return inspector->verifyProtectedTunnel(held, name, index);
                    },
                    [this](const std::shared_ptr<Session>& held) {
                        return inspector->protectedSessionAlive(held);
                    }});
    // The unconfirmed stop comes first and has to be finished within its own round; otherwise the
    // second round could not begin a session.
    for (const bool stopConfirmed : {false, true}) {
        SCOPED_TRACE(stopConfirmed ? "stop confirmed" : "stop unconfirmed");
        prepare();
        ASSERT_TRUE(configure().ok);
        ASSERT_TRUE(send("protected-confirm", attemptOnly()).ok);
        // Sends one probe destination past the tunnel after the confirm, so a connection that was
        // verified no longer is.
        routes.leakingDestination = std::string(routeProbeDestinations[0]);
        // Decides whether the harness reports the runtime child as retired, and so whether the
        // stop can be confirmed.
        h.retainedRetires = stopConfirmed;
        const HelperResponse answered = status.status();
        if (stopConfirmed) {
            EXPECT_EQ(answered, reply(true, "Проверка защищённого VPN не завершена.", false));
        } else {
            EXPECT_FALSE(answered.ok);
            EXPECT_TRUE(answered.running);
            // Runs the stop a second time. With the child still not retired it gives the same
            // failure, so the two responses can be compared whole.
            EXPECT_EQ(answered, session->stop()) << "the status answers as the stop it ran";
            // Now the child may retire, and a further stop completes what the first one left open.
            h.retainedRetires = true;
            EXPECT_TRUE(session->stop().ok);
        }
        EXPECT_EQ(recorded(), nullptr);
        EXPECT_FALSE(configuredStateRecorded());
        routes.leakingDestination.reset();
        h.service.withState([](XrayServiceState& state) { state.joinedProtected.reset(); });
    }
}

TEST_F(ProtectedCommandsTest, AnOrdinaryStartIsRefusedWhileAProtectedSessionIsHeld) {
    ASSERT_TRUE(begin().ok);
    // The ordinary start, made through the harness, finds the protected session in the shared
    // service state. It answers with its own message and not with the protected commands' refusal.
    EXPECT_EQ(h.start(),
              HelperResponse::failure("Остановка предыдущего соединения не подтверждена. Повторите отключение."));
    EXPECT_NE(recorded(), nullptr);
}

// The same check for both: 1001 grapheme clusters of 2001 scalars pass, 1024 clusters do not.
TEST_F(ProtectedCommandsTest, ExcludedPathsAreCountedInCharactersByStartAndConfigure) {
    std::string combining = "/";
    for (int index = 0; index < 1000; ++index) {
        // An "e" followed by the combining acute accent U+0301: one visible character, two
        // scalars, three bytes. With the slash the path has 1001 characters, 2001 scalars and 3001
        // bytes, so a limit of about a thousand that counted scalars or bytes would refuse it.
        combining += "e\xCC\x81";
    }
    // 1024 plain characters including the slash. It is shorter in bytes than the path that passes,
    // so the two results together show that characters are counted.
    const std::string tooLong = "/" + std::string(1023, 'a');
    HelperBackendSettings passes;
    passes.excludedPaths = {combining};
    HelperBackendSettings fails;
    fails.excludedPaths = {tooLong};

    EXPECT_TRUE(h.start(passes).ok);
    // The ordinary connection has to be gone before the protected one is prepared, since a begin
    // beside a held Xray is refused.
    EXPECT_TRUE(h.session->stop().ok);
    EXPECT_EQ(h.start(fails).message, "Некорректный список исключений приложений.");

    prepare();
    // The ordinary start names the bad list, while the protected configure gives its one general
    // refusal for the same settings.
    EXPECT_EQ(configure(fails), refused);
    EXPECT_FALSE(configuredStateRecorded());
    // The refused document changed nothing, so the same session accepts a valid one without being
    // prepared again.
    EXPECT_TRUE(configure(passes).ok);
}

} // namespace
} // namespace quenvar::test

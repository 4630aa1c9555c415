// The installed daemon with the protected runtime this build made and signed: its bootstrap through the captured
// link to the runtime's service, and a runtime that the installation would never let run.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/runtime/NativeDesktopDNSProbe.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/DaemonConnection.h"
#include "tests/support/FakeRuntimeService.h"
#include "tests/support/FrozenGroup.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/NamespaceWorld.h"
#include "tests/support/PrivateNamespaces.h"

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <net/if.h>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using json = nlohmann::json;

constexpr const char* attempt = "6A1F0C2E-93B4-4D7A-8E25-1B3C4D5E6F70";

const HelperResponse refused = HelperResponse::failure("Не удалось подготовить защищённое соединение.");

HelperResponse reply(std::string message, bool running) {
    HelperResponse response;
    response.ok = true;
    response.message = std::move(message);
    response.running = running;
    return response;
}

const std::string installation = "0123456789abcdef0123456789abcdef";
constexpr const char* subscriptionToken = "subscription-token_1";

// The daemon's world with the runtime installed and the runtime's service faked at its host. The runtime's own
// probes ask the core's DNS for dns.google, which the stand-in answers from the hosts file; the stand-ins relay
// their tunnels from a child, so that each holds only its own tunnel, as a real core does.
struct RuntimeWorld {
    explicit RuntimeWorld(mode_t runtimeMode = 0755, nlohmann::json xrayScenario = nlohmann::json::object()) {
        daemon.installProtectedRuntime(runtimeMode);
        daemon.world().addHost(std::string(NativeDesktopDNSProbe::host));
        xrayScenario["relayInChild"] = true;
        daemon.setScenario(StandInCore::xray, xrayScenario);
        daemon.setScenario(StandInCore::singBox, {{"relayInChild", true}});
        daemon.inClient([&] { linkIndex = ::if_nametoindex(std::string(NamespaceWorld::clientLink).c_str()); });
        daemon.startHelper();
    }

    std::string physical() const {
        return NativeDesktopPhysicalIdentity(std::string(NamespaceWorld::clientLink), linkIndex).encoded();
    }
    HelperRequest protectedRequest(const std::string& command, const json& payload) const {
        return {command, encodeBase64(payload.dump())};
    }
    HelperRequest control(const std::string& body) const { return operationRequest("control", body); }
    HelperRequest operationRequest(const std::string& name, const std::string& body) const {
        return protectedRequest("protected-operation",
                                {{"attempt", attempt}, {"operation", name}, {"payload", encodeBase64(body)}});
    }
    HelperResponse operation(const std::string& name, const std::string& body) {
        return daemon.request(operationRequest(name, body));
    }
    HelperRequest beginRequest(const std::string& intent = "paidConnect") const {
        return protectedRequest("protected-begin",
                                {{"attempt", attempt}, {"physical", encodeBase64(physical())}, {"intent", intent}});
    }
    HelperRequest attemptRequest(const std::string& command) const {
        return protectedRequest(command, {{"attempt", attempt}});
    }
    static std::string decoded(const HelperResponse& response) {
        return decodeBase64(response.controlBase64.value_or("")).value_or("");
    }
    std::string startPayload(const std::string& envelope) const {
        return json{{"envelope", encodeBase64(envelope)},
                    {"installationID", installation},
                    {"subscriptionToken", subscriptionToken}}
            .dump();
    }
    // Begin, bootstrap, start and openBootstrap of a paid connect; the bootstrap endpoint.
    json prepare() {
        EXPECT_TRUE(daemon.request(beginRequest()).ok);
        const HelperResponse bootstrapped = daemon.request(control(R"({"op":"bootstrap"})"));
        EXPECT_TRUE(bootstrapped.ok) << daemon.helperOutput();
        EXPECT_TRUE(operation("start", startPayload(decoded(bootstrapped))).ok);
        const HelperResponse opened = operation("openBootstrap", "");
        EXPECT_TRUE(opened.ok);
        return json::parse(decoded(opened).empty() ? "{}" : decoded(opened));
    }
    HelperRequest configureRequest(ConnectionBackend backend) const {
        return protectedRequest("protected-configure",
                                {{"attempt", attempt}, {"configuration", encodeBase64(startConfiguration(backend))}});
    }
    HelperResponse configure(ConnectionBackend backend) { return daemon.request(configureRequest(backend)); }
    // The routing stub of the service through the bootstrap core's endpoint.
    CurlRun readThroughBootstrap(const json& endpoint) {
        return curlInClient(daemon,
                            {"--proxy", "socks5h://127.0.0.1:" + std::to_string(endpoint.value("port", 0)),
                             "--proxy-user", "native:" + endpoint.value("password", std::string())},
                            "https://" + ServiceEndpoints::standard().runtimeHost +
                                FakeRuntimeService::routingStubTarget);
    }
    std::vector<std::string> runtimeDirectory() const {
        std::vector<std::string> names;
        daemon.inClient([&] {
            for (const auto& entry : std::filesystem::directory_iterator(stateFile("ProtectedRuntime"))) {
                names.push_back(entry.path().filename().string());
            }
        });
        return names;
    }

    HelperDaemonWorld daemon;
    ScriptedHTTPSServer& server = daemon.world().startHTTPSService(ServiceEndpoints::standard().runtimeHost);
    FakeRuntimeService service{server, "203.0.113.90"};
    std::uint32_t linkIndex = 0;
};

TEST(DaemonProtectedRuntime, BootstrapWhileIdleAnswersTheRuntimesEnvelopeAndLeavesNoRuntime) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    RuntimeWorld world;
    const HelperResponse answered = world.daemon.request({"protected-bootstrap", encodeBase64(world.physical())});
    ASSERT_TRUE(answered.ok) << answered.message << "; daemon output: " << world.daemon.helperOutput();
    EXPECT_EQ(answered.message, "Подготовительный ответ получен; VPN не запущен.");
    EXPECT_FALSE(answered.running);
    ASSERT_TRUE(answered.controlBase64.has_value());
    EXPECT_FALSE(decodeBase64(*answered.controlBase64).value_or(std::string()).empty());
    EXPECT_EQ(world.service.requests(FakeRuntimeService::bootstrapTarget).size(), 1u)
        << "the runtime asked the service over the captured link";
    EXPECT_THAT(world.daemon.leftovers().processes, ::testing::IsEmpty()) << "the runtime was retired";
}

// A runtime its group may rewrite: the begin starts none, so it succeeds; the first control step finds the runtime
// unverifiable and closes the session.
TEST(DaemonProtectedRuntime, ARuntimeWritableByItsGroupFailsTheFirstControlStepAndClosesTheSession) {
    QUENVAR_REQUIRE_ROOT("network namespaces, bind mounts and the daemon's system paths");
    RuntimeWorld world(0775);
    const HelperResponse begun = world.daemon.request(world.protectedRequest(
        "protected-begin",
        {{"attempt", attempt}, {"physical", encodeBase64(world.physical())}, {"intent", "paidConnect"}}));
    EXPECT_TRUE(begun.ok) << begun.message;
    EXPECT_EQ(world.daemon.request(world.control(R"({"op":"bootstrap"})")), refused);
    EXPECT_EQ(world.daemon.request(world.control(R"({"op":"bootstrap"})")), refused) << "the session is closed";
    EXPECT_TRUE(world.service.requests(FakeRuntimeService::bootstrapTarget).empty());
    EXPECT_TRUE(world.daemon.request(world.protectedRequest("protected-end", {{"attempt", attempt}})).ok);
    EXPECT_THAT(world.daemon.leftovers().processes, ::testing::IsEmpty());
}

// The stand-in's relay child holds a copy of the core's tunnel and closes it when it sees the core die, a moment
// after the core was reaped: where no wait for the routes to go came first (no tunnel was recorded, or the core was
// killed), the tunnel may outlive the answer by that moment.
void expectNothingLeftOnceTheRelayEnded(const HelperDaemonWorld& daemon, const HelperDaemonWorld::Leftovers& before) {
    EXPECT_TRUE(eventually([&] { return daemon.leftovers().links == before.links; }, std::chrono::seconds(2)));
    expectNothingLeft(daemon, before);
}

// A paid connect through the socket from beginning to end, with the runtime's own cores (the stand-in Xray) and,
// for the mixed backend, the helper's sing-box capture.
void connectsAndEnds(ConnectionBackend backend) {
    RuntimeWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();

    ASSERT_EQ(daemon.request(world.beginRequest()), reply("Подготовка соединения начата; VPN не запущен.", false));
    const HelperResponse bootstrapped = daemon.request(world.control(R"({"op":"bootstrap"})"));
    ASSERT_TRUE(bootstrapped.ok) << daemon.helperOutput();
    EXPECT_EQ(bootstrapped.message, "Подготовительный этап завершён; VPN не запущен.");
    ASSERT_TRUE(world.operation("start", world.startPayload(RuntimeWorld::decoded(bootstrapped))).ok)
        << daemon.helperOutput();
    const HelperResponse opened = world.operation("openBootstrap", "");
    ASSERT_TRUE(opened.ok);
    const CurlRun throughBootstrap = world.readThroughBootstrap(json::parse(RuntimeWorld::decoded(opened)));
    EXPECT_EQ(throughBootstrap.output, "200") << throughBootstrap.errors;

    const HelperResponse configured = world.configure(backend);
    ASSERT_TRUE(configured.ok) << daemon.helperOutput() << "\njournal: " << journal(daemon);
    EXPECT_EQ(configured.message, "Туннель проверен; проверка выходного маршрута ещё требуется.");
    EXPECT_FALSE(configured.running);
    const json health = json::parse(RuntimeWorld::decoded(configured));
    ASSERT_EQ(health.value("port", 0), 10890);
    const std::string password = health.value("password", std::string());
    EXPECT_EQ(password.size(), 72u);
    if (backend == ConnectionBackend::singBoxTUN) {
        const std::optional<StandInStart> capture = daemon.coreStart(StandInCore::singBox);
        ASSERT_TRUE(capture.has_value());
        EXPECT_EQ(capture->environment,
                  (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "QUENVAR_ROUTING_DIAGNOSTICS=1"}));
    }

    EXPECT_EQ(daemon.command("status"), reply("Проверка защищённого VPN не завершена.", false));
    EXPECT_EQ(daemon.command("health"), reply("Защищённый маршрут требует переподключения.", false));
    const CurlRun throughHealth = curlInClient(
        daemon, {"--noproxy", "", "--proxy", "socks5h://127.0.0.1:10890", "--proxy-user", "quenvar-health:" + password},
        daemon.world().endpoints()[0].url);
    EXPECT_EQ(throughHealth.output, "204") << throughHealth.errors;

    EXPECT_EQ(daemon.request(world.attemptRequest("protected-confirm")), reply("Защищённый VPN подключён.", true));
    EXPECT_EQ(daemon.command("status"), reply("Защищённый VPN работает.", true));
    EXPECT_TRUE(daemon.command("health").running);

    const HelperRequest end = world.attemptRequest("protected-end");
    EXPECT_EQ(daemon.request(end), reply("Подготовительное соединение остановлено.", false));
    expectNothingLeft(daemon, before);
    EXPECT_EQ(world.runtimeDirectory(), std::vector<std::string>{"device.key"});
    EXPECT_EQ(daemon.request(end), reply("Подготовительное соединение остановлено.", false));
    EXPECT_EQ(daemon.request(world.beginRequest()), refused);
}

TEST(DaemonProtectedRuntime, APaidConnectOverXrayTUNConfiguresConfirmsAndEndsLeavingNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    connectsAndEnds(ConnectionBackend::xrayTUN);
}

TEST(DaemonProtectedRuntime, APaidConnectOverXrayAndSingBoxTUNConfiguresConfirmsAndEndsLeavingNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    connectsAndEnds(ConnectionBackend::singBoxTUN);
}

TEST(DaemonProtectedRuntime, AnExplicitImportCommitsStartsReadsAndEnds) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    RuntimeWorld world;
    const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
    ASSERT_TRUE(world.daemon.request(world.beginRequest("explicitImport")).ok);
    const HelperResponse bootstrapped = world.daemon.request(world.control(R"({"op":"bootstrap"})"));
    ASSERT_TRUE(bootstrapped.ok);
    const json credentials = {{"installationID", installation}, {"subscriptionToken", subscriptionToken}};
    json challenge = credentials;
    challenge["op"] = "importChallenge";
    const HelperResponse challenged = world.daemon.request(world.control(challenge.dump()));
    ASSERT_TRUE(challenged.ok) << world.daemon.helperOutput();
    json commit = credentials;
    commit["op"] = "importCommit";
    commit["actionNonce"] = json::parse(RuntimeWorld::decoded(challenged)).value("importAction", std::string());
    ASSERT_TRUE(world.daemon.request(world.control(commit.dump())).ok);
    ASSERT_TRUE(world.operation("start", world.startPayload(RuntimeWorld::decoded(bootstrapped))).ok);
    const HelperResponse opened = world.operation("openBootstrap", "");
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(world.readThroughBootstrap(json::parse(RuntimeWorld::decoded(opened))).output, "200");
    EXPECT_EQ(world.configure(ConnectionBackend::xrayTUN), refused) << "an import runs no tunnel";
    EXPECT_TRUE(world.daemon.request(world.attemptRequest("protected-end")).ok);
    expectNothingLeft(world.daemon, before);
    EXPECT_EQ(world.service.requests(FakeRuntimeService::commitTarget).size(), 1u);
}

// A stop tears a confirmed session down like an ordinary one and ends the owner's attempt with it.
TEST(DaemonProtectedRuntime, AStopDuringAConfirmedSessionLeavesNothingAndTheEndThenAnswersEnded) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    RuntimeWorld world;
    const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
    world.prepare();
    ASSERT_TRUE(world.configure(ConnectionBackend::xrayTUN).ok);
    ASSERT_TRUE(world.daemon.request(world.attemptRequest("protected-confirm")).ok);
    EXPECT_EQ(world.daemon.command("stop").message, "Xray TUN отключён.");
    expectNothingLeft(world.daemon, before);
    EXPECT_EQ(world.daemon.request(world.attemptRequest("protected-end")),
              reply("Подготовительное соединение остановлено.", false));
}

pid_t processOf(const HelperDaemonWorld& daemon, const std::string& executableEnd) {
    for (const std::string& process : daemon.leftovers().processes) {
        if (process.size() >= executableEnd.size() &&
            process.compare(process.size() - executableEnd.size(), executableEnd.size(), executableEnd) == 0) {
            return std::stoi(process.substr(0, process.find(' ')));
        }
    }
    return 0;
}

// What ends a confirmed session from below: the watchdog or the capture's exit stops the VPN within 5 s.
TEST(DaemonProtectedRuntime, ACoreCaptureOrRuntimeKilledAfterConfirmStopsTheVPNWithinFiveSeconds) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    struct Row {
        const char* name;
        ConnectionBackend backend;
        std::string victim; // the executable whose process is killed
    };
    const std::vector<Row> rows = {
        {"the runtime's core", ConnectionBackend::xrayTUN, "/xray"},
        {"the capture", ConnectionBackend::singBoxTUN, "/sing-box"},
        {"the runtime", ConnectionBackend::xrayTUN, "/QuenvarProtectedRuntime"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeWorld world;
        const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
        world.prepare();
        ASSERT_TRUE(world.configure(row.backend).ok);
        ASSERT_TRUE(world.daemon.request(world.attemptRequest("protected-confirm")).ok);
        const pid_t victim = processOf(world.daemon, row.victim);
        ASSERT_GT(victim, 0) << "no process of " << row.victim;
        ASSERT_EQ(::kill(victim, SIGKILL), 0);
        const auto killedAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return world.daemon.leftovers().processes.empty(); }, std::chrono::seconds(6)));
        EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(5));
        EXPECT_FALSE(world.daemon.command("status").running);
        expectNothingLeftOnceTheRelayEnded(world.daemon, before);
    }
}

// Configure checks the machine before it changes anything: with a port taken it is refused and the session goes
// on as it was, so that it configures once the port is free.
TEST(DaemonProtectedRuntime, ConfigureWithTheHealthOrDNSPortTakenIsRefusedWithNothingChanged) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    for (const std::uint16_t port : {std::uint16_t{10890}, std::uint16_t{10891}}) {
        SCOPED_TRACE(port);
        RuntimeWorld world;
        const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
        const json endpoint = world.prepare();
        {
            std::unique_ptr<LoopbackServer> taken;
            world.daemon.inClient(
                [&] { taken = std::make_unique<LoopbackServer>([](int, std::stop_token) {}, "127.0.0.1", port); });
            EXPECT_EQ(world.configure(ConnectionBackend::xrayTUN), refused);
            EXPECT_EQ(world.readThroughBootstrap(endpoint).output, "200") << "the bootstrap core still runs";
            EXPECT_EQ(world.daemon.leftovers().links, before.links);
            world.daemon.inClient([&] { taken.reset(); });
        }
        EXPECT_TRUE(world.configure(ConnectionBackend::xrayTUN).ok);
        EXPECT_TRUE(world.daemon.request(world.attemptRequest("protected-end")).ok);
        expectNothingLeft(world.daemon, before);
    }
}

// A core whose DNS stays silent, or one that never opens its health port: the configure fails, and the end then
// leaves no lease and nothing else.
TEST(DaemonProtectedRuntime, AFailedConfigureLeavesNothingAfterTheEnd) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    for (const json& scenario : {json{{"silentDns", true}}, json{{"neverOpen", {10890}}}}) {
        SCOPED_TRACE(scenario.dump());
        RuntimeWorld world(0755, scenario);
        const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
        world.prepare();
        EXPECT_EQ(world.configure(ConnectionBackend::xrayTUN), refused);
        EXPECT_TRUE(world.daemon.request(world.attemptRequest("protected-end")).ok);
        expectNothingLeftOnceTheRelayEnded(world.daemon, before);
    }
}

// A start that waits for its bootstrap core (which opens nothing for a minute) is woken by a stop or by the owner's
// end on arrival, long before its own wait ends; another process's end of the same user leaves it waiting.
TEST(DaemonProtectedRuntime, AStopOrTheOwnersEndWakesAWaitingStartAndAStrangersEndDoesNot) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    for (const std::string wake : {"stop", "protected-end"}) {
        SCOPED_TRACE(wake);
        RuntimeWorld world(0755, {{"openLateMs", 60000}});
        const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
        ASSERT_TRUE(world.daemon.request(world.beginRequest()).ok);
        const HelperResponse bootstrapped = world.daemon.request(world.control(R"({"op":"bootstrap"})"));
        ASSERT_TRUE(bootstrapped.ok);
        DaemonConnection start(world.daemon);
        start.send(world.operationRequest("start", world.startPayload(RuntimeWorld::decoded(bootstrapped))));
        ASSERT_TRUE(world.daemon.coreStart(StandInCore::xray).has_value()) << "the runtime started no bootstrap core";

        // Its reply waits behind the start on the queue; its arrival work runs now.
        std::future<HelperResponse> stranger = std::async(std::launch::async, [&] {
            return requestFromAnotherProcess(world.daemon, world.attemptRequest("protected-end"));
        });
        EXPECT_FALSE(start.readable(std::chrono::milliseconds(500))) << "another process's end cancels nothing";

        DaemonConnection waker(world.daemon);
        const auto sent = std::chrono::steady_clock::now();
        waker.send(wake == "stop" ? HelperRequest{"stop", std::nullopt} : world.attemptRequest("protected-end"));
        const std::string started = start.readToEnd(std::chrono::seconds(10));
        EXPECT_LT(start.finished() - sent, std::chrono::milliseconds(500)) << "woken on arrival, not after its wait";
        EXPECT_EQ(HelperResponse::decode(started.substr(0, started.find('\n') + 1)), refused);
        EXPECT_TRUE(HelperResponse::decode(waker.readToEnd().substr(0, std::string::npos)).ok);
        EXPECT_EQ(stranger.get(), refused);
        expectNothingLeft(world.daemon, before);
    }
}

// A runtime that cannot be ended (frozen): the status finds the verified tunnel no longer answering, runs the stop,
// and answers as that unconfirmed stop does; once thawed, a stop finishes the teardown.
TEST(DaemonProtectedRuntime, StatusAfterAnUnconfirmedStopAnswersThatStopAndAStopAfterThawingSucceeds) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    FrozenGroup group;
    if (!group.usable()) {
        GTEST_SKIP() << noFreezer;
    }
    RuntimeWorld world;
    const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
    world.prepare();
    ASSERT_TRUE(world.configure(ConnectionBackend::xrayTUN).ok);
    ASSERT_TRUE(world.daemon.request(world.attemptRequest("protected-confirm")).ok);
    const pid_t runtime = processOf(world.daemon, "/QuenvarProtectedRuntime");
    ASSERT_GT(runtime, 0);
    ASSERT_TRUE(group.freeze(runtime));

    const HelperResponse status = world.daemon.command("status");
    EXPECT_FALSE(status.ok);
    EXPECT_TRUE(status.running);
    EXPECT_EQ(world.daemon.command("stop"), status) << "the status answered as the stop it ran";
    EXPECT_EQ(world.daemon.command("status"),
              HelperResponse::failure("Остановка VPN не подтверждена. Повторите отключение.", true));
    ASSERT_TRUE(group.thaw());
    EXPECT_TRUE(world.daemon.command("stop").ok);
    expectNothingLeft(world.daemon, before);
}

// The address the hosts file gives the runtime's service.
std::string serviceAddress(HelperDaemonWorld& daemon) {
    std::istringstream hosts(daemon.world().hostsText());
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream fields(line);
        std::string address;
        fields >> address;
        for (std::string name; fields >> name;) {
            if (name == ServiceEndpoints::standard().runtimeHost) {
                return address;
            }
        }
    }
    return {};
}

// The default routes leave through a second link: the runtime's calls to its service and its bootstrap core's
// traffic still leave through the captured one, as the service sees from their source address.
TEST(DaemonProtectedRuntime, WithASecondLinkHoldingTheDefaultRoutesTheServiceSeesTheCapturedLinksAddress) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    RuntimeWorld world;
    world.daemon.inClient([&] {
        runIp({"link", "add", "eth1", "type", "veth", "peer", "name", "internet1", "netns", "/proc/self/fd/3"},
              world.daemon.namespaces().internetNetworkNamespace());
        runIp({"addr", "add", "192.0.2.2/24", "dev", "eth1"});
        runIp({"link", "set", "eth1", "up"});
        runIp({"route", "replace", "default", "via", "192.0.2.1", "dev", "eth1"});
        // The service sits in the first link's own subnet: only a route of its own sends it the other way.
        runIp({"route", "add", serviceAddress(world.daemon) + "/32", "via", "192.0.2.1", "dev", "eth1"});
    });
    world.daemon.namespaces().runInInternet([] {
        runIp({"addr", "add", "192.0.2.1/24", "dev", "internet1"});
        runIp({"link", "set", "internet1", "up"});
    });
    const std::string routing =
        "https://" + ServiceEndpoints::standard().runtimeHost + FakeRuntimeService::routingStubTarget;
    ASSERT_EQ(curlInClient(world.daemon, {"--noproxy", "*"}, routing).output, "200");
    ASSERT_EQ(world.service.requests(FakeRuntimeService::routingStubTarget).back().peerAddress, "192.0.2.2")
        << "the system's own traffic leaves through the second link";

    const json endpoint = world.prepare();
    ASSERT_EQ(world.readThroughBootstrap(endpoint).output, "200");
    const std::vector<RecordedRequest> bootstraps = world.service.requests(FakeRuntimeService::bootstrapTarget);
    ASSERT_EQ(bootstraps.size(), 1u);
    EXPECT_EQ(bootstraps[0].peerAddress, NamespaceWorld::clientIPv4);
    EXPECT_EQ(world.service.requests(FakeRuntimeService::routingStubTarget).back().peerAddress,
              NamespaceWorld::clientIPv4);
    EXPECT_TRUE(world.daemon.request(world.attemptRequest("protected-end")).ok);
}

// A stop while configure proves HTTPS (the endpoints answer only after the checks' time-out, so the proof would keep
// trying for 12 s): the proof gives up at once and the stop tears everything down.
TEST(DaemonProtectedRuntime, AStopDuringTheHTTPSProofEndsTheConfigureAndTearsEverythingDown) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    RuntimeWorld world;
    const HelperDaemonWorld::Leftovers before = world.daemon.leftovers();
    world.prepare();
    const std::vector<TestWorld::Endpoint>& endpoints = world.daemon.world().endpoints();
    for (std::size_t index = 0; index < endpoints.size(); ++index) {
        world.daemon.world().endpointServer(index).script(
            endpoints[index].target, {.status = 204, .delayBeforeHeaders = std::chrono::seconds(8)});
    }
    DaemonConnection configure(world.daemon);
    configure.send(world.configureRequest(ConnectionBackend::xrayTUN));
    // The proof comes after the lease and the DNS probe, and its checks are curl runs of their own.
    ASSERT_TRUE(eventually([&] { return world.daemon.leftovers().leaseRecord; }));
    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> processes = world.daemon.leftovers().processes;
        return std::any_of(processes.begin(), processes.end(),
                           [](const std::string& process) { return process.ends_with("/curl"); });
    }));
    const auto sent = std::chrono::steady_clock::now();
    DaemonConnection stop(world.daemon);
    stop.send(HelperRequest{"stop", std::nullopt});
    const std::string configured = configure.readToEnd(std::chrono::seconds(20));
    EXPECT_LT(configure.finished() - sent, std::chrono::seconds(3)) << "well before the proof's 12 s";
    EXPECT_EQ(HelperResponse::decode(configured.substr(0, configured.find('\n') + 1)), refused);
    const std::string stopped = stop.readToEnd();
    EXPECT_TRUE(HelperResponse::decode(stopped.substr(0, stopped.find('\n') + 1)).ok);
    expectNothingLeftOnceTheRelayEnded(world.daemon, before);
}

} // namespace
} // namespace quenvar::test

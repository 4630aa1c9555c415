// The installed daemon with the protected runtime this build made and signed: its bootstrap through the captured
// link to the runtime's service, and a runtime that the installation would never let run.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/runtime/NativeDesktopDNSProbe.h"
#include "QuenvarCore/runtime/NativeDesktopPhysicalIdentity.h"
#include "tests/e2e/daemon/DaemonTestSupport.h"
#include "tests/support/FakeRuntimeService.h"
#include "tests/support/NamespaceWorld.h"

#include <net/if.h>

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

// The daemon's world with the runtime installed and the runtime's service faked at its host.
struct RuntimeWorld {
    explicit RuntimeWorld(mode_t runtimeMode = 0755) {
        daemon.installProtectedRuntime(runtimeMode);
        daemon.inClient([&] { linkIndex = ::if_nametoindex(std::string(NamespaceWorld::clientLink).c_str()); });
        daemon.startHelper();
    }

    std::string physical() const {
        return NativeDesktopPhysicalIdentity(std::string(NamespaceWorld::clientLink), linkIndex).encoded();
    }
    HelperRequest protectedRequest(const std::string& command, const json& payload) const {
        return {command, encodeBase64(payload.dump())};
    }
    HelperRequest control(const std::string& body) const {
        return protectedRequest("protected-operation",
                                {{"attempt", attempt}, {"operation", "control"}, {"payload", encodeBase64(body)}});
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

const std::string installation = "0123456789abcdef0123456789abcdef";
constexpr const char* subscriptionToken = "subscription-token_1";

// A paid connect through the socket from beginning to end, with the runtime's own cores (the stand-in Xray) and,
// for the mixed backend, the helper's sing-box capture.
void connectsAndEnds(ConnectionBackend backend) {
    RuntimeWorld world;
    HelperDaemonWorld& daemon = world.daemon;
    // The runtime's own probes ask the core's DNS for dns.google, which the stand-in answers from the hosts file.
    daemon.world().addHost(std::string(NativeDesktopDNSProbe::host));
    daemon.setScenario(StandInCore::xray, {{"relayInChild", true}});
    daemon.setScenario(StandInCore::singBox, {{"relayInChild", true}});
    const HelperDaemonWorld::Leftovers before = daemon.leftovers();

    ASSERT_EQ(daemon.request(world.protectedRequest(
                  "protected-begin",
                  {{"attempt", attempt}, {"physical", encodeBase64(world.physical())}, {"intent", "paidConnect"}})),
              reply("Подготовка соединения начата; VPN не запущен.", false));
    const HelperResponse bootstrapped = daemon.request(world.control(R"({"op":"bootstrap"})"));
    ASSERT_TRUE(bootstrapped.ok) << daemon.helperOutput();
    EXPECT_EQ(bootstrapped.message, "Подготовительный этап завершён; VPN не запущен.");
    const std::string envelope = decodeBase64(bootstrapped.controlBase64.value_or("")).value_or("");

    const json start = {{"envelope", encodeBase64(envelope)},
                        {"installationID", installation},
                        {"subscriptionToken", subscriptionToken}};
    const auto operation = [&](const std::string& name, const std::string& body) {
        return daemon.request(world.protectedRequest(
            "protected-operation", {{"attempt", attempt}, {"operation", name}, {"payload", encodeBase64(body)}}));
    };
    ASSERT_TRUE(operation("start", start.dump()).ok) << daemon.helperOutput();
    const HelperResponse opened = operation("openBootstrap", "");
    ASSERT_TRUE(opened.ok);
    const json endpoint = json::parse(decodeBase64(opened.controlBase64.value_or("")).value_or("{}"));
    const std::string routing =
        "https://" + ServiceEndpoints::standard().runtimeHost + FakeRuntimeService::routingStubTarget;
    const CurlRun throughBootstrap =
        curlInClient(daemon,
                     {"--proxy", "socks5h://127.0.0.1:" + std::to_string(endpoint.value("port", 0)), "--proxy-user",
                      "native:" + endpoint.value("password", std::string())},
                     routing);
    EXPECT_EQ(throughBootstrap.output, "200") << throughBootstrap.errors;

    const HelperResponse configured = daemon.request(world.protectedRequest(
        "protected-configure", {{"attempt", attempt}, {"configuration", encodeBase64(startConfiguration(backend))}}));
    ASSERT_TRUE(configured.ok) << daemon.helperOutput() << "\njournal: " << journal(daemon);
    EXPECT_EQ(configured.message, "Туннель проверен; проверка выходного маршрута ещё требуется.");
    EXPECT_FALSE(configured.running);
    const json health = json::parse(decodeBase64(configured.controlBase64.value_or("")).value_or("{}"));
    ASSERT_EQ(health.value("port", 0), 10890);
    const std::string password = health.value("password", std::string());
    EXPECT_EQ(password.size(), 72u);

    EXPECT_EQ(daemon.command("status"), reply("Проверка защищённого VPN не завершена.", false));
    EXPECT_EQ(daemon.command("health"), reply("Защищённый маршрут требует переподключения.", false));
    const CurlRun throughHealth = curlInClient(
        daemon, {"--noproxy", "", "--proxy", "socks5h://127.0.0.1:10890", "--proxy-user", "quenvar-health:" + password},
        daemon.world().endpoints()[0].url);
    EXPECT_EQ(throughHealth.output, "204") << throughHealth.errors;

    EXPECT_EQ(daemon.request(world.protectedRequest("protected-confirm", {{"attempt", attempt}})),
              reply("Защищённый VPN подключён.", true));
    EXPECT_EQ(daemon.command("status"), reply("Защищённый VPN работает.", true));
    EXPECT_TRUE(daemon.command("health").running);

    const HelperRequest end = world.protectedRequest("protected-end", {{"attempt", attempt}});
    EXPECT_EQ(daemon.request(end), reply("Подготовительное соединение остановлено.", false));
    expectNothingLeft(daemon, before);
    std::vector<std::string> runtimeFiles;
    daemon.inClient([&] {
        for (const auto& entry : std::filesystem::directory_iterator(stateFile("ProtectedRuntime"))) {
            runtimeFiles.push_back(entry.path().filename().string());
        }
    });
    EXPECT_EQ(runtimeFiles, std::vector<std::string>{"device.key"});
    EXPECT_EQ(daemon.request(end), reply("Подготовительное соединение остановлено.", false));
    EXPECT_EQ(daemon.request(world.protectedRequest(
                  "protected-begin",
                  {{"attempt", attempt}, {"physical", encodeBase64(world.physical())}, {"intent", "paidConnect"}})),
              refused);
}

TEST(DaemonProtectedRuntime, APaidConnectOverXrayTUNConfiguresConfirmsAndEndsLeavingNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    connectsAndEnds(ConnectionBackend::xrayTUN);
}

TEST(DaemonProtectedRuntime, APaidConnectOverXrayAndSingBoxTUNConfiguresConfirmsAndEndsLeavingNothing) {
    QUENVAR_REQUIRE_ROOT("network namespaces, tunnel devices, bind mounts and the daemon's system paths");
    connectsAndEnds(ConnectionBackend::singBoxTUN);
}

} // namespace
} // namespace quenvar::test

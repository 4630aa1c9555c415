// The runtime's service calls and its bootstrap core, driven through protected attempts over the verified launch in
// the namespace world: what the fake service sees, what the application reads, the bootstrap endpoint and the
// envelope.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "tests/e2e/protectedruntime/RuntimeWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Command = NativeDesktopRuntimeCommand;

class RuntimeServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("namespaces, tmpfs trees and a veth world");
        world = std::make_unique<RuntimeWorld>();
    }
    void TearDown() override { world.reset(); }

    std::unique_ptr<RuntimeWorld> world;
};

using Intent = ProtectedAttempt::Intent;
using Phase = ProtectedAttempt::Phase;

// What the application does with the endpoint of the reading phase: the routing API through the bootstrap core as
// "native"; a wrong password and another user are turned away.
void expectTheEndpointReachesOnlyTheRoutingAPIAsNative(const std::string& endpoint) {
    expectProbeEndpointShape(endpoint);
    const json parsed = json::parse(endpoint);
    HTTPSClient client;
    HTTPSRequest request;
    request.url = "https://" + ServiceEndpoints::standard().runtimeHost + FakeRuntimeService::routingStubTarget;
    request.proxy = Socks5Proxy{"127.0.0.1", parsed["port"].get<std::uint16_t>(), "native", parsed["password"]};
    request.totalTimeout = 5s;
    EXPECT_EQ(client.perform(request, {}).body, FakeRuntimeService::routingStubBody);
    request.proxy->password = std::string(43, 'w');
    EXPECT_THROW(client.perform(request, {}), HTTPSTransportError) << "a wrong password is refused";
    request.proxy->username = "quenvar";
    request.proxy->password = parsed["password"];
    EXPECT_THROW(client.perform(request, {}), HTTPSTransportError) << "another user is refused";
}

// An explicit import in its whole order, as the application sends it: every call reaches the service from eth0's
// address only, though the default routes and the more specific routes to the service leave through eth1.
TEST_F(RuntimeServiceTest, AnImportRunsItsWholeOrderThroughTheCapturedLinkOnly) {
    const NativeDesktopPhysicalIdentity eth0 = world->captured();
    world->inClient([&] {
        ProtectedAttempt attempt(Intent::explicitImport, eth0);
        const std::string envelope = attempt.perform(Command::control, R"({"op":"bootstrap"})");
        EXPECT_GE(envelope.size(), 1u);
        EXPECT_LE(envelope.size(), 4000u);
        EXPECT_EQ(attempt.phase(), Phase::challenge);

        // The challenge and commit replies as the application reads them.
        const json challenge = json::parse(attempt.perform(Command::control, challengePayload()));
        ASSERT_EQ(challenge.size(), 2u);
        EXPECT_THAT(world->service().issuedNonces(), ::testing::ElementsAre(challenge.at("importAction")));
        EXPECT_TRUE(challenge.at("expiresAt").is_number_unsigned());
        EXPECT_GT(challenge["expiresAt"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(attempt.phase(), Phase::commit);

        const json committed =
            json::parse(attempt.perform(Command::control, commitPayload(challenge["importAction"].get<std::string>())));
        EXPECT_EQ(committed.size(), 3u);
        EXPECT_EQ(committed.at("imported"), true);
        const auto observed = committed.at("observedAt").get<std::uint64_t>();
        const auto valid = committed.at("validUntil").get<std::uint64_t>();
        EXPECT_GT(observed, 0u);
        EXPECT_GT(valid, observed);
        EXPECT_LE(valid, observed + 60);
        EXPECT_EQ(attempt.phase(), Phase::start);

        EXPECT_EQ(attempt.perform(Command::start, startPayload(envelope)), "");
        const std::string endpoint = attempt.perform(Command::openBootstrap, "");
        EXPECT_EQ(attempt.phase(), Phase::reading);
        expectTheEndpointReachesOnlyTheRoutingAPIAsNative(endpoint);
    });

    const std::string eth0Address(NamespaceWorld::clientIPv4);
    for (const char* target : {FakeRuntimeService::bootstrapTarget, FakeRuntimeService::challengeTarget,
                               FakeRuntimeService::commitTarget, FakeRuntimeService::routingStubTarget}) {
        SCOPED_TRACE(target);
        const auto requests = world->service().requests(target);
        EXPECT_EQ(requests.size(), 1u);
        for (const RecordedRequest& request : requests) {
            EXPECT_EQ(request.peerAddress, eth0Address);
        }
    }
    std::vector<json> connections;
    world->inClient([&] { connections = readStandInConnections(world->xray()); });
    int authenticated = 0;
    for (const json& connection : connections) {
        if (connection.value("authenticated", false)) {
            ++authenticated;
            EXPECT_EQ(connection.value("user", ""), "native");
            EXPECT_EQ(connection.value("interface", ""), "eth0") << connection.dump();
        }
    }
    EXPECT_EQ(authenticated, 1);
    EXPECT_EQ(connections.size(), 3u) << "the wrong password and the wrong user were turned away";
    EXPECT_TRUE(world->runningCores().empty());
    EXPECT_TRUE(world->runtimeFiles() == std::vector<std::string>{"device.key"}) << "the core's document went";
}

// The service commits only the nonce it issued, once: any other fails the commit and closes the attempt.
TEST_F(RuntimeServiceTest, ACommitWithAnotherNonceFailsAndClosesTheAttempt) {
    const NativeDesktopPhysicalIdentity eth0 = world->captured();
    world->inClient([&] {
        std::string committed;
        {
            ProtectedAttempt attempt(Intent::explicitImport, eth0);
            attempt.perform(Command::control, R"({"op":"bootstrap"})");
            committed = json::parse(attempt.perform(Command::control, challengePayload())).at("importAction");
            attempt.perform(Command::control, commitPayload(committed));
        }
        struct Row {
            const char* name;
            std::string nonce;
        };
        for (const Row& row : {Row{"a nonce the service never issued", encodeBase64URLUnpadded(std::string(32, 'n'))},
                               Row{"the nonce of the commit before", committed}}) {
            SCOPED_TRACE(row.name);
            ProtectedAttempt attempt(Intent::explicitImport, eth0);
            attempt.perform(Command::control, R"({"op":"bootstrap"})");
            attempt.perform(Command::control, challengePayload());
            EXPECT_EQ(attempt.outcome(Command::control, commitPayload(row.nonce)), "unavailable");
            EXPECT_EQ(attempt.phase(), Phase::closed);
        }
    });
}

// The envelope is this device's alone and only while its grant lasts: a changed byte anywhere, an expired grant or
// a key the device made later fail start, which closes the attempt before any core starts.
TEST_F(RuntimeServiceTest, AnEnvelopeThatIsNotThisDevicesCurrentOneFailsStart) {
    const NativeDesktopPhysicalIdentity eth0 = world->captured();
    const auto flipAt = [](double where) {
        return [where](std::string& envelope) {
            const auto index = static_cast<std::size_t>(where * static_cast<double>(envelope.size() - 1));
            envelope[index] = static_cast<char>(envelope[index] ^ 0x01);
        };
    };
    struct Row {
        const char* name;
        std::chrono::seconds grantLifetime;
        std::function<void(std::string&)> change;
    };
    const std::vector<Row> rows = {
        {"a byte flipped at the start", 600s, flipAt(0.0)},
        {"a byte flipped in the middle", 600s, flipAt(0.5)},
        {"a byte flipped at the end", 600s, flipAt(1.0)},
        {"an expired grant", 2s,
         [](std::string&) {
             std::this_thread::sleep_for(3500ms);
         }},
        {"another device key", 600s,
         [&](std::string&) {
             std::filesystem::remove(std::filesystem::path(runtimeDirectory) / "device.key");
             ProtectedAttempt other(Intent::paidConnect, eth0);
             other.perform(Command::control, R"({"op":"bootstrap"})");
         }},
    };
    world->inClient([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            world->service().setGrantLifetime(row.grantLifetime);
            ProtectedAttempt attempt(Intent::paidConnect, eth0);
            std::string envelope = attempt.perform(Command::control, R"({"op":"bootstrap"})");
            row.change(envelope);
            EXPECT_EQ(attempt.outcome(Command::start, startPayload(envelope)), "unavailable");
            EXPECT_EQ(attempt.phase(), Phase::closed);
            EXPECT_TRUE(world->runningCores().empty());
            EXPECT_TRUE(world->runtimeFiles() == std::vector<std::string>{"device.key"});
        }
        world->service().setGrantLifetime(600s);
        ProtectedAttempt attempt(Intent::paidConnect, eth0);
        const std::string envelope = attempt.perform(Command::control, R"({"op":"bootstrap"})");
        EXPECT_EQ(attempt.perform(Command::start, startPayload(envelope)), "") << "the unchanged envelope opens";
    });
}

} // namespace
} // namespace quenvar::test

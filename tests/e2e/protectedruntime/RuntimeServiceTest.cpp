// The runtime's service calls and its bootstrap core, through the verified launch and runtime children in the
// namespace world: what the fake service sees, what the application reads, and the bootstrap endpoint.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/HTTPSClient.h"
#include "tests/e2e/protectedruntime/RuntimeWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <chrono>
#include <fstream>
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

// The endpoint as the application's probe-endpoint reader takes it: exactly port and password, a port of 1025 to
// 65535, 43 characters of URL-safe base64 in their one spelling for 32 bytes.
void expectProbeEndpointShape(const std::string& reply) {
    ASSERT_LE(reply.size(), 128u);
    const json endpoint = json::parse(reply);
    ASSERT_TRUE(endpoint.is_object());
    EXPECT_EQ(endpoint.size(), 2u);
    ASSERT_TRUE(endpoint.at("port").is_number_integer());
    EXPECT_GE(endpoint["port"].get<int>(), 1025);
    EXPECT_LE(endpoint["port"].get<int>(), 65535);
    const std::string password = endpoint.at("password").get<std::string>();
    EXPECT_EQ(password.size(), 43u);
    const auto bytes = decodeCanonicalBase64URLUnpadded(password);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
}

TEST_F(RuntimeServiceTest, AnImportsStepsReachTheServiceThroughTheCapturedLinkOnly) {
    const NativeDesktopPhysicalIdentity eth0 = world->captured();
    world->inClient([&] {
        const std::string envelope = bootstrapEnvelope(eth0);
        EXPECT_GE(envelope.size(), 1u);
        EXPECT_LE(envelope.size(), 4000u);

        json challenge;
        {
            VerifiedRuntime runtime(eth0);
            challenge = json::parse(runtime.send(Command::control, json{{"op", "importChallenge"},
                                                                        {"subscriptionToken", subscriptionToken},
                                                                        {"installationID", installationID}}
                                                                       .dump()));
        }
        ASSERT_EQ(challenge.size(), 2u);
        EXPECT_THAT(world->service().issuedNonces(), ::testing::ElementsAre(challenge.at("importAction")));
        EXPECT_TRUE(challenge.at("expiresAt").is_number_unsigned());
        EXPECT_GT(challenge["expiresAt"].get<std::uint64_t>(), 0u);

        const auto commit = [&](const std::string& nonce) {
            VerifiedRuntime runtime(eth0);
            return runtime.send(Command::control, json{{"op", "importCommit"},
                                                       {"subscriptionToken", subscriptionToken},
                                                       {"installationID", installationID},
                                                       {"actionNonce", nonce},
                                                       {"deviceInfo", {{"platform", "macOS"}}}}
                                                      .dump());
        };
        EXPECT_EQ(outcomeOf([&] { commit(encodeBase64URLUnpadded(std::string(32, 'n'))); }), "unavailable")
            << "a nonce the service did not issue";
        const json committed = json::parse(commit(challenge["importAction"]));
        EXPECT_EQ(committed.size(), 3u);
        EXPECT_EQ(committed.at("imported"), true);
        const auto observed = committed.at("observedAt").get<std::uint64_t>();
        const auto valid = committed.at("validUntil").get<std::uint64_t>();
        EXPECT_GT(observed, 0u);
        EXPECT_GT(valid, observed);
        EXPECT_LE(valid, observed + 60);

        VerifiedRuntime runtime(eth0);
        EXPECT_EQ(runtime.send(Command::start, startPayload(envelope)), "");
        const std::string endpoint = runtime.send(Command::openBootstrap, "", 5000);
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
    });

    const std::string eth0Address(NamespaceWorld::clientIPv4);
    for (const char* target : {FakeRuntimeService::bootstrapTarget, FakeRuntimeService::challengeTarget,
                               FakeRuntimeService::commitTarget, FakeRuntimeService::routingStubTarget}) {
        SCOPED_TRACE(target);
        const auto requests = world->service().requests(target);
        EXPECT_FALSE(requests.empty());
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
    EXPECT_TRUE(world->runtimeFiles() == std::vector<std::string>{"device.key"}) << "the core's document went";
}

} // namespace
} // namespace quenvar::test

// The runtime's cores in the namespace world: the bootstrap core closed, the run core from the helper's documents,
// its witnesses and liveness as the stand-in Xray's scenarios change them.
#include "QuenvarCore/config/RuntimeConfiguration.h"
#include "QuenvarCore/runtime/NativeDesktopTunnelWitness.h"
#include "QuenvarCore/runtime/NativeSocketLease.h"
#include "tests/e2e/protectedruntime/RuntimeWorld.h"
#include "tests/support/RequireRoot.h"
#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Command = NativeDesktopRuntimeCommand;
using Steady = std::chrono::steady_clock;

class RuntimeCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("namespaces, tmpfs trees, tunnels and a veth world");
        world = std::make_unique<RuntimeWorld>();
        eth0 = std::make_unique<NativeDesktopPhysicalIdentity>(world->captured());
    }
    void TearDown() override { world.reset(); }

    std::unique_ptr<RuntimeWorld> world;
    std::unique_ptr<NativeDesktopPhysicalIdentity> eth0;
};

// Every leg of every outbound that dials out, with the interface it is bound to.
std::vector<std::string> dialingInterfaces(const json& document) {
    std::vector<std::string> interfaces;
    for (const json& outbound : document.at("outbounds")) {
        const std::string protocol = outbound.value("protocol", "");
        if (protocol == "blackhole" || protocol == "loopback") {
            continue;
        }
        for (const json* leg : streamSettingsLegs(outbound).value_or(std::vector<const json*>{})) {
            interfaces.push_back(leg->value("sockopt", json::object()).value("interface", "<none>"));
        }
    }
    return interfaces;
}

// A protected connect's order: the bootstrap core closes, the run core starts from the builder's Xray TUN document
// with its tunnel named as the system's tunnels are, and the witness reports that very tunnel.
TEST_F(RuntimeCoreTest, TheRunCoreOfAConnectBindsItsOutboundsToTheLinkAndWitnessesItsTunnel) {
    world->inClient([&] {
        const std::string envelope = bootstrapEnvelope(*eth0);
        VerifiedRuntime runtime(*eth0);
        runtime.send(Command::start, startPayload(envelope), 45000);
        runtime.send(Command::openBootstrap, "", 5000);
        EXPECT_EQ(runtime.send(Command::closeCore, "3000", 5000), "");
        EXPECT_TRUE(world->runningCores().empty()) << "the bootstrap core is gone";

        EXPECT_EQ(runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN)), "");
        const std::optional<StandInStart> start = readStandInStart(world->xray());
        ASSERT_TRUE(start);
        const json recorded = json::parse(start->configuration);
        const std::vector<std::string> interfaces = dialingInterfaces(recorded);
        EXPECT_GE(interfaces.size(), 3u);
        EXPECT_THAT(interfaces, ::testing::Each(std::string("eth0")));
        std::string tunnel;
        for (const json& inbound : recorded.at("inbounds")) {
            if (inbound.at("protocol") == "tun") {
                tunnel = inbound.at("settings").at("name");
            }
        }
        EXPECT_EQ(tunnel, "utun0") << "the lowest free utun of the namespace";

        const NativeDesktopTunnelWitness witness =
            NativeDesktopTunnelWitness::parse(runtime.send(Command::witness, "", 2000));
        EXPECT_EQ(witness.interfaceName, tunnel);
        EXPECT_EQ(witness.interfaceIndex, interfaceIndex(tunnel));
        EXPECT_EQ(runtime.send(Command::running, "", 2000), "1");
        EXPECT_EQ(world->runtimeFiles(), (std::vector<std::string>{"core.json", "device.key"}));
    });
    EXPECT_TRUE(world->runtimeFiles() == std::vector<std::string>{"device.key"}) << "the document went with the core";
}

TEST_F(RuntimeCoreTest, ASingBoxDocumentHasNoTunnelAndGetsTheListenerWitness) {
    world->inClient([&] {
        VerifiedRuntime runtime(*eth0);
        EXPECT_EQ(runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::singBoxTUN)), "");
        EXPECT_NO_THROW(NativeDesktopListenerWitness::parse(runtime.send(Command::witness, "", 2000)));
        const std::optional<StandInStart> start = readStandInStart(world->xray());
        ASSERT_TRUE(start);
        EXPECT_THAT(dialingInterfaces(json::parse(start->configuration)), ::testing::Each(std::string("eth0")));
    });
}

// Each scenario breaks one thing the runtime must have measured, not remembered.
TEST_F(RuntimeCoreTest, WitnessRunningAndTheStartReportWhatTheCoreDoesNow) {
    world->inClient([&] {
        {
            SCOPED_TRACE("a DNS inbound that never answers");
            writeStandInScenario(world->xray(), {{"silentDns", true}});
            VerifiedRuntime runtime(*eth0);
            runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
            const auto started = Steady::now();
            EXPECT_EQ(runtime.outcome(Command::witness, "", 2000), "unavailable");
            EXPECT_LT(Steady::now() - started, 2s) << "answered well inside the deadline";
        }
        {
            SCOPED_TRACE("the health inbound never opens");
            writeStandInScenario(world->xray(), {{"neverOpen", {10890}}});
            VerifiedRuntime runtime(*eth0);
            const auto started = Steady::now();
            EXPECT_EQ(runtime.outcome(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN)),
                      "unavailable");
            EXPECT_LT(Steady::now() - started, 15s);
            EXPECT_THAT(world->runningCores(), ::testing::IsEmpty()) << "the core that never opened was stopped";
            EXPECT_THAT(world->runtimeFiles(), ::testing::IsEmpty()) << "its document went with it";
        }
        {
            SCOPED_TRACE("a core that exits by itself");
            writeStandInScenario(world->xray(), {{"exitAfterSeconds", 1.0}});
            VerifiedRuntime runtime(*eth0);
            runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
            EXPECT_EQ(runtime.send(Command::running, "", 2000), "1");
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(runtime.outcome(Command::running, "", 2000), "unavailable");
        }
        {
            SCOPED_TRACE("a core that ignores SIGTERM");
            writeStandInScenario(world->xray(), {{"ignoreSigterm", true}});
            VerifiedRuntime runtime(*eth0);
            runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
            const auto started = Steady::now();
            EXPECT_EQ(runtime.send(Command::closeCore, "700", 5000), "");
            const auto took = Steady::now() - started;
            EXPECT_GE(took, 700ms) << "SIGTERM, then the whole grace";
            EXPECT_LT(took, 1700ms) << "then SIGKILL";
            EXPECT_THAT(world->runningCores(), ::testing::IsEmpty());
            EXPECT_THAT(world->runtimeFiles(), ::testing::IsEmpty()) << "its document went with it";
        }
    });
}

} // namespace
} // namespace quenvar::test

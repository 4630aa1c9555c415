// The runtime's cores in the namespace world: a protected connect's cores in their order, the run core from the
// helper's documents, its witnesses and liveness as the stand-in Xray's scenarios change them.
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

// Gives each test a new world and the identity of its physical link, which every attempt is built
// with. The static helpers bring an attempt to a given phase, so that a test can start from there;
// they have to be called inside the world's client, as the attempts are.
class RuntimeCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("namespaces, tmpfs trees, tunnels and a veth world");
        world = std::make_unique<RuntimeWorld>();
        eth0 = std::make_unique<NativeDesktopPhysicalIdentity>(world->captured());
    }
    void TearDown() override { world.reset(); }

    // A connect up to its reading phase, the bootstrap core serving.
    static void toReading(ProtectedAttempt& attempt) {
        // The envelope that control returns goes into the start payload, so these commands depend
        // on their order.
        const std::string envelope = attempt.perform(Command::control, R"({"op":"bootstrap"})");
        attempt.perform(Command::start, startPayload(envelope));
        attempt.perform(Command::openBootstrap, "");
    }
    // ... and on until its bootstrap core is closed, ready for its run core.
    static void toCoreClosed(ProtectedAttempt& attempt) {
        toReading(attempt);
        // The payload is the grace in milliseconds that the core gets after SIGTERM before it is
        // killed.
        attempt.perform(Command::closeCore, "3000");
    }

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
        // An outbound without stream settings legs gives an empty list here and adds nothing to
        // the result, which is why a caller should also check how many entries it got.
        for (const json* leg : streamSettingsLegs(outbound).value_or(std::vector<const json*>{})) {
            interfaces.push_back(leg->value("sockopt", json::object()).value("interface", "<none>"));
        }
    }
    return interfaces;
}

// A protected connect in its whole order: the bootstrap core serves the reading phase and closes, the run core starts
// from the builder's Xray TUN document with its tunnel named as the system's tunnels are, and the witness reports
// that very tunnel.
TEST_F(RuntimeCoreTest, AConnectRunsItsWholeOrderAndItsRunCoreIsBoundToTheLinkAndWitnessed) {
    using Phase = ProtectedAttempt::Phase;
    world->inClient([&] {
        // The attempt lives only inside this lambda; the checks after it rely on its destruction
        // having stopped the run core.
        ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
        const std::string envelope = attempt.perform(Command::control, R"({"op":"bootstrap"})");
        EXPECT_EQ(attempt.phase(), Phase::start);
        attempt.perform(Command::start, startPayload(envelope));
        const std::string endpoint = attempt.perform(Command::openBootstrap, "");
        expectProbeEndpointShape(endpoint);
        EXPECT_EQ(attempt.phase(), Phase::reading);
        EXPECT_EQ(world->runningCores().size(), 1u) << "the bootstrap core";

        EXPECT_EQ(attempt.perform(Command::closeCore, "3000"), "");
        EXPECT_TRUE(world->runningCores().empty()) << "the bootstrap core is gone";
        // Closing the core removes its document but leaves the device key, which is expected to
        // outlast every core in these tests.
        EXPECT_EQ(world->runtimeFiles(), std::vector<std::string>{"device.key"}) << "with its document";

        EXPECT_EQ(attempt.perform(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN)), "");
        // Reads the configuration as it reached the started core, so the checks below apply to
        // what really ran and not to the text the test passed in.
        const std::optional<StandInStart> start = readStandInStart(world->xray());
        ASSERT_TRUE(start);
        const json recorded = json::parse(start->configuration);
        const std::vector<std::string> interfaces = dialingInterfaces(recorded);
        // The matcher below also passes on an empty list, so this lower bound makes sure there
        // were legs to check.
        EXPECT_GE(interfaces.size(), 3u);
        EXPECT_THAT(interfaces, ::testing::Each(std::string("eth0")));
        // Stays empty if the document has no tun inbound, which then fails the comparison with
        // "utun0".
        std::string tunnel;
        for (const json& inbound : recorded.at("inbounds")) {
            if (inbound.at("protocol") == "tun") {
                tunnel = inbound.at("settings").at("name");
            }
        }
        EXPECT_EQ(tunnel, "utun0") << "the lowest free utun of the namespace";

        const NativeDesktopTunnelWitness witness =
            NativeDesktopTunnelWitness::parse(attempt.perform(Command::witness, ""));
        EXPECT_EQ(witness.interfaceName, tunnel);
        // The name alone could belong to a device made again later; the index ties the witness to
        // the device that exists now.
        EXPECT_EQ(witness.interfaceIndex, interfaceIndex(tunnel));
        EXPECT_EQ(attempt.perform(Command::running, ""), "1");
        // Moves the attempt on to its verified phase. The core must be reported as running both
        // before and after this step.
        attempt.session().confirm();
        EXPECT_EQ(attempt.phase(), Phase::verified);
        EXPECT_EQ(attempt.perform(Command::running, ""), "1") << "checked again once verified";
        EXPECT_EQ(world->runtimeFiles(), (std::vector<std::string>{"core.json", "device.key"}));
    });
    // No closeCore was sent for the run core: the end of the attempt alone has to stop the process
    // and remove core.json.
    EXPECT_TRUE(world->runningCores().empty());
    EXPECT_TRUE(world->runtimeFiles() == std::vector<std::string>{"device.key"}) << "the document went with the core";
    // The whole connect may ask the service for its bootstrap exactly once; starting the run core
    // must not cause another request.
    EXPECT_EQ(world->service().requests(FakeRuntimeService::bootstrapTarget).size(), 1u);
}

TEST_F(RuntimeCoreTest, ASingBoxDocumentHasNoTunnelAndGetsTheListenerWitness) {
    world->inClient([&] {
        ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
        toCoreClosed(attempt);
        EXPECT_EQ(attempt.perform(Command::runCore, protectedCoreDocument(ConnectionBackend::singBoxTUN)), "");
        // The parse is the check itself: it has to accept the answer as a listener witness, where
        // the Xray TUN document led to a tunnel witness.
        EXPECT_NO_THROW(NativeDesktopListenerWitness::parse(attempt.perform(Command::witness, "")));
        const std::optional<StandInStart> start = readStandInStart(world->xray());
        ASSERT_TRUE(start);
        EXPECT_THAT(dialingInterfaces(json::parse(start->configuration)), ::testing::Each(std::string("eth0")));
    });
}

// Each scenario breaks one thing the runtime must have measured, not remembered; each failure closes the attempt.
// The run core's scenarios are written once the bootstrap core is gone, so that only the run core reads them.
TEST_F(RuntimeCoreTest, WitnessRunningAndTheStartReportWhatTheCoreDoesNow) {
    using Phase = ProtectedAttempt::Phase;
    const std::vector<std::string> deviceKeyOnly = {"device.key"};
    // Each block has a scope of its own, so its attempt has ended before the next block starts its
    // cores.
    world->inClient([&] {
        {
            SCOPED_TRACE("a DNS inbound that never answers");
            ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
            toCoreClosed(attempt);
            writeStandInScenario(world->xray(), {{"silentDns", true}});
            // The start succeeds although DNS is silent; the fault comes to light only when the
            // witness is asked for.
            attempt.perform(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
            const auto started = Steady::now();
            EXPECT_EQ(attempt.outcome(Command::witness, ""), "unavailable");
            EXPECT_LT(Steady::now() - started, 2s) << "answered well inside the deadline";
            EXPECT_EQ(attempt.phase(), Phase::closed);
        }
        {
            SCOPED_TRACE("the health inbound never opens");
            ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
            toCoreClosed(attempt);
            // Unlike the silent DNS, this fault already fails runCore, which does not report
            // success while the inbound is closed. The limit of 15 s leaves room for its wait.
            writeStandInScenario(world->xray(), {{"neverOpen", {10890}}});
            const auto started = Steady::now();
            EXPECT_EQ(attempt.outcome(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN)),
                      "unavailable");
            EXPECT_LT(Steady::now() - started, 15s);
            EXPECT_THAT(world->runningCores(), ::testing::IsEmpty()) << "the core that never opened was stopped";
            EXPECT_EQ(world->runtimeFiles(), deviceKeyOnly) << "its document went with it";
        }
        {
            SCOPED_TRACE("a core that exits by itself");
            ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
            toCoreClosed(attempt);
            // The first check has to fall within the core's one second of life. The sleep of 1.5 s
            // puts the second check about half a second past its end, where a remembered "1" would
            // be wrong.
            writeStandInScenario(world->xray(), {{"exitAfterSeconds", 1.0}});
            attempt.perform(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
            EXPECT_EQ(attempt.perform(Command::running, ""), "1");
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(attempt.outcome(Command::running, ""), "unavailable");
        }
        {
            SCOPED_TRACE("a bootstrap core that ignores SIGTERM");
            // Written before the attempt begins, unlike in the blocks above, because here the
            // bootstrap core is the one that must read it.
            writeStandInScenario(world->xray(), {{"ignoreSigterm", true}});
            ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
            toReading(attempt);
            const auto started = Steady::now();
            EXPECT_EQ(attempt.perform(Command::closeCore, "700"), "");
            const auto took = Steady::now() - started;
            // A core that obeyed SIGTERM could end sooner than 700 ms, so the lower bound shows
            // that the grace was used up; the upper one allows a further second for the kill and
            // the clean-up.
            EXPECT_GE(took, 700ms) << "SIGTERM, then the whole grace";
            EXPECT_LT(took, 1700ms) << "then SIGKILL";
            EXPECT_THAT(world->runningCores(), ::testing::IsEmpty());
            EXPECT_EQ(world->runtimeFiles(), deviceKeyOnly) << "its document went with it";
        }
        {
            SCOPED_TRACE("a run core that ignores SIGTERM, closed by the runtime's command");
            // This block writes no scenario of its own. Its lower bound of 700 ms holds only while
            // the run core still ignores SIGTERM, as set by the block above, so the two must stay
            // in this order.
            VerifiedRuntime runtime(*eth0);
            runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
            const auto started = Steady::now();
            EXPECT_EQ(runtime.send(Command::closeCore, "700", 5000), "");
            const auto took = Steady::now() - started;
            EXPECT_GE(took, 700ms);
            EXPECT_LT(took, 1700ms);
            EXPECT_THAT(world->runningCores(), ::testing::IsEmpty());
            EXPECT_EQ(world->runtimeFiles(), deviceKeyOnly);
        }
    });
}

} // namespace
} // namespace quenvar::test

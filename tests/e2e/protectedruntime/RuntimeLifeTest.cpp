// How the runtime and its cores start and end in the namespace world: the core's clean start, the runtime's ends
// (end of input, SIGTERM, a malformed frame, SIGKILL) and what each leaves, and the bootstrap port the session needs
// free.
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/e2e/protectedruntime/RuntimeWorld.h"
#include "tests/support/Eventually.h"
#include "tests/support/RequireRoot.h"
#include "tests/unit/protectedruntime/ProtectedRuntimeTestSupport.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Command = NativeDesktopRuntimeCommand;
using IPC = NativeDesktopRuntimeIPC;

constexpr const char* owner = "0D3B7E4A-1C2F-4E5D-8A9B-0C1D2E3F4A5B";

class RuntimeLifeTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUENVAR_REQUIRE_ROOT("namespaces, tmpfs trees, tunnels and a veth world");
        world = std::make_unique<RuntimeWorld>();
        eth0 = std::make_unique<NativeDesktopPhysicalIdentity>(world->captured());
    }
    void TearDown() override { world.reset(); }

    // The process group of a process, from its stat line (the field after the state and the parent).
    static pid_t processGroup(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        pid_t group = 0;
        fields >> state >> parent >> group;
        return group;
    }

    std::unique_ptr<RuntimeWorld> world;
    std::unique_ptr<NativeDesktopPhysicalIdentity> eth0;
};

// 0 and 1 of the runtime are the protocol's pipes: a core's start lines there would corrupt the frames. No secret
// of the document reaches the core's arguments or environment.
TEST_F(RuntimeLifeTest, ACoreStartsCleanInAGroupOfItsOwn) {
    world->inClient([&] {
        VerifiedRuntime runtime(*eth0);
        runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
        const std::optional<StandInStart> start = readStandInStart(world->xray());
        ASSERT_TRUE(start);
        std::map<int, std::string> nullOnly = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
        EXPECT_EQ(start->descriptors, nullOnly) << "nothing else open";
        EXPECT_TRUE(start->blockedSignals.empty());
        EXPECT_TRUE(start->ignoredSignals.empty());
        EXPECT_EQ(start->environment,
                  (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                            "XRAY_LOCATION_ASSET=/usr/local/libexec/org.quenvar.vpn"}));
        EXPECT_EQ(start->arguments, (std::vector<std::string>{world->xray().string(), "run", "-c",
                                                              std::string(runtimeDirectory) + "/core.json"}));
        const json recorded = json::parse(start->configuration);
        for (const json& inbound : recorded.at("inbounds")) {
            for (const json& account : inbound.value("settings", json::object()).value("accounts", json::array())) {
                const std::string password = account.at("pass");
                for (const std::string& text : start->arguments) {
                    EXPECT_EQ(text.find(password), std::string::npos);
                }
                for (const std::string& text : start->environment) {
                    EXPECT_EQ(text.find(password), std::string::npos);
                }
            }
        }
        EXPECT_EQ(processGroup(start->pid), start->pid);
    });
}

// A killed runtime cannot clean up: the kernel ends its core, and the next runtime removes the documents.
TEST_F(RuntimeLifeTest, AKilledRuntimesCoreDiesWithItAndTheNextRuntimeRemovesItsDocuments) {
    world->inClient([&] {
        {
            VerifiedRuntime runtime(*eth0);
            runtime.send(Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN));
            ASSERT_EQ(world->runningCores().size(), 1u);
            ASSERT_EQ(::kill(runtime.child().processIdentifier(), SIGKILL), 0);
            EXPECT_TRUE(eventually([&] { return world->runningCores().empty(); }, 1s)) << "within 1 s";
            EXPECT_EQ(world->runtimeFiles(), std::vector<std::string>{"core.json"}) << "left behind";
        }
        VerifiedRuntime next(*eth0);
        EXPECT_TRUE(world->runtimeFiles().empty());
    });
}

// Each way the helper ends a conversation leaves no core and no document, the runtime gone within the 250 ms grace
// the helper gives it before SIGKILL.
TEST_F(RuntimeLifeTest, EveryEndOfAConversationLeavesNothingWithinTheGrace) {
    struct Row {
        const char* name;
        std::function<void(RawRuntime&)> end;
    };
    const std::vector<Row> rows = {
        {"end of input",
         [](RawRuntime& runtime) {
             runtime.closeInput();
         }},
        {"SIGTERM",
         [](RawRuntime& runtime) {
             runtime.signal(SIGTERM);
         }},
        {"a malformed frame",
         [](RawRuntime& runtime) {
             runtime.write(std::string("\0\0\0\x07garbage", 11));
         }},
        {"a request out of sequence",
         [](RawRuntime& runtime) {
             runtime.write(IPC::request(owner, 5, Command::running, ""));
         }},
    };
    world->inClient([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            RawRuntime runtime(world->runtime());
            runtime.write(IPC::request(owner, 1, Command::capture, eth0->encoded()));
            runtime.write(IPC::request(owner, 2, Command::runCore, protectedCoreDocument(ConnectionBackend::xrayTUN)));
            ASSERT_TRUE(runtime.readFrame(5s));
            ASSERT_TRUE(runtime.readFrame(20s));
            ASSERT_EQ(world->runningCores().size(), 1u);

            row.end(runtime);
            const auto took = runtime.exitedWithin(2s);
            ASSERT_TRUE(took);
            EXPECT_LT(*took, 250ms);
            EXPECT_TRUE(world->runningCores().empty());
            EXPECT_TRUE(world->runtimeFiles().empty() ||
                        world->runtimeFiles() == std::vector<std::string>{"device.key"});
        }
    });
}

// With only 10889 to 10891 free the bootstrap core gets none of them: the session needs them for its own core. The
// failed start closes the attempt.
TEST_F(RuntimeLifeTest, TheBootstrapPortIsNeverOneOfTheSessionsPorts) {
    using Phase = ProtectedAttempt::Phase;
    world->inClient([&] {
        const auto setRange = [](const std::string& range) {
            std::ofstream out("/proc/sys/net/ipv4/ip_local_port_range");
            out << range;
            ASSERT_TRUE(out.flush()) << "the namespace's port range";
        };
        {
            ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
            const std::string envelope = attempt.perform(Command::control, R"({"op":"bootstrap"})");
            setRange("10889 10891");
            EXPECT_EQ(attempt.outcome(Command::start, startPayload(envelope)), "unavailable");
            EXPECT_EQ(attempt.phase(), Phase::closed);
            EXPECT_TRUE(world->runningCores().empty());
        }
        setRange("10888 10892");
        ProtectedAttempt attempt(ProtectedAttempt::Intent::paidConnect, *eth0);
        const std::string envelope = attempt.perform(Command::control, R"({"op":"bootstrap"})");
        attempt.perform(Command::start, startPayload(envelope));
        const int port = json::parse(attempt.perform(Command::openBootstrap, "")).at("port");
        EXPECT_THAT(port, ::testing::AnyOf(10888, 10892));
    });
}

} // namespace
} // namespace quenvar::test

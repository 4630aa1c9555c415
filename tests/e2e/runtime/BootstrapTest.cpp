// The bootstrap conversation through the verified launch: what the runtime is sent, its reply, and its retirement
// before every answer.
#include "QuenvarCore/base/Base64.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"
#include "tests/e2e/runtime/RuntimeTreeWorld.h"
#include "tests/support/FrozenGroup.h"
#include "tests/unit/runtime/RuntimeTestSupport.h"

#include <csignal>

#include <nlohmann/json.hpp>

namespace quenvar::test {
namespace {

using json = nlohmann::json;
using Command = NativeDesktopRuntimeCommand;

const NativeDesktopPhysicalIdentity physical("eth0", 2);

bool processExists(pid_t pid) {
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

TEST_F(RuntimeTreeTest, BootstrapSendsTheIdentityAndTheBootstrapControlThenRetiresTheRuntime) {
    inWorld([&] {
        buildTree();
        writeStandInScenario(runtime(), {{"operations", {{"control/bootstrap", {{"payload", "device-bound"}}}}}});
        EXPECT_EQ(Launcher::bootstrap(physical, configuration()), "device-bound");
        EXPECT_FALSE(Registry::hasRetained());

        const auto received = readRuntimeStandInRequests(runtime());
        ASSERT_EQ(received.size(), 2u);
        EXPECT_FALSE(processExists(received[0].pid)) << "the runtime was retired";
        const auto capture = NativeDesktopRuntimeIPC::parseRequest(received[0].body);
        const auto control = NativeDesktopRuntimeIPC::parseRequest(received[1].body);
        EXPECT_EQ(capture.command, Command::capture);
        EXPECT_EQ(capture.payload, R"({"interfaceIndex":2,"interfaceName":"eth0"})");
        EXPECT_EQ(control.command, Command::control);
        EXPECT_EQ(control.payload, R"({"op":"bootstrap"})");
        EXPECT_EQ(capture.owner, control.owner);
        EXPECT_EQ(control.sequence, 2u);
    });
}

// Every failure comes after the runtime was retired. An exchange's failure is passed on as it is: a reply over 4096
// bytes is refused by the control exchange itself (format), so only an empty reply reaches the bootstrap's own check.
TEST_F(RuntimeTreeTest, BootstrapFailsOnlyAfterTheRuntimeIsRetired) {
    struct Row {
        const char* name;
        json operations;
        std::string outcome;
    };
    const Row rows[] = {
        {"a reply of 4096 bytes",
         {{"control/bootstrap", {{"payloadBase64", encodeBase64(std::string(4096, 'e'))}}}},
         "passes"},
        {"an empty reply", {{"control/bootstrap", {{"payload", ""}}}}, "unavailable"},
        {"a reply of 4097 bytes",
         {{"control/bootstrap", {{"payloadBase64", encodeBase64(std::string(4097, 'e'))}}}},
         "format"},
        {"capture unavailable", {{"capture", {{"status", 7}}}}, "unavailable"},
        {"control from another owner", {{"control/bootstrap", {{"fault", "wrongOwner"}, {"payload", "x"}}}}, "format"},
        {"an exit before the control reply", {{"control/bootstrap", {{"fault", "exit"}}}}, "unavailable"},
    };
    inWorld([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            buildTree();
            writeStandInScenario(runtime(), {{"operations", row.operations}});
            EXPECT_EQ(outcomeOf([&] { Launcher::bootstrap(physical, configuration()); }), row.outcome);
            EXPECT_FALSE(Registry::hasRetained()) << "the runtime is retired before the answer";
            const auto received = readRuntimeStandInRequests(runtime());
            ASSERT_FALSE(received.empty());
            EXPECT_FALSE(processExists(received[0].pid));
        }

        buildTree();
        std::filesystem::remove(signature());
        EXPECT_EQ(outcomeOf([&] { Launcher::bootstrap(physical, configuration()); }), "unavailable");
        EXPECT_TRUE(readRuntimeStandInRequests(runtime()).empty()) << "an unverified runtime was started";
    });
}

// A runtime frozen right after its reply cannot be ended, not even by SIGKILL, until it is thawed: the bootstrap then
// fails although the reply was good, and the child stays registered.
TEST_F(RuntimeTreeTest, BootstrapFailsWhenTheRetirementIsNotConfirmed) {
    FrozenGroup group;
    if (!group.usable()) {
        GTEST_SKIP() << "no cgroup-v1 freezer at " << FrozenGroup::hierarchy;
    }
    inWorld([&] {
        buildTree();
        writeStandInScenario(
            runtime(),
            {{"ignoreSigterm", true},
             {"operations",
              {{"control/bootstrap", {{"payload", "device-bound"}, {"freezeInto", group.path().string()}}}}}});
        EXPECT_EQ(outcomeOf([&] { Launcher::bootstrap(physical, configuration()); }), "unavailable");
        EXPECT_EQ(readRuntimeStandInRequests(runtime()).size(), 2u) << "the reply was sent";
        EXPECT_TRUE(Registry::hasRetained()) << "an unconfirmed end keeps the child registered";
        ASSERT_TRUE(group.thaw());
        EXPECT_TRUE(Registry::retireRetained());
    });
}

} // namespace
} // namespace quenvar::test

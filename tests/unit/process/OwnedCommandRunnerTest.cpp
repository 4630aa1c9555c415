#include "QuenvarCore/process/OwnedCommandRunner.h"

#include "QuenvarCore/platform/RouteCommand.h"

#include <chrono>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// The real route program through the owned-child runner: it reads the loopback link and nothing leaves the machine.
TEST(OwnedCommandRunner, RunsTheRouteProgramAndJoinsIt) {
    OwnedCommandRunner runner;
    const RouteCommandResult result =
        runRouteCommand(runner, routeCommandExecutable, {"-o", "link", "show", "lo"}, 5.0, std::stop_token());
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find(": lo:"), std::string::npos) << result.output;
}

TEST(OwnedCommandRunner, AStopEndsTheChildPromptly) {
    OwnedCommandRunner runner;
    std::stop_source stop;
    stop.request_stop();
    const auto start = std::chrono::steady_clock::now();
    const CommandRunner::Result result = runner.run("/bin/sleep", {"30"}, "", stop.get_token(), 60.0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(result.status, 0);
}

} // namespace
} // namespace quenvar

#include "QuenvarCore/process/OwnedCommandRunner.h"

#include <chrono>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// A real program through the owned-child runner: its input, arguments and output, and the child joined.
TEST(OwnedCommandRunner, RunsAProgramAndJoinsIt) {
    OwnedCommandRunner runner;
    const CommandRunner::Result result =
        runner.run("/bin/sh", {"-c", "read line; echo \"$line $0\"", "argument"}, "input\n", std::stop_token(), 5.0);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.joined);
    EXPECT_EQ(result.output, "input argument\n");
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

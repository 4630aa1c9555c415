/*
 * Checks how runRouteCommand hands a command to a CommandRunner and turns the answer into a status
 * and an output. A scripted runner stands in for a real child process: a test sets the answer,
 * makes the call, then reads back what the runner was given and what the caller got.
 */
#include "QuenvarCore/platform/RouteCommand.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

// Records the call and answers what the row says.
class ScriptedRunner final : public CommandRunner {
public:
    Result answer;
    bool fails = false;

    std::string executable;
    std::vector<std::string> arguments;
    // Starts as text the test does not expect, so the check for an empty input also shows that run
    // was reached and overwrote it.
    std::string input = "unset";
    double timeout = 0;
    bool stopSeen = false;

    Result run(const std::string& executableArgument, const std::vector<std::string>& argumentList,
               const std::string& inputArgument, std::stop_token stop, double timeoutSeconds) override {
        executable = executableArgument;
        arguments = argumentList;
        input = inputArgument;
        timeout = timeoutSeconds;
        stopSeen = stop.stop_requested();
        if (fails) {
            throw std::runtime_error("cannot start");
        }
        return answer;
    }
};

TEST(RouteCommandTest, RunsWithAnEmptyInputAndTheDeadline) {
    ScriptedRunner runner;
    runner.answer = {0, "1.1.1.1 dev eth0 src 10.0.0.2\n", true};
    std::stop_source stop;
    // Requested before the call, because a token lost on the way would read as not stopped, just
    // like a default one.
    stop.request_stop();
    const RouteCommandResult result =
        runRouteCommand(runner, routeCommandExecutable, {"-o", "route", "get", "1.1.1.1"}, 2.0, stop.get_token());
    EXPECT_EQ(runner.executable, "/usr/sbin/ip");
    EXPECT_EQ(runner.arguments, (std::vector<std::string>{"-o", "route", "get", "1.1.1.1"}));
    EXPECT_EQ(runner.input, "");
    EXPECT_EQ(runner.timeout, 2.0);
    EXPECT_TRUE(runner.stopSeen);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "1.1.1.1 dev eth0 src 10.0.0.2\n");
}

TEST(RouteCommandTest, StatusIsMinusOneUnlessTheChildWasJoined) {
    struct Row {
        const char* name;
        CommandRunner::Result answer;
        bool fails;
        int status;
        const char* output;
    };
    // The second row carries exit status 0 and still expects -1: without the joined flag the
    // status does not count, though the output "partial" is kept. In the last row the runner
    // throws, and the exception must come back as -1 with no output.
    const Row rows[] = {
        {"exited 2",
         {2, "RTNETLINK answers: Network is unreachable\n", true},
         false,
         2,
         "RTNETLINK answers: Network is unreachable\n"},
        {"deadline reached, not joined", {0, "partial", false}, false, -1, "partial"},
        {"cannot start", {}, true, -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRunner runner;
        runner.answer = row.answer;
        runner.fails = row.fails;
        const RouteCommandResult result = runRouteCommand(runner, routeCommandExecutable, {"route"}, 2.0);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.output, row.output);
    }
}

} // namespace
} // namespace quenvar

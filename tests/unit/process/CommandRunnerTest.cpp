/*
 * Runs short-lived system programs through NativeDesktopCommand and checks what comes back: which
 * limits are refused at the start, how input and capped output move, and when a wait ends the
 * child. A test starts a command, drives it with join, poll or terminate, and reads the Result,
 * where a non-zero exit status is kept apart from a failure of the run itself. The commands share
 * one process-wide registry, so a test that leaves a command behind would affect later ones. The
 * curl tests at the end take the same path against a local HTTPS server.
 */
#include "QuenvarCore/process/NativeDesktopCommand.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "tests/support/ScriptedHTTPSServer.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPKI.h"
#include "tests/unit/process/ChildTestSupport.h"

#include <cmath>
#include <fcntl.h>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Result = NativeDesktopCommand::Result;

class CommandRunnerTest : public test::NoLeakTest {};

// Cancellation check for join and run that does not cancel, so a wait given this ends with the
// child, a failure or the timeout.
const auto never = [] {
    return false;
};

// The script travels as one argument after -c, so its quoting is read by the shell alone. Both
// default caps are 65536 bytes, which is also the largest error cap that start accepts. No extra
// environment is passed.
std::shared_ptr<NativeDesktopCommand> startShell(const std::string& script, std::string input = {},
                                                 long long outputLimit = 65536, long long errorLimit = 65536) {
    return NativeDesktopCommand::start("/bin/sh", {"-c", script}, std::move(input), {}, outputLimit, errorLimit);
}

// A FIFO that the child writes one line into once its script reaches a point: the test waits for that line instead of
// guessing a time.
class Handshake {
public:
    // The reader is opened before any child exists. Without O_NONBLOCK, opening a FIFO for reading
    // would block until a writer came, and the test would hang here. Because a reader is already
    // present, the child's redirection to the FIFO opens at once.
    Handshake()
        : fifo_(directory_.plantFIFO("reached"))
        , reader_(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}

    // The shell command that reports the point.
    std::string report() const { return "echo > '" + fifo_.string() + "'"; }
    // False when the FIFO could not be opened or no line came within 10 seconds, so callers assert
    // on it before relying on the child's state.
    bool reached() const { return reader_ && test::readLine(reader_.get(), 10s).has_value(); }

private:
    // Declaration order matters: members are initialised from top to bottom, the FIFO is planted
    // in the directory, and the reader opens the FIFO's path.
    test::TempDirectory directory_;
    std::filesystem::path fifo_;
    UniqueFd reader_;
};

// Passes only if the action throws this failure type with the code unavailable. Returning normally
// is recorded as a test failure, and another exception type is not caught here.
void expectUnavailable(const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "no failure";
    } catch (const NativeDesktopRuntimeFailure& failure) {
        EXPECT_EQ(failure.code(), NativeDesktopRuntimeFailureCode::unavailable);
    }
}

// Each row moves one value to its bound or just past it and leaves the other two at 0, which start
// accepts, so a refusal can come from that value alone.
TEST_F(CommandRunnerTest, StartChecksItsLimits) {
    struct Row {
        const char* name;
        std::size_t inputBytes;
        long long outputLimit;
        long long errorLimit;
        bool accepted;
    };
    const Row rows[] = {
        {"input of 16,384 bytes", 16384, 0, 0, true},   {"input of 16,385 bytes", 16385, 0, 0, false},
        {"output cap of 1 MiB", 0, 1048576, 0, true},   {"output cap above 1 MiB", 0, 1048577, 0, false},
        {"negative output cap", 0, -1, 0, false},       {"error cap of 64 KiB", 0, 0, 65536, true},
        {"error cap above 64 KiB", 0, 0, 65537, false}, {"negative error cap", 0, 0, -1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The start is wrapped so that a refused row throws inside expectUnavailable and not in
        // the loop itself.
        const auto start = [&] {
            return NativeDesktopCommand::start("/bin/cat", {}, std::string(row.inputBytes, 'x'), {}, row.outputLimit,
                                               row.errorLimit);
        };
        if (row.accepted) {
            // In the first row cat writes back 16,384 bytes against an output cap of 0. Status 0
            // shows that discarded output is still drained, so cat neither blocks nor loses its
            // pipe.
            const Result result = start()->join(never, 10);
            EXPECT_TRUE(result.joined);
            EXPECT_EQ(result.status, 0);
        } else {
            expectUnavailable([&] { start(); });
        }
    }
}

TEST_F(CommandRunnerTest, CurlChecksItsLimit) {
    // The accepted range is 1 to 10,000,000. Unlike the caps of start, a limit of 0 is refused.
    for (const long long limit : {0LL, 10000001LL}) {
        SCOPED_TRACE(limit);
        expectUnavailable([&] { NativeDesktopCommand::curl("", limit); });
    }
    // The limit of 1 is valid, so the configuration's length, one byte over 16,384, is the cause
    // of this refusal.
    expectUnavailable([&] { NativeDesktopCommand::curl(std::string(16385, ' '), 1); });
    // curl without a URL in its configuration ends with its usage error 2; the limit itself is accepted.
    const Result result = NativeDesktopCommand::curl("", 10000000)->join(never, 10);
    EXPECT_TRUE(result.joined);
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(result.failed) << "a non-zero exit is reported, not a failure";
}

TEST_F(CommandRunnerTest, TheWholeInputReachesTheChildAndTheOutputComesBack) {
    const std::string input(16384, 'q');
    // The output cap equals the input size, so the echo just fits. cat ends when it sees
    // end-of-file, so the child's input has to be closed after the last byte; otherwise join would
    // run into its 10 seconds.
    const Result echoed = NativeDesktopCommand::start("/bin/cat", {}, input, {}, 16384, 0)->join(never, 10);
    EXPECT_EQ(echoed.output, input);
    EXPECT_FALSE(echoed.failed);
    // An empty input closes the child's standard input at once: cat ends by itself.
    const Result empty = NativeDesktopCommand::start("/bin/cat", {}, "", {}, 16, 0)->join(never, 10);
    EXPECT_EQ(empty.output, "");
    EXPECT_EQ(empty.status, 0);
    EXPECT_FALSE(empty.failed);
}

TEST_F(CommandRunnerTest, CapsKeepOutputUpToTheLimitAndFailOnMore) {
    // The caps and the expected texts belong together: output and errors are what must be kept,
    // and failed tells whether a byte beyond a non-zero cap was seen.
    struct Row {
        const char* name;
        const char* script;
        const char* later; // written only after the first part was read, so it comes in a later chunk
        long long outputLimit;
        long long errorLimit;
        std::string output;
        std::string errors;
        bool failed;
    };
    // With a cap of 10, "0123456789" fills it exactly and the run succeeds. A later "x" is the
    // eleventh byte: the ten kept bytes stay as they were and failed becomes true. A cap of 0 is a
    // different mode, in which ten bytes of output and three of errors vanish without a failure.
    const Row rows[] = {
        {"output exactly at the cap", "printf 0123456789", nullptr, 10, 0, "0123456789", "", false},
        {"one byte more in a later chunk", "printf 0123456789", "printf x", 10, 0, "0123456789", "", true},
        {"errors exactly at the cap", "printf abcd >&2", nullptr, 0, 4, "", "abcd", false},
        {"errors over the cap", "printf abcd >&2", "printf e >&2", 0, 4, "", "abcd", true},
        {"a cap of 0 discards without failing", "printf 0123456789; printf abc >&2", nullptr, 0, 0, "", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Result result;
        if (row.later == nullptr) {
            result = startShell(row.script, "", row.outputLimit, row.errorLimit)->join(never, 10);
        } else {
            // The child reports that its first part is out, then waits for its input, which the first pump feeds
            // right after it has read that part.
            const Handshake handshake;
            // The shell runs its commands in order, so the first part is already in the pipe when
            // the handshake line arrives. "read go" then holds back the later part until the "go"
            // line is delivered.
            const auto command =
                startShell(std::string(row.script) + "; " + handshake.report() + "; read go; " + row.later, "go\n",
                           row.outputLimit, row.errorLimit);
            ASSERT_TRUE(handshake.reached());
            // This poll is the first pump. It may already find the child ended, and then its
            // result is used; otherwise join pumps the rest.
            const std::optional<Result> ended = command->poll();
            result = ended ? *ended : command->join(never, 10);
        }
        EXPECT_EQ(result.output, row.output);
        EXPECT_EQ(result.errors, row.errors);
        EXPECT_EQ(result.failed, row.failed);
        EXPECT_TRUE(result.joined);
    }
}

TEST_F(CommandRunnerTest, AChildThatClosesItsInputFailsTheWriteWithoutASignal) {
    // Nothing is written before the first pump, so the child has closed its end by then.
    const Handshake handshake;
    // "exec 0<&-" closes the shell's own standard input, so the 16,384 bytes meet a pipe without a
    // reader. The sleep keeps the child alive during that write, and at 5 seconds it ends well
    // before the 10-second timeout, so the failure does not come from the deadline.
    const auto command = startShell("exec 0<&-; " + handshake.report() + "; sleep 5", std::string(16384, 'i'));
    ASSERT_TRUE(handshake.reached());
    const Result result = command->join(never, 10);
    EXPECT_TRUE(result.failed);
    EXPECT_TRUE(result.joined);
}

TEST_F(CommandRunnerTest, JoinRefusesInvalidTimeoutsWithoutWaiting) {
    // NaN needs its own row because it compares false with everything, so a check written as "too
    // small or too large" would let it through. 120.001 lies just above the longest accepted wait.
    const double timeouts[] = {0.0, -1.0, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 120.001};
    for (const double timeout : timeouts) {
        SCOPED_TRACE(timeout);
        // A new child per row, since join ends the child even when it refuses the timeout.
        const auto command = NativeDesktopCommand::start("/bin/sleep", {"30"}, "", {}, 0, 0);
        const auto started = std::chrono::steady_clock::now();
        const Result result = command->join(never, timeout);
        // The child would sleep for 30 seconds, so returning within one shows that join ended it
        // without waiting for its exit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(result.status, -1);
        EXPECT_TRUE(result.failed);
        EXPECT_TRUE(result.joined) << "the child is still ended";
    }
    // 120 itself is accepted. /bin/true exits at once, so the long timeout costs no time.
    const Result longest = NativeDesktopCommand::start("/bin/true", {}, "", {}, 0, 0)->join(never, 120);
    EXPECT_EQ(longest.status, 0);
    EXPECT_FALSE(longest.failed);
}

TEST_F(CommandRunnerTest, JoinEndsTheChildAtTheDeadlineOrOnCancellation) {
    const auto started = std::chrono::steady_clock::now();
    // The clock starts before the spawn, so the measured time covers at least the whole 0.2 second
    // timeout. A deadline gives status -1 with failed set, while joined still confirms that the
    // child is gone.
    const Result timedOut = NativeDesktopCommand::start("/bin/sleep", {"30"}, "", {}, 0, 0)->join(never, 0.2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(timedOut.status, -1);
    EXPECT_TRUE(timedOut.failed);
    EXPECT_TRUE(timedOut.joined);

    // The moment is fixed before the start and copied into the callback. Returning within 2
    // seconds of it, against a timeout of 10, shows that the callback ended the wait and not the
    // deadline.
    const auto cancelAt = std::chrono::steady_clock::now() + 100ms;
    const Result cancelled = NativeDesktopCommand::start("/bin/sleep", {"30"}, "", {}, 0, 0)
                                 ->join([cancelAt] { return std::chrono::steady_clock::now() >= cancelAt; }, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, 2s);
    EXPECT_EQ(cancelled.status, -1);
    EXPECT_TRUE(cancelled.failed);
    EXPECT_TRUE(cancelled.joined);
}

TEST_F(CommandRunnerTest, PollAnswersOnceTheChildEndedAndAgainAfterwards) {
    const auto command = startShell("sleep 0.2; echo done; exit 4");
    // The script sleeps first, so the child is still running here and poll has to answer empty
    // without blocking.
    EXPECT_FALSE(command->poll().has_value());
    std::optional<Result> result;
    // Bounded to 1000 rounds of at least 5 ms, so a child that never seems to end fails the test
    // after some 5 seconds instead of hanging it.
    for (int attempt = 0; attempt < 1000 && !result; ++attempt) {
        std::this_thread::sleep_for(5ms);
        result = command->poll();
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 4);
    EXPECT_EQ(result->output, "done\n");
    EXPECT_TRUE(result->joined);
    EXPECT_FALSE(result->failed);
    // The child is already reaped, so this answer has to come from the kept result: same status,
    // same output, still joined.
    const std::optional<Result> again = command->poll();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 4);
    EXPECT_EQ(again->output, "done\n");
    EXPECT_TRUE(again->joined);
}

TEST_F(CommandRunnerTest, TheRegistryHoldsAtMost32Commands) {
    std::vector<std::shared_ptr<NativeDesktopCommand>> commands;
    for (int index = 0; index < 32; ++index) {
        commands.push_back(NativeDesktopCommand::start("/bin/sleep", {"30"}, "", {}, 0, 0));
    }
    // 32 sleeping children fill the registry, so this thirty-third start is refused although its
    // arguments are valid.
    expectUnavailable([] { NativeDesktopCommand::start("/bin/true", {}, "", {}, 0, 0); });
    // A fatal check, because without a freed slot the next start would throw. Ending one command
    // and dropping its handle makes room for exactly one more.
    ASSERT_TRUE(commands.back()->terminate(100, 750));
    commands.pop_back();
    commands.push_back(NativeDesktopCommand::start("/bin/sleep", {"30"}, "", {}, 0, 0));
    for (const auto& command : commands) {
        EXPECT_TRUE(command->terminate(100, 750));
    }
    EXPECT_FALSE(NativeDesktopCommand::hasLingering());
}

TEST_F(CommandRunnerTest, ARefusedLaunchLeavesNothingRegistered) {
    // A failed spawn 33 times over: had any stayed registered, the registry would now be full.
    for (int index = 0; index < 33; ++index) {
        // Two kinds of refusal per round: this program passes the checks but cannot be spawned,
        // while HOME below is an environment name that is not accepted.
        expectUnavailable([] { NativeDesktopCommand::start("/nonexistent/program", {}, "", {}, 0, 0); });
        expectUnavailable([] { NativeDesktopCommand::start("/bin/true", {}, "", {{"HOME", "/root"}}, 0, 0); });
    }
    EXPECT_EQ(NativeDesktopCommand::run("/bin/true", {}, "", never, 10).status, 0);
}

TEST_F(CommandRunnerTest, TerminateRefusesWaitsOutsideTheLimitsWithoutLeavingTheCommandLingering) {
    const auto command = NativeDesktopCommand::start("/bin/sleep", {"30"}, "", {}, 0, 0);
    // Each call breaks one bound: a grace of 3001 is one above the longest, and a kill wait of 0
    // is one below the shortest. The child keeps running and the command stays usable, so the
    // valid call afterwards still ends it.
    EXPECT_FALSE(command->terminate(3001, 750));
    EXPECT_FALSE(command->terminate(100, 0));
    EXPECT_FALSE(NativeDesktopCommand::hasLingering());
    EXPECT_TRUE(command->isRunning());
    EXPECT_TRUE(command->terminate(100, 750));
    EXPECT_FALSE(command->isRunning());
}

// The child is reaped behind the runner's back, so its end can never be confirmed: the process stays blocked, which
// is why this runs in a child process of its own.
TEST(CommandRunnerDeathTest, AnUnconfirmedEndBlocksEveryLaterStart) {
    // In this style the test binary is executed again for the death test, so the blocked state
    // stays in that process and does not reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto before = test::childProcesses();
            const auto command = NativeDesktopCommand::start("/bin/true", {}, "", {}, 0, 0);
            const auto after = test::childProcesses();
            std::string pid;
            for (const std::string& child : after) {
                if (!before.contains(child)) {
                    pid = child;
                }
            }
            siginfo_t info{};
            if (pid.empty() || ::waitid(P_PID, static_cast<id_t>(std::stoi(pid)), &info, WEXITED) != 0) {
                std::fprintf(stderr, "could not reap the child\n");
                std::_Exit(10);
            }
            const std::optional<Result> result = command->poll();
            if (!result || result->joined || !result->failed || result->status != -1) {
                std::fprintf(stderr, "the lost child's result claims an end\n");
                std::_Exit(11);
            }
            if (!NativeDesktopCommand::hasLingering() || NativeDesktopCommand::retireLingering()) {
                std::fprintf(stderr, "the command does not linger\n");
                std::_Exit(12);
            }
            try {
                NativeDesktopCommand::start("/bin/true", {}, "", {}, 0, 0);
                std::fprintf(stderr, "a start was accepted\n");
                std::_Exit(13);
            } catch (const NativeDesktopRuntimeFailure& failure) {
                // Exit code 0 stands for the expected refusal, and 10 to 14 name the step that
                // went wrong. _Exit leaves without running destructors or exit handlers.
                std::_Exit(failure.code() == NativeDesktopRuntimeFailureCode::unavailable ? 0 : 14);
            }
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(CommandRunnerTest, RouteLookUpsRunWithAnEmptyEnvironment) {
    const Result result = NativeDesktopCommand::run("/usr/bin/env", {}, "", never, 10);
    // run is given no environment, so env prints just the fixed PATH. A variable inherited from
    // the test process would show up as an extra line.
    EXPECT_EQ(result.output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.failed);
}

TEST_F(CommandRunnerTest, ConcurrentCallersShareTheRunnerSafely) {
    std::vector<std::thread> threads;
    // The threads only count good runs, and the main thread checks the sum: 6 threads times 4 runs
    // gives 24. With the shared sleep, at most 7 commands exist at once, far below the registry's
    // 32.
    std::atomic<int> clean{0};
    for (int thread = 0; thread < 6; ++thread) {
        threads.emplace_back([&clean] {
            for (int run = 0; run < 4; ++run) {
                const Result result = NativeDesktopCommand::run("/bin/sh", {"-c", "echo hi"}, "", never, 10);
                clean += result.output == "hi\n" && !result.failed ? 1 : 0;
            }
        });
    }
    // One command polled on one thread while another ends it.
    const auto shared = NativeDesktopCommand::start("/bin/sleep", {"30"}, "", {}, 0, 0);
    // This loop ends only when poll returns a result, so the join below also proves that a
    // terminate on another thread becomes visible to the poller.
    std::thread poller([&shared] {
        while (!shared->poll()) {
            std::this_thread::sleep_for(1ms);
        }
    });
    // Gives the poller time to be in its loop, so that terminate meets concurrent polls.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(shared->terminate(100, 750));
    poller.join();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(clean.load(), 24);
}

class CurlThroughTheRunnerTest : public test::NoLeakTest {
protected:
    test::TestPKI pki_{{"probe.example.test"}};

    std::string config(std::uint16_t port, const std::string& target) const {
        const std::string host = "probe.example.test:" + std::to_string(port);
        return "url = \"https://" + host + target + "\"\n" + "resolve = \"" + host + ":127.0.0.1\"\n" + "cacert = \"" +
               pki_.ca().certificateFile.string() + "\"\n" + "silent\nshow-error\n" + "write-out = \"%{http_code}\"\n";
    }
};

TEST_F(CurlThroughTheRunnerTest, CurlReachesALoopbackHTTPSServer) {
    test::ScriptedHTTPSServer server(pki_.server());
    server.script("/generate_204", {.status = 204});
    const Result result = NativeDesktopCommand::curl(config(server.port(), "/generate_204"), 1024)->join(never, 20);
    EXPECT_EQ(result.status, 0) << result.errors;
    // A 204 answer has no body, so the output is nothing but the code from write-out.
    EXPECT_EQ(result.output, "204");
    EXPECT_TRUE(result.joined);
    EXPECT_FALSE(result.failed);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/generate_204");
}

TEST_F(CurlThroughTheRunnerTest, CurlsOwnFailureIsItsExitStatus) {
    test::ScriptedHTTPSServer server(pki_.untrustedServer());
    server.script("/generate_204", {.status = 204});
    const Result result = NativeDesktopCommand::curl(config(server.port(), "/generate_204"), 1024)->join(never, 20);
    // 60 is curl's exit status for a server certificate it cannot verify. The run itself went
    // well, so failed stays false and the caller reads the reason from the status.
    EXPECT_EQ(result.status, 60) << "certificate problem: " << result.errors;
    EXPECT_FALSE(result.failed);
}

TEST_F(CurlThroughTheRunnerTest, ABodyBeyondTheLimitAndItsHeadRoomFails) {
    test::ScriptedHTTPSServer server(pki_.server());
    server.script("/large", {.status = 200, .body = std::string(40000, 'b')});
    // With a limit of 1, at most 1 + 33,024 = 33,025 bytes may be kept. The body of 40,000 bytes
    // exceeds that by 6,975, so the run has to fail however the chunks fall.
    const Result result = NativeDesktopCommand::curl(config(server.port(), "/large"), 1)->join(never, 20);
    EXPECT_TRUE(result.failed);
    EXPECT_LE(result.output.size(), 1u + 33024u);
}

} // namespace
} // namespace quenvar

/*
 * Checks NativeDesktopOwnedProcess, which spawns one child, watches it and ends it, against real
 * programs and against a kernel with scripted answers. A test spawns, often waits for a line or
 * for the exit, calls terminate, and then reads the recorded state. That state is read with the
 * object's lock held, while spawn and terminate are called without it. A recurring rule is that an
 * object which can no longer vouch for its child counts it as lost and stops signalling it.
 */
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/process/NativeDesktopCommand.h"
#include "QuenvarCore/process/NativeDesktopOwnedProcess.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "tests/unit/process/ChildTestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Observation = NativeDesktopOwnedProcess::Observation;
using test::NoLeakTest;

// Both ends close with the object. A test that reads to end-of-file has to reset its own write end
// first, because a pipe ends only when its last writer is gone.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() { std::tie(read, write) = NativeDesktopCommand::makePipe(); }
};

class OwnedChildTest : public NoLeakTest {
protected:
    // Serves as standard input and, by default, as standard output, hence opened for reading and
    // writing.
    UniqueFd null_{::open("/dev/null", O_RDWR | O_CLOEXEC)};

    // A negative standardOutput selects /dev/null. A missing standardError is handed on as
    // missing, so the process object decides where descriptor 2 goes.
    void spawn(NativeDesktopOwnedProcess& process, const std::string& executable, std::vector<std::string> arguments,
               int standardOutput = -1, std::optional<int> standardError = std::nullopt,
               const std::map<std::string, std::string>& environment = {}) {
        process.spawn(executable, arguments, null_.get(), standardOutput < 0 ? null_.get() : standardOutput,
                      standardError, environment);
    }

    // Starts /bin/sh with the script and waits for its "ready" line, so that its traps are in place.
    void spawnReady(NativeDesktopOwnedProcess& process, const std::string& script) {
        Pipe output;
        spawn(process, "/bin/sh", {"-c", script}, output.write.get());
        // With the parent's copy closed, a child that dies before printing gives end-of-file at
        // once instead of using up the 5 seconds. The read end closes on return, so the scripts
        // print nothing after "ready".
        output.write.reset();
        ASSERT_EQ(test::readLine(output.read.get(), 5s), "ready");
    }
};

// Returns on any observation but running, so lost and reaped end the wait as well. The lock is
// taken anew for each look and released before the sleep, and the 1000 rounds of 5 ms bound the
// wait to some 5 seconds.
void waitUntilExited(NativeDesktopOwnedProcess& process) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        {
            std::lock_guard guard(process.lock());
            if (process.observe() != Observation::running) {
                return;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the child did not exit";
}

// The SigIgn mask of this process as /proc shows it, as a number.
std::uint64_t ignoredSignals() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            // Seven characters skip "SigIgn:", and stoull passes over the tab that follows.
            // "SigIgn:" with 0000000000001000 gives 0x1000, which is bit 12 and so signal 13,
            // SIGPIPE.
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return ~0ULL;
}

// Builds a line in the layout of /proc/self/status, so it can be compared with grep's output as
// text. For SigIgn and mask 0 that is the name, a colon, a tab and sixteen zeros: 25 characters
// with the newline, well within the buffer.
std::string maskLine(const char* name, std::uint64_t mask) {
    char text[64];
    std::snprintf(text, sizeof text, "%s:\t%016llx\n", name, static_cast<unsigned long long>(mask));
    return text;
}

// Signals count from 1 and mask bits from 0, so SIGTERM, number 15, is 1 << 14 = 0x4000. The
// signal must be at least 1.
std::uint64_t bit(int signal) {
    return 1ULL << (signal - 1);
}

// A refused request and a failed spawn call both arrive as this one code, so tests that need to
// tell them apart look at failedSpawn afterwards.
void expectUnavailable(const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "no failure";
    } catch (const NativeDesktopRuntimeFailure& failure) {
        EXPECT_EQ(failure.code(), NativeDesktopRuntimeFailureCode::unavailable);
    }
}

TEST_F(OwnedChildTest, SpawnRefusesBadInputsWithoutStartingAnything) {
    struct Row {
        const char* name;
        std::string executable;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
    };
    // Each row breaks one rule and keeps to the others. The strings with a NUL are built with an
    // explicit length: "/bin/true" is 9 bytes, plus the NUL and "x" makes 11. Without the length,
    // the string would stop at the NUL and be a valid path. The last value starts with "/" and has
    // 1 + 4096 = 4097 bytes, so it is refused for its length alone.
    const std::vector<Row> rows = {
        {"relative path", "bin/true", {}, {}},
        {"empty path", "", {}, {}},
        {"path with NUL", std::string("/bin/true\0x", 11), {}, {}},
        {"129 arguments", "/bin/true", std::vector<std::string>(129, "a"), {}},
        {"4097-byte argument", "/bin/true", {std::string(4097, 'a')}, {}},
        {"argument with NUL", "/bin/true", {std::string("a\0b", 3)}, {}},
        {"foreign environment name", "/bin/true", {}, {{"LD_PRELOAD", "/tmp/x.so"}}},
        {"PATH given again", "/bin/true", {}, {{"PATH", "/tmp"}}},
        {"relative environment value", "/bin/true", {}, {{"XRAY_LOCATION_ASSET", "share/xray"}}},
        {"empty environment value", "/bin/true", {}, {{"XRAY_LOCATION_ASSET", ""}}},
        {"4097-byte environment value", "/bin/true", {}, {{"XRAY_LOCATION_ASSET", "/" + std::string(4096, 'a')}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeDesktopOwnedProcess process;
        expectUnavailable([&] { spawn(process, row.executable, row.arguments, -1, std::nullopt, row.environment); });
        std::lock_guard guard(process.lock());
        // A pid of 0 means that no child was ever started.
        EXPECT_EQ(process.pid(), 0);
        EXPECT_FALSE(process.failedSpawn()) << "a refusal before the call must not count as a failed spawn";
        EXPECT_FALSE(process.sendSignal(SIGTERM)) << "nothing to signal";
    }
}

TEST_F(OwnedChildTest, SpawnAcceptsTheLimitsThemselves) {
    NativeDesktopOwnedProcess process;
    // 127 short arguments and one of 4096 bytes make 128, the largest count with the longest
    // argument. The environment value has 1 + 4095 = 4096 bytes, so all three limits are met
    // exactly in one spawn.
    std::vector<std::string> arguments(127, "a");
    arguments.push_back(std::string(4096, 'b'));
    spawn(process, "/bin/true", arguments, -1, std::nullopt, {{"XRAY_LOCATION_ASSET", "/" + std::string(4095, 'c')}});
    waitUntilExited(process);
    // The child has already exited, so terminate just collects it, and the status is its own 0 and
    // not that of a signal.
    EXPECT_TRUE(process.terminate(0, 750));
    std::lock_guard guard(process.lock());
    EXPECT_EQ(process.joinedStatus(), 0);
}

TEST_F(OwnedChildTest, AnObjectSpawnsOnce) {
    NativeDesktopOwnedProcess process;
    spawn(process, "/bin/true", {});
    // Refused while the first child is still owned. The terminate that follows succeeds, so the
    // refusal did not disturb that child. The third attempt shows that an ended child does not
    // free the object for another spawn.
    expectUnavailable([&] { spawn(process, "/bin/true", {}); });
    EXPECT_TRUE(process.terminate(0, 750));
    expectUnavailable([&] { spawn(process, "/bin/true", {}); });
}

TEST_F(OwnedChildTest, AFailedSpawnCallMarksTheObjectAndTerminatesAtOnce) {
    NativeDesktopOwnedProcess process;
    // The path is well formed, so it passes the input checks and fails in the spawn call itself.
    // That sets failedSpawn, unlike a refused input.
    expectUnavailable([&] { spawn(process, "/nonexistent/program", {}); });
    {
        std::lock_guard guard(process.lock());
        EXPECT_TRUE(process.failedSpawn());
        // With no child to wait for, the object reports the final state straight away, so
        // terminate succeeds even with the shortest kill wait.
        EXPECT_EQ(process.observe(), Observation::reaped);
    }
    EXPECT_TRUE(process.terminate(0, 1));
}

TEST_F(OwnedChildTest, TerminateRecordsTheJoinedStatus) {
    // grace is the time in milliseconds a child gets after SIGTERM, and killWait the time to
    // confirm its end after SIGKILL. status is the exit code, or 128 plus the signal number: 143
    // for SIGTERM and 137 for SIGKILL.
    struct Row {
        const char* name;
        const char* script;
        int grace;
        int killWait;
        int status;
        bool exitsByItself = false;
    };
    // A shell runs a trap once its foreground command has ended, so the first script sleeps in
    // steps of 0.01 seconds. exec replaces the shell, so the signal reaches sleep itself, and an
    // ignored SIGTERM stays ignored across exec.
    const Row rows[] = {
        {"exits 3 on SIGTERM", "trap 'exit 3' TERM; echo ready; while :; do sleep 0.01; done", 2000, 750, 3},
        {"ended by SIGTERM", "echo ready; exec /bin/sleep 30", 2000, 750, 128 + SIGTERM},
        {"ignores SIGTERM", "trap '' TERM; echo ready; exec /bin/sleep 30", 100, 750, 128 + SIGKILL},
        {"already exited with 7", "echo ready; exit 7", 0, 750, 7, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeDesktopOwnedProcess process;
        spawnReady(process, row.script);
        // Without this wait, a signal could arrive before the script's own exit and the recorded
        // status might not be 7.
        if (row.exitsByItself) {
            waitUntilExited(process);
        }
        EXPECT_TRUE(process.terminate(row.grace, row.killWait));
        std::lock_guard guard(process.lock());
        EXPECT_TRUE(process.reaped());
        EXPECT_FALSE(process.witnessLost());
        EXPECT_EQ(process.joinedStatus(), row.status);
        EXPECT_EQ(process.observe(), Observation::reaped);
    }
}

TEST_F(OwnedChildTest, AChildIgnoringSIGTERMIsKilledAfterTheFullGrace) {
    NativeDesktopOwnedProcess process;
    spawnReady(process, "trap '' TERM; echo ready; exec /bin/sleep 30");
    const auto started = std::chrono::steady_clock::now();
    // The longest accepted waits. SIGTERM is ignored, so the whole grace of 3000 ms has to pass
    // before SIGKILL, and the end has to be confirmed within the 2000 ms after it, which gives the
    // bounds of 3000 and 5000.
    EXPECT_TRUE(process.terminate(3000, 2000));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 3000ms);
    EXPECT_LT(elapsed, 5000ms);
    std::lock_guard guard(process.lock());
    EXPECT_EQ(process.joinedStatus(), 137);
}

TEST_F(OwnedChildTest, TerminateRefusesWaitsOutsideTheLimits) {
    NativeDesktopOwnedProcess process;
    spawnReady(process, "echo ready; exec /bin/sleep 30");
    // One step outside the ranges of 0 to 3000 for the grace and 1 to 2000 for the kill wait; each
    // pair breaks one of the four bounds.
    const std::pair<int, int> refused[] = {{3001, 750}, {-1, 750}, {0, 0}, {0, 2001}};
    for (const auto& [grace, killWait] : refused) {
        SCOPED_TRACE(testing::Message() << "grace " << grace << ", kill wait " << killWait);
        EXPECT_FALSE(process.terminate(grace, killWait));
        std::lock_guard guard(process.lock());
        EXPECT_EQ(process.observe(), Observation::running) << "the child must not be signalled";
    }
    // The refused calls left the object usable: a valid call still ends the same child, here with
    // no grace at all.
    EXPECT_TRUE(process.terminate(0, 750));
}

TEST_F(OwnedChildTest, TheChildStartsWithTheFixedEnvironmentDescriptorsAndSignalState) {
    // A descriptor without close-on-exec must still not reach the child.
    UniqueFd leaked(::fcntl(null_.get(), F_DUPFD, 40));
    ASSERT_TRUE(leaked);

    // Ignored signals stay ignored across exec and the signal mask is inherited, so the parent
    // sets both up to make a missing reset visible in the child. The old values are kept for the
    // restore at the end.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldTerm {};
    struct sigaction oldUsr2 {};
    ::sigaction(SIGTERM, &ignore, &oldTerm);
    ::sigaction(SIGUSR2, &ignore, &oldUsr2);
    sigset_t blocked;
    sigset_t oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    const std::uint64_t parentIgnored = ignoredSignals();
    // Makes sure the parent really ignores the three signals before the spawn. Otherwise an empty
    // mask in the child would prove nothing about a reset.
    ASSERT_EQ(parentIgnored & (bit(SIGPIPE) | bit(SIGTERM) | bit(SIGUSR2)), bit(SIGPIPE) | bit(SIGTERM) | bit(SIGUSR2));

    struct Row {
        const char* name;
        std::string executable;
        std::vector<std::string> arguments;
        bool givenStandardError;
        std::string expected;
    };
    // Each program prints one part of the state it was started with, and its output is compared as
    // a whole, so an extra variable, descriptor or signal bit fails the row.
    const std::vector<Row> rows = {
        {"environment",
         "/usr/bin/env",
         {},
         false,
         "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nXRAY_LOCATION_ASSET=/opt/xray\n"},
        {"descriptors (3 is ls's own listing)", "/bin/ls", {"/proc/self/fd"}, false, "0\n1\n2\n3\n"},
        {"standard error without a descriptor", "/usr/bin/readlink", {"/proc/self/fd/2"}, false, "/dev/null\n"},
        // Every ignored signal (SIGPIPE, which the test main ignores, SIGTERM, SIGUSR2 and the C library's own)
        // goes back to its default; no signal stays blocked.
        {"signal state",
         "/bin/grep",
         {"-E", "^Sig(Blk|Ign):", "/proc/self/status"},
         false,
         maskLine("SigBlk", 0) + maskLine("SigIgn", 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeDesktopOwnedProcess process;
        Pipe output;
        spawn(process, row.executable, row.arguments, output.write.get(), std::nullopt,
              {{"XRAY_LOCATION_ASSET", "/opt/xray"}});
        // While the parent held this write end, readToEnd would not see the end of the pipe, even
        // after the child had exited.
        output.write.reset();
        EXPECT_EQ(test::readToEnd(output.read.get()), row.expected);
        waitUntilExited(process);
        EXPECT_TRUE(process.terminate(0, 750));
        std::lock_guard guard(process.lock());
        EXPECT_EQ(process.joinedStatus(), 0);
    }

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
}

TEST_F(OwnedChildTest, AGivenStandardErrorBecomesDescriptorTwo) {
    NativeDesktopOwnedProcess process;
    Pipe output;
    Pipe errors;
    process.spawn("/bin/sh", {"-c", "echo out; echo err >&2"}, null_.get(), output.write.get(), errors.write.get(), {});
    // Both write ends have to go before the reads, or the first readToEnd would wait on the
    // parent's own copy.
    output.write.reset();
    errors.write.reset();
    EXPECT_EQ(test::readToEnd(output.read.get()), "out\n");
    EXPECT_EQ(test::readToEnd(errors.read.get()), "err\n");
    EXPECT_TRUE(process.terminate(0, 750));
}

// SIGCHLD's disposition is process-wide: each row sets it and the guard restores it before the next.
TEST_F(OwnedChildTest, AnUnsafeSIGCHLDDispositionRefusesSpawnAndLosesRunningChildren) {
    struct Row {
        const char* name;
        void (*handler)(int);
        int flags;
    };
    // Ignoring SIGCHLD or setting SA_NOCLDWAIT makes the kernel discard an ended child without a
    // zombie, so its status is gone and its pid may be given to another process. A handler may
    // reap children on its own, with the same effect.
    const Row rows[] = {
        {"ignored", SIG_IGN, 0},
        {"no-child-wait flag", SIG_DFL, SA_NOCLDWAIT},
        {"a handler", [](int) {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NativeDesktopOwnedProcess running;
        // Started while the disposition is still acceptable, because the spawn would be refused
        // once it has changed.
        spawnReady(running, "echo ready; exec /bin/sleep 30");
        pid_t runningPid;
        {
            std::lock_guard guard(running.lock());
            // Noted now for the clean-up at the end, when the object has given up the child.
            runningPid = running.pid();
        }

        struct sigaction unsafe {};
        unsafe.sa_handler = row.handler;
        unsafe.sa_flags = row.flags;
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGCHLD, &unsafe, &previous), 0);
        NativeDesktopOwnedProcess refused;
        expectUnavailable([&] { spawn(refused, "/bin/true", {}); });
        {
            std::lock_guard guard(running.lock());
            // The sleep is in fact still running. Lost says that its pid can no longer be relied
            // on, not that the child has ended.
            EXPECT_EQ(running.observe(), Observation::lost);
            EXPECT_TRUE(running.witnessLost());
        }
        ASSERT_EQ(::sigaction(SIGCHLD, &previous, nullptr), 0);

        std::lock_guard guard(refused.lock());
        // The refusal comes before the spawn call, so the object has neither a pid nor a failed
        // spawn.
        EXPECT_FALSE(refused.failedSpawn());
        EXPECT_EQ(refused.pid(), 0);
        // Once lost, a child is never signalled again, even with the disposition safe once more.
        std::lock_guard runningGuard(running.lock());
        EXPECT_EQ(running.observe(), Observation::lost);
        EXPECT_FALSE(running.sendSignal(SIGTERM));
        // The object will not end this child any more, so the test has to clean it up by its pid.
        test::reapBehindOwner(runningPid);
    }
}

// A kernel whose observation is scripted and whose signals are counted; everything else is the platform's.
struct ScriptedKernel {
    Observation observation = Observation::running;
    bool signalResult = true;
    int signals = 0;
    bool withStatus = true;

    // The callbacks hold a pointer to this object and read its fields when called, so a test can
    // change the observation after the spawn. The object has to outlive the process that uses the
    // kernel and stay in place, which is why tests declare it first.
    NativeDesktopOwnedProcess::Kernel kernel() {
        auto platform = NativeDesktopOwnedProcess::Kernel::platform();
        platform.observe = [this](const auto&) {
            return observation;
        };
        // Counts the attempt and sends nothing, so the real child behind the test stays untouched.
        platform.signal = [this](const auto&, int) {
            ++signals;
            return signalResult;
        };
        // Claims success without reaping, so the real child is left for the test to collect.
        platform.reap = [](const auto&) {
            return true;
        };
        // An empty function tells the process object that this kernel cannot read an exit status.
        if (!withStatus) {
            platform.exitedStatus = nullptr;
        }
        return platform;
    }
};

TEST_F(OwnedChildTest, SignallingFollowsTheKernelsObservation) {
    struct Row {
        const char* name;
        Observation observation;
        bool signalResult;
        bool answer;
        int signals;
        bool lost;
    };
    // An exited child answers true with no signal sent, as it is already where the signal would
    // bring it. Reaped counts as lost here, because this object did not do the reaping and the pid
    // may belong to another process by now.
    const Row rows[] = {
        {"running, delivered", Observation::running, true, true, 1, false},
        {"running, refused", Observation::running, false, false, 1, false},
        {"exited: a zombie needs no signal", Observation::exited, true, true, 0, false},
        {"lost", Observation::lost, true, false, 0, true},
        {"reaped elsewhere", Observation::reaped, true, false, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedKernel scripted;
        scripted.observation = row.observation;
        scripted.signalResult = row.signalResult;
        NativeDesktopOwnedProcess process(scripted.kernel());
        // Spawning is still the platform's, so a real sleep runs behind the scripted answers, and
        // each row ends by collecting it.
        spawn(process, "/bin/sleep", {"30"});
        std::lock_guard guard(process.lock());
        EXPECT_EQ(process.sendSignal(SIGTERM), row.answer);
        EXPECT_EQ(scripted.signals, row.signals);
        EXPECT_EQ(process.witnessLost(), row.lost);
        test::reapBehindOwner(process.pid());
    }
}

TEST_F(OwnedChildTest, OnceLostTerminateAnswersFalseWithoutSignalling) {
    ScriptedKernel scripted;
    NativeDesktopOwnedProcess process(scripted.kernel());
    spawn(process, "/bin/sleep", {"30"});
    scripted.observation = Observation::lost;
    {
        std::lock_guard guard(process.lock());
        EXPECT_EQ(process.observe(), Observation::lost);
    }
    // The kernel now says running again, but the loss has been recorded and stays. terminate has
    // to answer false with the signal count at 0, and the object may not claim to have reaped the
    // child.
    scripted.observation = Observation::running;
    EXPECT_FALSE(process.terminate(0, 750));
    EXPECT_EQ(scripted.signals, 0);
    std::lock_guard guard(process.lock());
    EXPECT_FALSE(process.reaped());
    test::reapBehindOwner(process.pid());
}

TEST_F(OwnedChildTest, AKernelWithoutAStatusReadReapsWithoutAJoinedStatus) {
    ScriptedKernel scripted;
    // The child looks exited from the start, so terminate goes straight to the reap without a
    // signal, and with no way to read the status the joined status stays empty instead of being
    // made up.
    scripted.observation = Observation::exited;
    scripted.withStatus = false;
    NativeDesktopOwnedProcess process(scripted.kernel());
    spawn(process, "/bin/sleep", {"30"});
    EXPECT_TRUE(process.terminate(0, 750));
    std::lock_guard guard(process.lock());
    EXPECT_TRUE(process.reaped());
    EXPECT_EQ(process.joinedStatus(), std::nullopt);
    EXPECT_EQ(scripted.signals, 0);
    // The scripted reap only answered true; the real sleep still has to be collected.
    test::reapBehindOwner(process.pid());
}

} // namespace
} // namespace quenvar

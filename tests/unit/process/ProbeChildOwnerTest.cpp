/*
 * Checks how an owner ties a probe directory, its child processes and its open handles to one
 * retirement, and how a single child is stopped. A test creates an owner over a fresh directory,
 * hands it children with launch and descriptors with track, then retires it with a grace time and
 * a kill wait in milliseconds. A failed retirement can leave the owner quarantined, and that state
 * belongs to the whole process: create throws until a retry succeeds. Tests must therefore leave
 * no owner behind, which the fixture's TearDown checks. The rules for stopping one child run
 * against real shell children and against a scripted one.
 */
#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/process/ChildProcess.h"
#include "QuenvarCore/process/NativeChildRetirement.h"
#include "QuenvarCore/process/NativeDesktopCommand.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/process/NativeProbeChildOwner.h"
#include "tests/support/TempDirectory.h"
#include "tests/unit/process/ChildTestSupport.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using OwnerError = NativeProbeChildOwner::OwnerError;

// The child is described but not started; launch does that, directly or through an owner.
// Long-running scripts use exec, so that sleep takes over the shell's process and a signal to the
// child's pid reaches it.
std::shared_ptr<SpawnedChildProcess> shellChild(const std::string& script, std::optional<int> standardOutput = {}) {
    return std::make_shared<SpawnedChildProcess>(
        SpawnedChildProcess::Description{"/bin/sh", {"-c", script}, {}, std::nullopt, standardOutput, std::nullopt});
}

// The temporary directory of these tests is a fresh one, so that swapped and stray directories stay private.
class ProbeChildOwnerTest : public test::NoLeakTest {
protected:
    // Runs while temporary_ and its directories still exist. An owner left quarantined here would
    // make create throw in the next test of the same process.
    void TearDown() override {
        EXPECT_TRUE(NativeProbeChildOwner::retireQuarantined(1000)) << "an owner was left quarantined";
        test::NoLeakTest::TearDown();
    }

    fs::path probeDirectory() {
        return temporary_.makeDirectory(std::string(NativeProbeChildOwner::directoryPrefix) + randomUUIDText());
    }
    // The second argument makes the test's own root the temporary directory that a probe directory
    // must lie directly in.
    std::shared_ptr<NativeProbeChildOwner> create(const fs::path& directory) {
        return NativeProbeChildOwner::create(directory, temporary_.root());
    }

    test::TempDirectory temporary_;
};

TEST_F(ProbeChildOwnerTest, OnlyAProbeDirectoryDirectlyInTheTemporaryDirectoryIsAccepted) {
    const fs::path accepted = probeDirectory();
    const auto owner = create(accepted);
    // The owner reports the canonical path, so the comparison holds even when the root itself is
    // reached through a symbolic link.
    EXPECT_EQ(owner->directory(), fs::canonical(accepted));
    EXPECT_TRUE(owner->retire(250, 750));
    EXPECT_FALSE(fs::exists(accepted));

    // This is the name form create accepts, so the row one level deeper is refused for its place
    // and not for its name.
    const std::string name = std::string(NativeProbeChildOwner::directoryPrefix) + randomUUIDText();
    const fs::path elsewhere = temporary_.makeDirectory("other-" + randomUUIDText());
    struct Row {
        const char* name;
        fs::path directory;
    };
    const Row rows[] = {
        {"one level deeper", temporary_.makeDirectory("nested/" + name)},
        {"another prefix", temporary_.makeDirectory("quenvar-probe-" + randomUUIDText())},
        {"a symbolic link with the right name", temporary_.plantSymlink(elsewhere, name + "-link")},
        {"a plain file", temporary_.writeFile(name + "-file", "")},
        {"nothing at the path", temporary_.path(name + "-missing")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_THROW(create(row.directory), OwnerError);
    }
}

// The path alone does not make a directory the owner's: another one under the same name is kept,
// and new owners are blocked until it is gone.
TEST_F(ProbeChildOwnerTest, ASwappedDirectoryQuarantinesItsOwnerAndIsLeftInPlace) {
    const fs::path directory = probeDirectory();
    const auto owner = create(directory);
    // Moving the directory, instead of removing it, keeps the original in existence, so the new
    // one at the same path is certain to be a different file system object.
    fs::rename(directory, temporary_.path("moved-away"));
    fs::create_directory(directory);
    temporary_.writeFile(directory.filename().string() + "/someone-elses", "keep");

    EXPECT_FALSE(owner->retire(250, 750));
    EXPECT_EQ(temporary_.readFile(directory.filename().string() + "/someone-elses"), "keep");
    EXPECT_THROW(create(probeDirectory()), OwnerError) << "no new owner while one is quarantined";
    EXPECT_FALSE(NativeProbeChildOwner::retireQuarantined(0));
    EXPECT_FALSE(NativeProbeChildOwner::retireQuarantined(2001));
    EXPECT_FALSE(NativeProbeChildOwner::retireQuarantined(1000)) << "the directory is still another one";
    EXPECT_TRUE(fs::exists(directory));

    // Once the stranger's directory is gone, nothing of the owner's is left to remove: the retry succeeds.
    fs::remove_all(directory);
    EXPECT_TRUE(NativeProbeChildOwner::retireQuarantined(1000));
    // Create works again as soon as the retry has succeeded; the same call threw while the owner
    // was quarantined.
    const auto next = create(probeDirectory());
    EXPECT_TRUE(next->retire(250, 750));
}

TEST_F(ProbeChildOwnerTest, RetiringAGoneDirectorySucceedsAndASecondRetirementChangesNothing) {
    const fs::path directory = probeDirectory();
    const auto owner = create(directory);
    fs::remove(directory);
    EXPECT_TRUE(owner->retire(250, 750));
    EXPECT_TRUE(owner->retire(250, 750));
    EXPECT_THROW(owner->track(UniqueFd(::dup(0))), OwnerError);
}

TEST_F(ProbeChildOwnerTest, OutOfRangeTimesFailTheRetirementAndQuarantine) {
    const auto owner = create(probeDirectory());
    // A grace of 3001 ms is one above the largest value used with success, 3000. The refusal still
    // counts as a failed retirement: the owner is quarantined and takes no new child.
    EXPECT_FALSE(owner->retire(3001, 750));
    EXPECT_THROW(create(probeDirectory()), OwnerError);
    EXPECT_THROW(owner->launch(shellChild("exit 0")), OwnerError) << "retirement has begun";
    // The same owner can be retired again with times in range, here with no grace at all. That
    // success lifts the quarantine, as the create after it shows.
    EXPECT_TRUE(owner->retire(0, 100));
    EXPECT_TRUE(create(probeDirectory())->retire(0, 100));
}

TEST_F(ProbeChildOwnerTest, RetirementStopsAChildIgnoringSIGTERMAndClosesTheHandles) {
    const fs::path directory = probeDirectory();
    const auto owner = create(directory);
    auto [readiness, readinessWrite] = NativeDesktopCommand::makePipe();
    // An ignored signal stays ignored across exec, so sleep inherits the shell's deaf ear for
    // SIGTERM. The word ready is written after the trap is set; without waiting for it, SIGTERM
    // could arrive first and end the child.
    const auto child = shellChild("trap '' TERM; echo ready; exec /bin/sleep 30", readinessWrite.get());
    owner->launch(child);
    // The write end has to stay open until launch has passed it on. Closing it here leaves the
    // child's side as the writer, so a child that dies early shows as end of file.
    readinessWrite.reset();
    ASSERT_EQ(test::readLine(readiness.get(), 5s), "ready");
    // A tracked handle: the read end of a pipe whose write end stays here, so its closing shows as EPIPE.
    auto [tracked, trackedWrite] = NativeDesktopCommand::makePipe();
    // The pipe was made after the launch, so the child cannot hold a copy of the read end, and the
    // owner now has the one that counts.
    owner->track(std::move(tracked));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(owner->retire(250, 750));
    // The child ignores SIGTERM, so the whole grace of 250 ms has to pass before SIGKILL.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_FALSE(child->isRunning());
    // An end by signal reads as 128 plus its number: SIGKILL is 9, which gives 137.
    EXPECT_EQ(child->exitStatus(), 137);
    EXPECT_FALSE(fs::exists(directory));
    // With no reader left the write fails. SIGPIPE must not be at its default action in this
    // process, or the write would end the test instead of returning -1.
    EXPECT_EQ(::write(trackedWrite.get(), "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

// One owner takes two children and eight handles. The ninth handle and the third child are refused
// without harming the retirement of what it already holds.
TEST_F(ProbeChildOwnerTest, LaunchAndTrackHaveTheirLimits) {
    const auto owner = create(probeDirectory());
    const auto first = shellChild("exec /bin/sleep 30");
    owner->launch(first);
    EXPECT_THROW(owner->launch(first), OwnerError) << "the same child twice";
    // A failed launch keeps its slot: the child does not run, and retirement passes over it.
    const auto broken = std::make_shared<SpawnedChildProcess>(SpawnedChildProcess::Description{"relative/xray"});
    EXPECT_THROW(owner->launch(broken), NativeDesktopRuntimeFailure);
    // Just one child is running at this point, yet the failed launch holds the second slot.
    EXPECT_THROW(owner->launch(shellChild("exit 0")), OwnerError) << "a third child";
    for (int index = 0; index < 8; ++index) {
        owner->track(UniqueFd(::dup(0)));
    }
    EXPECT_THROW(owner->track(UniqueFd(::dup(0))), OwnerError) << "a ninth handle";
    EXPECT_TRUE(owner->retire(250, 750));
    EXPECT_EQ(first->exitStatus(), 128 + SIGTERM);
}

// The limit of eight counts registered owners in the whole process, and a successful retirement
// frees a place at once.
TEST_F(ProbeChildOwnerTest, AtMostEightOwnersAreRegistered) {
    std::vector<std::shared_ptr<NativeProbeChildOwner>> owners;
    for (int index = 0; index < 8; ++index) {
        owners.push_back(create(probeDirectory()));
    }
    EXPECT_THROW(create(probeDirectory()), OwnerError);
    EXPECT_TRUE(owners.back()->retire(0, 100));
    owners.back() = create(probeDirectory());
    for (const auto& owner : owners) {
        EXPECT_TRUE(owner->retire(0, 100));
    }
}

// Track and retire race on purpose here. The tracker ends by itself when track throws, at the
// latest once eight handles are held, so the loop below gets both busy and quiet moments.
TEST_F(ProbeChildOwnerTest, ARetirementMeetingAConcurrentTrackAnswersFalseOrRetires) {
    const auto owner = create(probeDirectory());
    std::atomic<bool> stop{false};
    std::thread tracker([&] {
        while (!stop) {
            try {
                owner->track(UniqueFd(::dup(0)));
            } catch (const OwnerError&) {
                return; // retirement began or the handles are full
            }
        }
    });
    bool retired = false;
    for (int attempt = 0; attempt < 200 && !retired; ++attempt) {
        retired = owner->retire(0, 100);
        std::this_thread::sleep_for(1ms);
    }
    // The flag is set before the join, or a tracker still looping would never end. The join comes
    // before the last retirement, so that no track can make the owner busy again.
    stop = true;
    tracker.join();
    // A busy owner is left unchanged, so once the tracker is gone a retirement must succeed.
    EXPECT_TRUE(retired || owner->retire(0, 100));
}

TEST_F(ProbeChildOwnerTest, SingleChildRetirementChecksItsTimesFirst) {
    const auto child = shellChild("exec /bin/sleep 30");
    // The same child with times in range answers true on the next line, so this false can come
    // from nothing but the grace of 3001.
    EXPECT_FALSE(NativeChildRetirement::terminate(*child, 3001, 750)) << "the times are checked first";
    EXPECT_TRUE(NativeChildRetirement::terminate(*child, 0, 1)) << "a child that never ran counts as stopped";
    child->launch();
    // Each pair breaks one bound: a grace above 3000, a negative grace, a kill wait of 0 and one
    // of 2001. The child runs on after each of them.
    const std::pair<int, int> refused[] = {{3001, 750}, {-1, 750}, {100, 0}, {100, 2001}};
    for (const auto& [grace, killWait] : refused) {
        SCOPED_TRACE(testing::Message() << "grace " << grace << ", kill wait " << killWait);
        EXPECT_FALSE(NativeChildRetirement::terminate(*child, grace, killWait));
        EXPECT_TRUE(child->isRunning()) << "nothing may be signalled";
    }
    EXPECT_TRUE(NativeChildRetirement::terminate(*child, 3000, 1000));
    EXPECT_EQ(child->exitStatus(), 128 + SIGTERM);
    EXPECT_TRUE(NativeChildRetirement::terminate(*child, 0, 1)) << "an ended child answers true at once";
}

// While SIGCHLD is ignored the child cannot be observed, and its witness stays lost: its end can never be confirmed.
// The owner must not count it as stopped, and stays quarantined for good, which is why this runs in a child process
// of its own.
TEST(ProbeChildOwnerDeathTest, AChildWhoseEndCannotBeConfirmedQuarantinesItsOwner) {
    // The threadsafe style starts the test program afresh for the death test, so the changed
    // signal action and the lasting quarantine do not reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each broken expectation gets its own exit code, 10 to 15, because the parent process sees
    // the exit status and not a failed check inside the scenario.
    const auto scenario = []() -> int {
        test::TempDirectory temporary;
        const auto probeDirectory = [&] {
            return temporary.makeDirectory(std::string(NativeProbeChildOwner::directoryPrefix) + randomUUIDText());
        };
        const fs::path directory = probeDirectory();
        const auto owner = NativeProbeChildOwner::create(directory, temporary.root());
        const auto child =
            std::make_shared<SpawnedChildProcess>(SpawnedChildProcess::Description{"/bin/sleep", {"30"}});
        owner->launch(child);
        const pid_t pid = child->processIdentifier();

        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        if (::sigaction(SIGCHLD, &ignore, &previous) != 0) {
            return 10;
        }
        // The child has to be asked while SIGCHLD is still ignored: this is the moment its witness
        // is lost. The old action is restored right after, and the state must stay unknown all the
        // same.
        const bool running = child->isRunning();
        ::sigaction(SIGCHLD, &previous, nullptr);
        // The checks build on each other: unknown state, refused retirement, directory and child
        // untouched, quarantine kept, no new owner. Signal 0 delivers nothing and just asks
        // whether the pid exists.
        int code = 0;
        if (running || child->state() != ChildState::unknown) {
            std::fprintf(stderr, "an unobservable child was vouched for\n");
            code = 11;
        } else if (owner->retire(100, 100)) {
            std::fprintf(stderr, "the owner was retired\n");
            code = 12;
        } else if (!fs::is_directory(directory) || ::kill(pid, 0) != 0) {
            std::fprintf(stderr, "the directory went or the child was stopped\n");
            code = 13;
        } else if (NativeProbeChildOwner::retireQuarantined(1000)) {
            std::fprintf(stderr, "the quarantine was lifted\n");
            code = 14;
        } else {
            try {
                NativeProbeChildOwner::create(probeDirectory(), temporary.root());
                std::fprintf(stderr, "a new owner was accepted\n");
                code = 15;
            } catch (const NativeProbeChildOwner::OwnerError&) {
            }
        }
        // The owner refuses to stop this child, so it has to be cleared away by pid before the
        // process ends.
        test::reapBehindOwner(pid);
        return code;
    };
    // The scenario returns first, so its temporary directory is removed; _Exit then skips static
    // destructors and exit handlers, which would otherwise run with an owner still quarantined.
    EXPECT_EXIT(std::_Exit(scenario()), testing::ExitedWithCode(0), "");
}

// A child whose state follows a script: before any signal, after SIGTERM, after SIGKILL. Nothing real is signalled.
class ScriptedChild final : public ChildProcess {
public:
    explicit ScriptedChild(std::array<ChildState, 3> script)
        : script_(script) {}
    void launch() override {}
    // Kills are looked at first because both counters are above 0 after SIGKILL. With one SIGTERM
    // and one SIGKILL the answer is script_[2].
    ChildState state() override { return script_[kills > 0 ? 2 : terms > 0 ? 1 : 0]; }
    pid_t processIdentifier() override { return 4242; }
    void requestTermination() override { ++terms; }
    // True says that the signal was sent, not that the child ended: the script may still answer
    // running or unknown afterwards.
    bool kill() override {
        ++kills;
        return true;
    }

    int terms = 0;
    int kills = 0;

private:
    std::array<ChildState, 3> script_;
};

// Both signals need a child known to be running. An unknown state stops the sequence at once,
// since the pid may no longer belong to the child.
TEST(ChildRetirement, FollowsWhatIsKnownOfTheChild) {
    using enum ChildState;
    struct Row {
        const char* name;
        std::array<ChildState, 3> script;
        bool stopped;
        int terms;
        int kills;
    };
    const Row rows[] = {
        {"ended: nothing to signal", {ended, ended, ended}, true, 0, 0},
        {"unknown: nothing is signalled", {unknown, unknown, unknown}, false, 0, 0},
        {"ends on SIGTERM", {running, ended, ended}, true, 1, 0},
        {"unknown after SIGTERM: no kill", {running, unknown, unknown}, false, 1, 0},
        {"ends on SIGKILL", {running, running, ended}, true, 1, 1},
        {"unknown after SIGKILL", {running, running, unknown}, false, 1, 1},
        {"survives the kill wait", {running, running, running}, false, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedChild child(row.script);
        // A wait of 0 looks at the state without signalling, so it still sees script[0]; it has to
        // come before terminate. Running and unknown both answer false.
        EXPECT_EQ(NativeChildRetirement::waitForExit(child, 0), row.script[0] == ended);
        // For the row that ends on SIGKILL: running leads to SIGTERM, still running after a grace
        // of 0 leads to SIGKILL, then ended gives true with both counters at 1.
        EXPECT_EQ(NativeChildRetirement::terminate(child, 0, 20), row.stopped);
        EXPECT_EQ(child.terms, row.terms);
        EXPECT_EQ(child.kills, row.kills);
    }
}

TEST_F(ProbeChildOwnerTest, WaitForExitAnswersWhetherTheChildStillRuns) {
    const auto quick = shellChild("exit 5");
    quick->launch();
    EXPECT_TRUE(NativeChildRetirement::waitForExit(*quick, 2000));
    EXPECT_EQ(quick->exitStatus(), 5);
    const auto slow = shellChild("exec /bin/sleep 30");
    slow->launch();
    const auto started = std::chrono::steady_clock::now();
    // The wait gives up after its 50 ms and sends nothing, so the child has to be stopped
    // separately below; no owner would do it.
    EXPECT_FALSE(NativeChildRetirement::waitForExit(*slow, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    EXPECT_TRUE(NativeChildRetirement::terminate(*slow, 100, 750));
}

} // namespace
} // namespace quenvar

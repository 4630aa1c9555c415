#include "helper/CoreProcess.h"

#include "QuenvarCore/platform/PrivateFile.h"
#include "helper/CoreLaunch.h"
#include "helper/StartupTimeline.h"
#include "tests/support/ManualClock.h"
#include "tests/support/StandIns.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::StandInCore;
using test::TempDirectory;
using ::testing::HasSubstr;

// The operations queue as the tests see it: blocks are kept and run when the test says so.
class RecordingQueue {
public:
    // The closure keeps a pointer to this queue, so the queue must outlive every handler made with
    // it. It is called from watcher threads, hence the mutex.
    OperationsEnqueue enqueue() {
        return [this](std::function<void()> block) {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        };
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }
    // The blocks are swapped out under the lock and run without it. A block that enqueues another
    // would otherwise lock the same mutex twice; the new block waits for the next runAll.
    void runAll() {
        std::deque<std::function<void()>> blocks;
        {
            std::lock_guard lock(mutex_);
            blocks.swap(blocks_);
        }
        for (auto& block : blocks) {
            block();
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> blocks_;
};

// The helper blocks SIGTERM and ignores SIGPIPE; the launching thread does the same here, ignores SIGUSR2 besides
// and holds a descriptor without close-on-exec, so that the stand-in's record shows what the launch reset.
class HelperLikeThreadState {
public:
    // A child inherits the signal mask and the ignored signals across execve, so a launch that
    // resets nothing would show SIGTERM and SIGUSR1 as blocked and SIGPIPE and SIGUSR2 as ignored
    // in the start record. The mask belongs to this thread, whereas the ignored signals hold for
    // the whole process until the destructor restores them.
    HelperLikeThreadState() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &previousMask_);
        previousPipe_ = ::signal(SIGPIPE, SIG_IGN);
        previousUsr2_ = ::signal(SIGUSR2, SIG_IGN);
        strayFd_ = ::open("/dev/null", O_RDONLY); // inheritable on purpose
    }
    ~HelperLikeThreadState() {
        ::close(strayFd_);
        ::signal(SIGUSR2, previousUsr2_);
        ::signal(SIGPIPE, previousPipe_);
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    int strayFd() const { return strayFd_; }

private:
    sigset_t previousMask_;
    sighandler_t previousPipe_;
    sighandler_t previousUsr2_;
    int strayFd_ = -1;
};

// A file that cannot be opened gives an empty list, so callers can ask before the journal exists.
std::vector<std::string> journalLines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Waits until a journal line contains `text` (the readers run on their own threads).
bool journalEventuallyHas(const std::filesystem::path& file, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The file is read anew in each round, and at least once. The steady clock keeps the 10 s
    // limit independent of changes to the wall clock.
    do {
        for (const std::string& line : journalLines(file)) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

class CoreLaunchTest : public ::testing::Test {
public:
    CoreLaunchTest()
        : paths_(SystemPaths::underRoot(dir_.root())) {
        std::filesystem::create_directories(paths_.helperToolsDirectory);
        std::filesystem::create_directories(paths_.helperStateDirectory);
        std::filesystem::permissions(paths_.helperStateDirectory, std::filesystem::perms::owner_all);
        // canonical needs an existing path, so the directories are created first. The resolved
        // form is kept because the working directory that a child reports contains no symbolic
        // links.
        tools_ = std::filesystem::canonical(paths_.helperToolsDirectory);
    }

    std::filesystem::path install(StandInCore core) { return test::installStandIn(core, paths_.helperToolsDirectory); }
    const RuntimeFiles& files() {
        // Opened at first use and then kept. A test that recreates the directories must reset
        // files_, or its launches would go on with what was opened for the old ones.
        if (!files_) {
            files_.emplace(RuntimeFiles::open(paths_, ::geteuid()));
        }
        return *files_;
    }

    // Hooks that note what the service would store, and whether the core was launched at that moment.
    CoreLaunchHooks recordingHooks(std::shared_ptr<CoreProcess>& recorded, bool& launchedWhenRecorded) {
        // Holds references to the caller's two variables, which must outlive the hooks. The first
        // hook stays empty, so these launches get no termination handler.
        return {{}, [&](const std::shared_ptr<CoreProcess>& core, const std::shared_ptr<CodedServiceJournal>&) {
                    recorded = core;
                    launchedWhenRecorded = core->launched();
                }};
    }

    static void stop(CoreProcess& core) {
        ASSERT_TRUE(core.signal(SIGTERM));
        ASSERT_TRUE(core.waitForExit(10s));
        // The first value of CoreExit tells whether a signal ended the process, the second is the
        // exit code or the signal number: {false, 0} here, {true, SIGKILL} for a killed core.
        EXPECT_EQ(core.exitStatus(), (CoreExit{false, 0})) << "the stand-in exits with 0 on SIGTERM";
    }

    // Must stay declared before paths_, which the constructor builds from its root.
    TempDirectory dir_;
    SystemPaths paths_;
    std::optional<RuntimeFiles> files_;
    std::filesystem::path tools_;
    // Both variables that a launch may set are present with other values, so a start record shows
    // whether they were replaced in place or left alone.
    const CoreEnvironment helperEnvironment_ = {"PATH=/usr/bin:/bin", "XRAY_LOCATION_ASSET=/somewhere/else",
                                                "LANG=C.UTF-8", "QUENVAR_ROUTING_DIAGNOSTICS=0"};
};

TEST_F(CoreLaunchTest, XrayStartsAsSpecifiedAndIsRecordedAfterTheLaunch) {
    const auto xray = install(StandInCore::xray);
    const std::string configuration = R"({"inbounds":[],"outbounds":[{"protocol":"freedom"}]})";
    test::ManualClock clock(Clock::WallTime(), Clock::MonotonicTime(100s));
    // 1234.9 ms before the clock's 100 s. The timeline entry reads 1234ms, so the fraction is cut
    // off and not rounded up to 1235.
    const auto started = clock.monotonicNow() - 1234ms - 900us;
    std::vector<std::string> timeline = {"previous-core-stopped=3ms"};
    std::shared_ptr<CoreProcess> recorded;
    bool launchedWhenRecorded = false;

    LaunchedXray launched;
    {
        // Only the launch runs under this state; the destructor has restored it before the start
        // record is examined.
        HelperLikeThreadState helperState;
        launched = launchXray(paths_, files(), helperEnvironment_, configuration, timeline, started,
                              recordingHooks(recorded, launchedWhenRecorded), clock);
        // Were the number 2 or below, the descriptor could not be told from the child's standard
        // streams, and the check for three descriptors would prove nothing.
        ASSERT_GT(helperState.strayFd(), 2);
    }
    ASSERT_TRUE(launched.process);
    EXPECT_EQ(recorded, launched.process);
    EXPECT_TRUE(launchedWhenRecorded) << "`process` is stored only after a successful launch";
    EXPECT_EQ(timeline, (std::vector<std::string>{"previous-core-stopped=3ms", "core-launched=1234ms"}));
    EXPECT_EQ(renderStartupTimeline(timeline), "previous-core-stopped=3ms, core-launched=1234ms");

    const auto start = test::readStandInStart(xray);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->pid, launched.process->pid());
    const std::string runtimeFile = (paths_.helperStateDirectory / "runtime.json").string();
    EXPECT_EQ(start->arguments, (std::vector<std::string>{xray.string(), "run", "-c", runtimeFile}));
    // XRAY_LOCATION_ASSET is replaced at its place in the list, and the diagnostics variable stays
    // 0.
    EXPECT_EQ(
        start->environment,
        (std::vector<std::string>{"PATH=/usr/bin:/bin", "XRAY_LOCATION_ASSET=" + paths_.helperToolsDirectory.string(),
                                  "LANG=C.UTF-8", "QUENVAR_ROUTING_DIAGNOSTICS=0"}));
    EXPECT_EQ(start->workingDirectory, tools_.string());
    EXPECT_EQ(start->configuration, configuration);
    EXPECT_EQ(dir_.readMode(runtimeFile), 0600u);

    // Standard input is /dev/null, both output streams are the one journal pipe, nothing else is inherited.
    ASSERT_EQ(start->descriptors.size(), 3u) << ::testing::PrintToString(start->descriptors);
    EXPECT_EQ(start->descriptors.at(0), "/dev/null");
    EXPECT_THAT(start->descriptors.at(1), ::testing::StartsWith("pipe:"));
    EXPECT_EQ(start->descriptors.at(2), start->descriptors.at(1));
    // Every signal at its default and none blocked, the C library's internal ones included.
    EXPECT_THAT(start->blockedSignals, ::testing::IsEmpty());
    EXPECT_THAT(start->ignoredSignals, ::testing::IsEmpty());

    // The journal receives the core's lines.
    const auto journal = paths_.helperStateDirectory / "xray.log";
    EXPECT_TRUE(journalEventuallyHas(journal, "Reading config: &{Name:" + runtimeFile));
    EXPECT_TRUE(journalEventuallyHas(journal, "[Warning] core: Xray 0.0.0-standin started"));
    EXPECT_EQ(dir_.readMode(journal.string()), 0600u);
    stop(*launched.process);
}

TEST_F(CoreLaunchTest, MixedSingBoxJoinsXraysJournalAndIsRecordedBeforeTheLaunch) {
    install(StandInCore::xray);
    const auto singBox = install(StandInCore::singBox);
    std::vector<std::string> timeline;
    // Xray goes first because launchMixedSingBox is given the journal that this launch returns.
    const LaunchedXray xray = launchXray(paths_, files(), helperEnvironment_, "{}", timeline,
                                         std::chrono::steady_clock::now(), CoreLaunchHooks{});
    ASSERT_TRUE(xray.process);

    std::shared_ptr<CoreProcess> recorded;
    // Both flags start as true, so the expectations of false also fail when the hook has not run.
    bool launchedWhenRecorded = true;
    bool startedWhenRecorded = true;
    CoreLaunchHooks hooks = {
        {}, [&](const std::shared_ptr<CoreProcess>& core, const std::shared_ptr<CodedServiceJournal>&) {
            recorded = core;
            launchedWhenRecorded = core->launched();
            startedWhenRecorded = test::readStandInStart(singBox, 0ms).has_value();
        }};
    const std::string document = R"({"log":{"level":"warn"},"inbounds":[],"outbounds":[]})";
    std::shared_ptr<CoreProcess> bridge;
    {
        HelperLikeThreadState helperState;
        bridge = launchMixedSingBox(paths_, files(), helperEnvironment_, document, xray.journal, hooks);
    }
    EXPECT_EQ(recorded, bridge);
    EXPECT_FALSE(launchedWhenRecorded) << "`bridge` is stored before the launch";
    EXPECT_FALSE(startedWhenRecorded);

    const auto start = test::readStandInStart(singBox);
    ASSERT_TRUE(start);
    const std::string documentFile = (paths_.helperStateDirectory / "sing-box.json").string();
    EXPECT_EQ(start->arguments, (std::vector<std::string>{singBox.string(), "run", "-c", documentFile}));
    // The reverse of the Xray launch: the asset location is kept and the diagnostics variable
    // becomes 1.
    EXPECT_EQ(start->environment, (std::vector<std::string>{"PATH=/usr/bin:/bin", "XRAY_LOCATION_ASSET=/somewhere/else",
                                                            "LANG=C.UTF-8", "QUENVAR_ROUTING_DIAGNOSTICS=1"}));
    EXPECT_EQ(start->workingDirectory, std::filesystem::current_path().string()) << "the helper's own";
    EXPECT_EQ(start->configuration, document);
    EXPECT_EQ(dir_.readMode(documentFile), 0600u);
    ASSERT_EQ(start->descriptors.size(), 3u) << ::testing::PrintToString(start->descriptors);
    EXPECT_EQ(start->descriptors.at(0), "/dev/null");
    EXPECT_THAT(start->descriptors.at(1), ::testing::StartsWith("pipe:"));
    EXPECT_EQ(start->descriptors.at(2), start->descriptors.at(1));
    // Every signal at its default and none blocked, the C library's internal ones included.
    EXPECT_THAT(start->blockedSignals, ::testing::IsEmpty());
    EXPECT_THAT(start->ignoredSignals, ::testing::IsEmpty());

    const auto journal = paths_.helperStateDirectory / "xray.log";
    EXPECT_TRUE(journalEventuallyHas(journal, "routing-diagnostics=1"));
    EXPECT_TRUE(journalEventuallyHas(journal, "[Warning] core: Xray 0.0.0-standin started"))
        << "both cores write into the one journal";
    stop(*bridge);
    stop(*xray.process);
}

TEST_F(CoreLaunchTest, FailedLaunchesReportTheirStepAndRecordOnlyTheBridge) {
    struct Case {
        const char* name;
        std::function<void(CoreLaunchTest&)> prepare;
        bool singBox;
        int expectedErrno;
        std::string expectedOperation; // empty: a PrivateFileError of the journal
        bool recorded;
    };
    // execve refuses a file without an execute bit even to root, so EACCES does not depend on the
    // user who runs the test. The sing-box row is the only recorded one, since the bridge is
    // stored before its launch and Xray only after a successful one.
    const std::vector<Case> cases = {
        {"xray missing", [](CoreLaunchTest&) {}, false, ENOENT, "execve", false},
        {"xray not executable",
         [](CoreLaunchTest& t) {
             const auto xray = t.install(StandInCore::xray);
             std::filesystem::permissions(xray, std::filesystem::perms::owner_read);
         },
         false, EACCES, "execve", false},
        {"journal is a symbolic link",
         [](CoreLaunchTest& t) {
             t.install(StandInCore::xray);
             t.dir_.writeFile("elsewhere.log", "keep");
             std::filesystem::create_symlink(t.dir_.path("elsewhere.log"), t.paths_.helperStateDirectory / "xray.log");
         },
         false, ELOOP, "", false},
        {"sing-box missing", [](CoreLaunchTest&) {}, true, ENOENT, "execve", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDirectory rowDir;
        CoreLaunchTest& t = *this;
        // Each row starts from empty directories, so no core, link or journal is left over from
        // the row before. remove_all deletes a symbolic link and not its target.
        std::filesystem::remove_all(paths_.helperToolsDirectory);
        std::filesystem::remove_all(paths_.helperStateDirectory);
        std::filesystem::create_directories(paths_.helperToolsDirectory);
        std::filesystem::create_directories(paths_.helperStateDirectory);
        files_.reset();

        row.prepare(t);
        // The previous session's journal is emptied by every Xray launch attempt that opens one.
        if (!std::filesystem::exists(paths_.helperStateDirectory / "xray.log")) {
            dir_.writeFile((paths_.helperStateDirectory / "xray.log").string(), "old session\n");
        }

        std::shared_ptr<CoreProcess> recorded;
        bool launchedWhenRecorded = false;
        const CoreLaunchHooks hooks = recordingHooks(recorded, launchedWhenRecorded);
        std::vector<std::string> timeline;
        auto journal = std::make_shared<CodedServiceJournal>(rowDir.path("shared.log"));
        try {
            if (row.singBox) {
                launchMixedSingBox(paths_, files(), helperEnvironment_, "{}", journal, hooks);
            } else {
                launchXray(paths_, files(), helperEnvironment_, "{}", timeline, std::chrono::steady_clock::now(),
                           hooks);
            }
            ADD_FAILURE() << "the launch succeeded";
        } catch (const CoreLaunchError& error) {
            EXPECT_EQ(error.operation(), row.expectedOperation);
            EXPECT_EQ(error.errorNumber(), row.expectedErrno);
            EXPECT_THAT(error.what(), HasSubstr(row.singBox ? "The core sing-box could not be launched"
                                                            : "The core xray could not be launched"));
        } catch (const PrivateFileError& error) {
            EXPECT_EQ(row.expectedOperation, "");
            EXPECT_EQ(error.errorNumber(), row.expectedErrno);
        }
        EXPECT_EQ(recorded != nullptr, row.recorded);
        if (recorded) {
            EXPECT_FALSE(recorded->launched());
        }
        EXPECT_TRUE(timeline.empty()) << "no core-launched entry without a launch";
        // The old text is gone even though execve failed afterwards, so the journal is emptied
        // before the core is started.
        if (!row.singBox && !row.expectedOperation.empty()) {
            EXPECT_EQ(dir_.readFile((paths_.helperStateDirectory / "xray.log").string()), "");
        }
        if (row.expectedOperation.empty()) {
            EXPECT_EQ(dir_.readFile("elsewhere.log"), "keep") << "the link's target is never touched";
        }
    }
}

// An unrelated child of the process, to show that a core's watcher reaps only its own child.
pid_t spawnUnrelatedChild() {
    // The caller has to reap this child. Exit code 7 lets it recognise the status as the one it
    // waited for.
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", "exit 7", nullptr};
    char* envp[] = {nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), envp), 0);
    return pid;
}

struct FakeService {
    int stops = 0;
};

TEST_F(CoreLaunchTest, AnOwnExitHopsToTheQueueWhileItsOwnerAndCoreExist) {
    const auto xray = install(StandInCore::xray);
    test::writeStandInScenario(xray, {{"exitAfterOpening", 3}});
    RecordingQueue queue;
    auto service = std::make_shared<FakeService>();
    std::shared_ptr<CoreProcess> seenOnQueue;
    CoreLaunchHooks hooks;
    // The core arrives as a weak reference, so that the handler does not keep alive the object it
    // belongs to.
    hooks.makeTerminationHandler = [&](std::weak_ptr<CoreProcess> core) {
        return coreExitHop<FakeService>(service, std::move(core), queue.enqueue(),
                                        [&](FakeService& owner, const std::shared_ptr<CoreProcess>& exited) {
                                            ++owner.stops;
                                            seenOnQueue = exited;
                                        });
    };
    // A watcher that waited for any child could take this one's status, and the waitpid at the end
    // would fail with ECHILD.
    const pid_t unrelated = spawnUnrelatedChild();
    std::vector<std::string> timeline;
    const LaunchedXray launched =
        launchXray(paths_, files(), helperEnvironment_, "{}", timeline, std::chrono::steady_clock::now(), hooks);
    ASSERT_TRUE(launched.process->waitForExit(10s));
    EXPECT_EQ(launched.process->exitStatus(), (CoreExit{false, 3}));
    EXPECT_FALSE(launched.process->isRunning());
    // The pid of a reaped process may be given to another one, so a signal sent now could hit a
    // stranger.
    EXPECT_FALSE(launched.process->signal(SIGTERM)) << "no signal once the core is reaped";

    // waitForExit may return before the handler has queued its block, so the queue is polled.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue.size() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(service->stops, 0) << "nothing runs on the watcher thread but the hop";
    queue.runAll();
    EXPECT_EQ(service->stops, 1);
    EXPECT_EQ(seenOnQueue, launched.process);

    int status = 0;
    ASSERT_EQ(::waitpid(unrelated, &status, 0), unrelated) << "the watcher left another owner's child alone";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

TEST_F(CoreLaunchTest, AnExitAfterTheOwnerOrTheCoreIsGoneQueuesNothing) {
    const auto xray = install(StandInCore::xray);
    // The delay leaves time to drop the service while the core is still running.
    test::writeStandInScenario(xray, {{"exitAfterSeconds", 0.3}, {"exitCode", 0}});
    RecordingQueue queue;
    int ran = 0;
    auto service = std::make_shared<FakeService>();
    CoreLaunchHooks hooks;
    hooks.makeTerminationHandler = [&](std::weak_ptr<CoreProcess> core) {
        return coreExitHop<FakeService>(service, std::move(core), queue.enqueue(),
                                        [&](FakeService&, const std::shared_ptr<CoreProcess>&) { ++ran; });
    };
    std::vector<std::string> timeline;
    const LaunchedXray launched =
        launchXray(paths_, files(), helperEnvironment_, "{}", timeline, std::chrono::steady_clock::now(), hooks);
    // This is the last owning reference. The hop may hold only a weak one, or the exit would still
    // queue a block.
    service.reset(); // the service is retired before its core ends
    ASSERT_TRUE(launched.process->waitForExit(10s));
    // Nothing signals that a block will not come, so a late handler gets 50 ms to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queue.size(), 0u);

    // A core whose object goes while it runs is killed and reaped with it; its handler never runs.
    test::writeStandInScenario(xray, nlohmann::json::object());
    // This owner stays alive, so in this half only the vanished core can keep the queue empty.
    auto again = std::make_shared<FakeService>();
    hooks.makeTerminationHandler = [&](std::weak_ptr<CoreProcess> core) {
        return coreExitHop<FakeService>(again, std::move(core), queue.enqueue(),
                                        [&](FakeService&, const std::shared_ptr<CoreProcess>&) { ++ran; });
    };
    LaunchedXray second =
        launchXray(paths_, files(), helperEnvironment_, "{}", timeline, std::chrono::steady_clock::now(), hooks);
    // Waits for the start record, so that dropping the object meets a core that is really running.
    ASSERT_TRUE(test::readStandInStart(xray).has_value());
    const pid_t pid = second.process->pid();
    second.process.reset();
    siginfo_t info{};
    // With WNOHANG a running child or a zombie would give 0; -1 with ECHILD means that this
    // process has no such child any more.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "reaped by its owner";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(ran, 0);
}

TEST_F(CoreLaunchTest, AProcessWideIgnoredSigchldRefusesTheLaunch) {
    install(StandInCore::xray);
    // While SIGCHLD is ignored the kernel reaps children by itself and their exit status is lost,
    // so a watcher could not report it. The launch has to fail before a process exists, which the
    // absent start record confirms.
    const sighandler_t previous = ::signal(SIGCHLD, SIG_IGN);
    CoreProcess core(xrayCoreCommand(paths_, helperEnvironment_));
    try {
        core.launch(STDOUT_FILENO);
        ADD_FAILURE() << "launched with SIGCHLD ignored";
    } catch (const CoreLaunchError& error) {
        EXPECT_EQ(error.operation(), "sigaction");
        EXPECT_EQ(error.errorNumber(), ECHILD);
    }
    ::signal(SIGCHLD, previous);
    EXPECT_FALSE(core.launched());
    EXPECT_FALSE(test::readStandInStart(paths_.helperToolsDirectory / "xray", 0ms).has_value());
}

TEST_F(CoreLaunchTest, AWatcherThatCannotStartTakesItsCoreDownWithIt) {
    const auto xray = install(StandInCore::xray);
    // launchXray is bypassed here, so the test itself writes the configuration file for the core.
    dir_.writeFile((paths_.helperStateDirectory / "runtime.json").string(), "{}");
    bool handlerRan = false;
    // The thread fails once the core runs for certain (it has written its start record).
    CoreProcess core(xrayCoreCommand(paths_, helperEnvironment_), [&](std::function<void()>) -> std::thread {
        // This function takes the place of starting the watcher thread. Waiting for the record
        // first makes sure that there is a running core to clean up.
        EXPECT_TRUE(test::readStandInStart(xray).has_value());
        throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    });
    core.setTerminationHandler([&] { handlerRan = true; });
    try {
        core.launch(STDOUT_FILENO);
        ADD_FAILURE() << "launched without a watcher";
    } catch (const CoreLaunchError& error) {
        EXPECT_EQ(error.operation(), "thread");
        EXPECT_EQ(error.errorNumber(), EAGAIN);
    }
    const std::optional<test::StandInStart> start = test::readStandInStart(xray, 0ms);
    ASSERT_TRUE(start);
    EXPECT_FALSE(core.isRunning());
    EXPECT_EQ(core.exitStatus(), (CoreExit{true, SIGKILL}));
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(start->pid), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "killed and reaped, not left running or a zombie";
    EXPECT_FALSE(core.signal(SIGTERM));
    EXPECT_FALSE(handlerRan) << "a core that never ran for the session does not stop it";
}

TEST(CoreEnvironmentTest, SettingANameReplacesItWhereItStoodOrAppendsIt) {
    struct Case {
        const char* name;
        CoreEnvironment given;
        CoreEnvironment expected;
    };
    // The name is compared up to the equals sign, so VV=0 does not match V. With duplicates the
    // first place gets the new value and the others vanish: V=0, PATH=/bin, V=2 becomes V=1,
    // PATH=/bin.
    const std::vector<Case> cases = {
        {"absent", {"PATH=/bin"}, {"PATH=/bin", "V=1"}},
        {"present", {"V=0", "PATH=/bin"}, {"V=1", "PATH=/bin"}},
        {"duplicated", {"V=0", "PATH=/bin", "V=2"}, {"V=1", "PATH=/bin"}},
        {"a longer name with the same start", {"VV=0"}, {"VV=0", "V=1"}},
        {"empty value", {"V="}, {"V=1"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(environmentWith(row.given, "V", "1"), row.expected);
    }
}

} // namespace
} // namespace quenvar

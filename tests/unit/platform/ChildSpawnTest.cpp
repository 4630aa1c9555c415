/*
 * Starts real system programs through spawnChild and checks what they inherit, how failures are
 * reported and how the children end. Most tests fill a ChildSpawnRequest with run(), spawn it,
 * then read its output from a pipe or wait on its pidfd; reap() collects the exit status, once per
 * child. Signal dispositions, signal masks and open descriptors belong to the test process or
 * thread itself, so tests that change them put them back. Cases that change accounts need root and
 * are skipped without it.
 */
#include "QuenvarCore/platform/linux/ChildSpawn.h"

#include "tests/support/TempDirectory.h"
#include "tests/unit/process/ChildTestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::NoLeakTest;

// Both ends close with the object. A test that reads to the end must first reset its own write
// end, since the end of the data only comes when no writer is left.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps these two descriptors out of the started programs; a child holding a
        // stray write end would delay the end of the data. If the call fails, both ends stay
        // unset.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
};

// How the child ended, as waitid on its pidfd reports it (which reaps it).
struct Ended {
    int code = 0; // CLD_EXITED, CLD_KILLED, …
    // The exit status for CLD_EXITED, the signal number for CLD_KILLED.
    int status = 0;
    bool operator==(const Ended&) const = default;
};

Ended reap(const SpawnedChild& child) {
    siginfo_t info{};
    int result;
    do {
        // Waiting on the pidfd names this very child, even if its process number were used again.
        // A signal may interrupt the wait, hence the retry on EINTR.
        result = ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd.get()), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    EXPECT_EQ(result, 0) << std::strerror(errno);
    return {info.si_code, info.si_status};
}

// A pidfd becomes readable when its process ends. Polling does not reap, so reap() is still due
// afterwards. A timeout gives 0 and an error -1, and both count as not ended.
bool endsWithin(const SpawnedChild& child, std::chrono::milliseconds timeout) {
    pollfd entry{child.pidfd.get(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// Runs the child with its standard output on a pipe; what it wrote, after it ended with status 0.
std::string outputOf(ChildSpawnRequest request) {
    Pipe output;
    // Slot 1 is standard output. The request came by value, so the caller's row is left as it was.
    request.standardDescriptors[1] = output.write.get();
    const SpawnedChild child = spawnChild(request);
    // Without this the test would itself remain a writer, and the read below would never reach the
    // end.
    output.write.reset();
    // Read before reaping: a child that fills the pipe blocks until someone reads, so waiting for
    // its exit first could hang.
    const std::string text = test::readToEnd(output.read.get());
    EXPECT_EQ(reap(child), (Ended{CLD_EXITED, 0})) << text;
    return text;
}

// Builds a line as /proc/self/status prints it: name, colon, tab and 16 hex digits. A mask of 0
// for SigBlk gives "SigBlk:", a tab and sixteen zeros.
std::string maskLine(const char* name, std::uint64_t mask) {
    char text[64];
    std::snprintf(text, sizeof text, "%s:\t%016llx\n", name, static_cast<unsigned long long>(mask));
    return text;
}

// The step names the call that failed and errorNumber carries its errno; both must match, so a
// failure at an earlier step does not pass for the expected one.
void expectSpawnError(const ChildSpawnRequest& request, const std::string& step, int errorNumber) {
    try {
        spawnChild(request);
        ADD_FAILURE() << "the child started";
    } catch (const ChildSpawnError& error) {
        EXPECT_EQ(error.step(), step);
        EXPECT_EQ(error.errorNumber(), errorNumber);
    }
}

// The spawner's state a careless caller would hand on: signals ignored, caught and blocked, a descriptor without
// close-on-exec.
class MessySpawner {
public:
    // Ignored signals and the blocked mask survive an exec, so a child would inherit them unless
    // the spawn resets them. Caught signals fall back to their default on exec. Every previous
    // setting is saved for the destructor.
    MessySpawner() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &oldPipe_);
        ::sigaction(SIGUSR2, &ignore, &oldUsr2_);
        struct sigaction caught {};
        caught.sa_handler = [](int) {
        };
        ::sigaction(SIGHUP, &caught, &oldHup_);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask_);
        // Opened without O_CLOEXEC on purpose: if the spawn let it through, it would appear as one
        // more number in the child's descriptor listing.
        leaked_.reset(::open("/dev/null", O_RDONLY));
    }
    // The signal mask belongs to the calling thread, so the object must be destroyed on the thread
    // that made it. leaked_ closes itself.
    ~MessySpawner() {
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        ::sigaction(SIGHUP, &oldHup_, nullptr);
        ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
        ::sigaction(SIGPIPE, &oldPipe_, nullptr);
    }
    // A copy would restore the saved settings a second time.
    MessySpawner(const MessySpawner&) = delete;
    MessySpawner& operator=(const MessySpawner&) = delete;

private:
    struct sigaction oldPipe_ {};
    struct sigaction oldUsr2_ {};
    struct sigaction oldHup_ {};
    sigset_t oldMask_{};
    UniqueFd leaked_;
};

// `arguments` leaves out argv[0], which the spawn fills with the executable's path. An empty
// `environment` does not mean the caller's own is passed on: the child gets just what is listed.
ChildSpawnRequest run(std::filesystem::path executable, std::vector<std::string> arguments,
                      std::vector<std::string> environment = {}) {
    ChildSpawnRequest request;
    request.executable = std::move(executable);
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    return request;
}

// Takes and returns the request by value, as withOutput does, so that rows can wrap run() inside
// an initializer list.
ChildSpawnRequest inDirectory(ChildSpawnRequest request, std::filesystem::path directory) {
    request.workingDirectory = std::move(directory);
    return request;
}

ChildSpawnRequest withOutput(ChildSpawnRequest request, int output) {
    request.standardDescriptors[1] = output;
    return request;
}

class ChildSpawnTest : public NoLeakTest {};

TEST_F(ChildSpawnTest, TheChildGetsExactlyWhatTheRequestNames) {
    test::TempDirectory directory;
    // /bin/pwd prints the path with links resolved, so the expected text must be resolved too in
    // case the temporary directory lies behind a link.
    const std::filesystem::path home = std::filesystem::canonical(directory.root());
    struct Row {
        const char* name;
        ChildSpawnRequest request;
        std::string expected;
    };
    // The /dev/null row looks at descriptors 0 and 2 only, because outputOf puts a pipe on 1.
    const std::vector<Row> rows = {
        {"every signal at its default, none blocked, the C library's internal ones included",
         run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}),
         maskLine("SigBlk", 0) + maskLine("SigIgn", 0)},
        {"the three standard descriptors and no other (3 is ls's own listing)", run("/bin/ls", {"/proc/self/fd"}),
         "0\n1\n2\n3\n"},
        {"no descriptor given: /dev/null", run("/usr/bin/readlink", {"/proc/self/fd/0", "/proc/self/fd/2"}),
         "/dev/null\n/dev/null\n"},
        {"the environment as given, in its order", run("/usr/bin/env", {}, {"B=2", "A=1"}), "B=2\nA=1\n"},
        {"argv[0] is the executable's path", run("/bin/sh", {"-c", "echo \"$0\""}), "/bin/sh\n"},
        {"the working directory", inDirectory(run("/bin/pwd", {}), home), home.string() + "\n"},
    };
    // Stays alive through the whole loop, so every row is spawned from the messy state.
    const MessySpawner messy;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outputOf(row.request), row.expected);
    }
}

TEST_F(ChildSpawnTest, GivenStandardDescriptorsStayTheCallersAndMayBeShared) {
    Pipe input;
    Pipe output;
    // Three bytes fit into the pipe's buffer, so the write succeeds with no reader yet.
    ASSERT_EQ(::write(input.write.get(), "in\n", 3), 3);
    input.write.reset();
    ChildSpawnRequest request = run("/bin/sh", {"-c", "read line; echo \"$line\"; echo err >&2"});
    // One descriptor serves as both output and error. The shell writes one line after the other,
    // so the order in the pipe is fixed.
    request.standardDescriptors = {input.read.get(), output.write.get(), output.write.get()};
    const SpawnedChild child = spawnChild(request);
    // F_GETFD gives -1 for a closed descriptor, so a result of 0 or more shows that it is still
    // open here.
    EXPECT_GE(::fcntl(input.read.get(), F_GETFD), 0) << "the caller's descriptors are not closed";
    output.write.reset();
    EXPECT_EQ(test::readToEnd(output.read.get()), "in\nerr\n");
    EXPECT_EQ(reap(child), (Ended{CLD_EXITED, 0}));
}

TEST_F(ChildSpawnTest, AStepThatFailsIsReportedAndLeavesNoChild) {
    test::TempDirectory directory;
    // Without any execute bit the exec fails with EACCES, for root as well.
    directory.writeFile("plain", "not a program", 0644);
    const std::filesystem::path plain = std::filesystem::canonical(directory.path("plain"));
    struct Row {
        const char* name;
        ChildSpawnRequest request;
        std::string step;
        int errorNumber;
    };
    // The strings with a NUL need an explicit length to keep what follows it: "/bin/true" is 9
    // bytes, the NUL and "/x" make 12. Cut at the NUL, that row would start /bin/true and the
    // others would run with a shortened value, so each must give EINVAL instead.
    const std::vector<Row> rows = {
        {"missing executable", run("/nonexistent/program", {}), "execve", ENOENT},
        {"not executable", run(plain, {}), "execve", EACCES},
        {"relative executable", run("bin/true", {}), "execve", ENOENT},
        {"missing working directory", inDirectory(run("/bin/true", {}), "/nonexistent/directory"), "chdir", ENOENT},
        {"a closed standard descriptor", withOutput(run("/bin/true", {}), 987), "fcntl", EBADF},
        {"a NUL in the executable", run(std::string("/bin/true\0/x", 12), {}), "execve", EINVAL},
        {"a NUL in an argument", run("/bin/true", {std::string("a\0b", 3)}), "execve", EINVAL},
        {"a NUL in a variable", run("/bin/true", {}, {std::string("A=1\0B=2", 7)}), "execve", EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectSpawnError(row.request, row.step, row.errorNumber);
    }
}

// SIGCHLD's disposition is process-wide: each row sets it and restores it before the next.
TEST_F(ChildSpawnTest, ASigchldDispositionUnderWhichChildrenVanishRefusesTheSpawn) {
    struct Row {
        const char* name;
        void (*handler)(int);
        int flags;
    };
    // With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel discards a child's exit status at once.
    // A handler could reap the child before its owner does.
    const Row rows[] = {
        {"ignored", SIG_IGN, 0},
        {"no-child-wait flag", SIG_DFL, SA_NOCLDWAIT},
        {"a handler", [](int) {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct sigaction unsafe {};
        unsafe.sa_handler = row.handler;
        unsafe.sa_flags = row.flags;
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGCHLD, &unsafe, &previous), 0);
        EXPECT_FALSE(childExitsStayObservable());
        // The refusal is reported as the step "sigaction" with ECHILD, the error a wait for a
        // vanished child would give.
        expectSpawnError(run("/bin/true", {}), "sigaction", ECHILD);
        ASSERT_EQ(::sigaction(SIGCHLD, &previous, nullptr), 0);
    }
    // True again once the disposition is back, which shows that the rows caused the refusals.
    EXPECT_TRUE(childExitsStayObservable());
}

// The kernel sends the parent-death signal when the spawning thread ends, even while the process lives on.
TEST_F(ChildSpawnTest, TheParentDeathSignalFollowsTheSpawningThreadWhenAskedFor) {
    struct Row {
        const char* name;
        bool parentDeathSignal;
        int signal;
        bool asAnotherAccount;
    };
    const std::vector<Row> rows = {
        {"asked for", true, SIGTERM, false},
        {"asked for, after a change of account", true, SIGTERM, true},
        {"SIGKILL asked for", true, SIGKILL, false},
        {"not asked for", false, SIGTERM, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.asAnotherAccount && ::geteuid() != 0) {
            continue; // only root changes accounts
        }
        ChildSpawnRequest request = run("/bin/sleep", {"30"});
        request.parentDeathSignal = row.parentDeathSignal;
        request.parentDeathSignalNumber = row.signal;
        if (row.asAnotherAccount) {
            // Linux clears the parent-death signal when a process changes its user or group id, so
            // this row passes only if the signal is armed after the change.
            request.account = ChildSpawnRequest::Account{65534, 65534};
        }
        SpawnedChild child;
        // The thread ends right after the spawn while the test process lives on, so only the end
        // of the thread can set off the signal.
        std::thread([&] { child = spawnChild(request); }).join();
        ASSERT_TRUE(child.pidfd);
        if (row.parentDeathSignal) {
            // Five seconds is far below the 30 of the sleep, so an end within that time comes from
            // the signal.
            ASSERT_TRUE(endsWithin(child, 5s));
            EXPECT_EQ(reap(child), (Ended{CLD_KILLED, row.signal}));
        } else {
            EXPECT_FALSE(endsWithin(child, 200ms));
            ::kill(child.pid, SIGKILL);
            EXPECT_EQ(reap(child), (Ended{CLD_KILLED, SIGKILL}));
        }
    }
}

// A group of its own before exec: the spawner can signal it with everything it starts from the first moment on.
TEST_F(ChildSpawnTest, TheChildLeadsAProcessGroupOfItsOwnWhenAskedFor) {
    for (const bool ownGroup : {true, false}) {
        SCOPED_TRACE(ownGroup ? "asked for" : "not asked for");
        ChildSpawnRequest request = run("/bin/sleep", {"30"});
        request.ownProcessGroup = ownGroup;
        const SpawnedChild child = spawnChild(request);
        // Checked right after the spawn, with no waiting. A group leader's group id equals its
        // pid; otherwise the child stays in the group of the test.
        EXPECT_EQ(::getpgid(child.pid), ownGroup ? child.pid : ::getpgrp());
        ::kill(child.pid, SIGKILL);
        EXPECT_EQ(reap(child), (Ended{CLD_KILLED, SIGKILL}));
    }
}

TEST_F(ChildSpawnTest, AnotherAccountIsTheChildsWholeIdentity) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root changes accounts";
    }
    ChildSpawnRequest request = run("/bin/grep", {"-E", "^(Uid|Gid|Groups):", "/proc/self/status"});
    // User and group ids differ so that swapping them would show.
    request.account = ChildSpawnRequest::Account{65534, 65533};
    // The four numbers are the real, effective, saved and file-system ids. Groups lists just the
    // new group, so none of root's supplementary groups remain.
    EXPECT_EQ(outputOf(request),
              "Uid:\t65534\t65534\t65534\t65534\nGid:\t65533\t65533\t65533\t65533\nGroups:\t65533 \n");
}

// The spawner killed while its child is between the clone and the arming of the signal: the child then belongs to
// another parent and would never get the signal, so it must not run on. A subreaper process adopts what the
// spawners leave, and any child still running once their signals were delivered is such a survivor. The kills land
// at random moments of a spawning loop; over the rounds some fall into that window.
TEST_F(ChildSpawnTest, AChildWhoseSpawnerDiedBeforeTheSignalWasArmedDoesNotRunOn) {
    const pid_t reaper = ::fork();
    ASSERT_GE(reaper, 0);
    if (reaper == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Seeded with the process id, so each run places the kills at other moments.
        std::minstd_rand random(static_cast<unsigned>(::getpid()));
        for (int round = 0; round < 150; ++round) {
            const pid_t spawner = ::fork();
            if (spawner == 0) {
                ChildSpawnRequest request = run("/bin/sleep", {"30"});
                request.parentDeathSignal = true;
                // The spawner never leaves this loop; it ends by the kill alone. A failed spawn is
                // swallowed so that it keeps trying.
                for (;;) {
                    try {
                        spawnChild(request);
                    } catch (...) {
                    }
                }
            }
            // Waits 200 to 3199 microseconds: a random value of 7250 leaves 1250 and gives 1450.
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 3000));
            ::kill(spawner, SIGKILL);
            ::waitpid(spawner, nullptr, 0);
        }
        // The adopted children got SIGTERM from the kernel: reaped as they end. One still running after that is a
        // survivor.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // Three seconds are much shorter than the 30 of the sleep, so a child that missed its
        // signal cannot end by itself in time and go uncounted.
        while (std::chrono::steady_clock::now() < deadline) {
            // Ended children must be reaped before the check below, or they would still be listed
            // as children.
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (test::childProcesses().empty()) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        int survivors = 0;
        for (const std::string& pid : test::childProcesses()) {
            ::kill(std::stoi(pid), SIGKILL);
            ++survivors;
        }
        // Blocks until no child is left, so the reaper leaves no process behind.
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        ::_exit(survivors == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
    // The exit status means something only if the reaper exited normally, so that is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child ran on without its parent-death signal";
}

} // namespace
} // namespace quenvar

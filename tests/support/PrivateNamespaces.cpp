/*
 * Builds network and, on request, mount namespaces on short-lived threads and keeps them alive
 * through open descriptors, so the caller's own thread stays where it was. The PrivateNamespaces
 * constructor makes and pins them, run() enters them again on another fresh thread, and
 * EnteredNetwork moves the calling thread itself in and back out. runInChildNamespaces takes the
 * other route: a forked child makes namespaces, runs the body there and exits. runIp starts its
 * program from the calling thread, so where that thread is decides which links and routes it
 * touches.
 */
#include "tests/support/PrivateNamespaces.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

// Appends the text of errno, so a caller whose failure did not arrive through errno sets it first,
// as ipExecutable and runIp do.
[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error("private namespaces: " + step + ": " + std::strerror(errno));
}

// Runs `work` on a new thread and rethrows what it threw; namespaces a thread enters end with the thread.
void onFreshThread(const std::function<void()>& work) {
    // An exception that left the thread's function would end the process, so it is caught there
    // and carried over. The join orders the write before the read below, so no lock is needed.
    std::exception_ptr failure;
    std::thread([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A new network namespace starts with its loopback down. The socket is only a handle for the
// interface requests and belongs to the namespace it was made in, so this must run after unshare.
void bringLoopbackUp() {
    const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!socket || ::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
        fail("read the loopback's flags");
    }
    // Setting flags replaces the whole set, which is why the current ones are read first and
    // IFF_UP is added to them.
    request.ifr_flags |= IFF_UP;
    if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) {
        fail("bring the loopback up");
    }
}

// Moves the calling thread (or the single-threaded process) into fresh namespaces and sets them up.
void enterFresh(const NamespaceOptions& options) {
    // CLONE_NEWNS also gives the thread its own file-system attributes, so no separate CLONE_FS is
    // needed here, unlike in run(), which uses setns.
    if (::unshare(CLONE_NEWNET | (options.mounts ? CLONE_NEWNS : 0)) != 0) {
        fail("unshare");
    }
    bringLoopbackUp();
    if (!options.mounts) {
        return;
    }
    // Before anything is mounted: nothing below propagates back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("make / recursively private");
    }
    // The trees are covered before the bindings are made. A source or target below a covered tree
    // is therefore looked up in the new tmpfs, and mount does not create missing paths.
    for (const std::filesystem::path& tree : options.tmpfsTrees) {
        if (::mount("tmpfs", tree.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            fail("mount tmpfs on " + tree.string());
        }
    }
    for (const auto& [source, target] : options.bindMounts) {
        // Without MS_REC only the source's own mount appears at the target, not what is mounted
        // beneath it.
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            fail("bind " + source.string() + " over " + target.string());
        }
    }
}

// /proc/self would name the main thread's namespaces; thread-self names those of the calling
// thread. The open descriptor keeps the namespace in being after that thread has ended.
UniqueFd openOwnNamespace(const char* kind) {
    UniqueFd fd(::open((std::string("/proc/thread-self/ns/") + kind).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail(std::string("open namespace ") + kind);
    }
    return fd;
}

// The inode number identifies a namespace while it exists, so two descriptors of the same one give
// equal numbers. EnteredNetwork::ip relies on this.
ino_t inode(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        fail("fstat of a namespace");
    }
    return info.st_ino;
}

ino_t currentNetworkNamespace() {
    struct stat info {};
    if (::stat("/proc/thread-self/ns/net", &info) != 0) {
        fail("stat of the network namespace");
    }
    return info.st_ino;
}

const char* ipExecutable() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    // The last access call may have left another error, such as EACCES, so the reported one is set
    // here.
    errno = ENOENT;
    fail("iproute2 ip");
}

} // namespace

// The descriptors must be opened on the thread that made the namespaces, before it ends and takes
// them with it. Without mounts, mounts_ stays invalid, and run() uses that to decide what to
// enter.
PrivateNamespaces::PrivateNamespaces(NamespaceOptions options) {
    onFreshThread([&] {
        enterFresh(options);
        network_ = openOwnNamespace("net");
        if (options.mounts) {
            mounts_ = openOwnNamespace("mnt");
        }
    });
}

PrivateNamespaces::~PrivateNamespaces() = default;

void PrivateNamespaces::run(const std::function<void()>& work) const {
    onFreshThread([&] {
        if (mounts_) {
            // A thread shares its file-system attributes with the others until it unshares them; setns of a mount
            // namespace needs them to be its own.
            if (::unshare(CLONE_FS) != 0) {
                fail("unshare file-system attributes");
            }
            if (::setns(mounts_.get(), CLONE_NEWNS) != 0) {
                fail("setns mounts");
            }
        }
        if (::setns(network_.get(), CLONE_NEWNET) != 0) {
            fail("setns network");
        }
        work();
    });
}

// Uses the process id because /proc/self would lead another reader to its own descriptors. The
// path holds only while this object keeps the descriptor open.
std::filesystem::path PrivateNamespaces::networkNamespacePath() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(network_.get());
}

// The way back is opened before setns, as nothing else leads there afterwards. Since setns is the
// last step, a throwing constructor leaves the thread where it was.
EnteredNetwork::EnteredNetwork(const PrivateNamespaces& namespaces)
    : original_(openOwnNamespace("net"))
    , inside_(inode(namespaces.networkNamespace())) {
    if (::setns(namespaces.networkNamespace(), CLONE_NEWNET) != 0) {
        fail("setns network");
    }
}

// setns acts on the calling thread, so the object must be destroyed on the thread that made it,
// and nested ones in reverse order.
EnteredNetwork::~EnteredNetwork() {
    if (::setns(original_.get(), CLONE_NEWNET) != 0) {
        // Staying inside would make later tests of this process run in a namespace that is going: stop here.
        std::abort();
    }
}

void EnteredNetwork::ip(const std::vector<std::string>& arguments) const {
    if (currentNetworkNamespace() != inside_) {
        std::string command = "ip";
        for (const std::string& argument : arguments) {
            command += " " + argument;
        }
        throw std::runtime_error("refusing to run " + command + " outside the private namespace");
    }
    runIp(arguments);
}

void runInChildNamespaces(const NamespaceOptions& options, const std::function<void()>& body) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        try {
            // A forked child has just the thread that called fork, so it may change its namespaces
            // without touching any thread of the test process.
            enterFresh(options);
        } catch (const std::exception& error) {
            // Status 2 tells a failed setup apart from failed checks, which give 1.
            std::fprintf(stderr, "%s\n", error.what());
            ::_exit(2);
        }
        body();
        // _exit does not flush stdio, so failures gtest has printed would be lost without this.
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the namespace child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace child reported failures (above)";
}

void runIp(const std::vector<std::string>& arguments, int passedFd) {
    const char* executable = ipExecutable();
    // All words are stored before any pointer is taken: a later insertion could move the strings
    // and leave argv dangling.
    std::vector<std::string> words{executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // The duplicate at 3 does not carry the close-on-exec flag, so it survives into ip even when
    // passedFd itself is closed there.
    if (passedFd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, passedFd, 3);
    }
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, executable, &actions, nullptr, argv.data(), envp);
    ::posix_spawn_file_actions_destroy(&actions);
    std::string command = "ip";
    for (const std::string& argument : arguments) {
        command += " " + argument;
    }
    if (error != 0) {
        // posix_spawn returns its error instead of setting errno.
        errno = error;
        fail(command);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid " + command);
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // An exit status is no errno value, so EPROTO gives fail a fixed text: status 2 reads
        // "exited with 2: Protocol error", and -1 stands for an end by signal.
        errno = EPROTO;
        fail(command + " exited with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
}

} // namespace quenvar::test

#include "tests/support/NamespaceWorld.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quenvar::test {
namespace {

[[noreturn]] void fail(const std::string& step) {
    throw std::runtime_error("namespace world: " + step + ": " + std::strerror(errno));
}

// Runs `work` on a new thread and rethrows what it threw; namespaces a thread enters end with the thread.
void onFreshThread(const std::function<void()>& work) {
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

void enter(int namespaceFd, int type, const char* what) {
    if (::setns(namespaceFd, type) != 0) {
        fail(std::string("setns ") + what);
    }
}

const char* ipExecutable() {
    for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    errno = ENOENT;
    fail("iproute2 ip");
}

// Runs iproute2 `ip` with the arguments in the calling thread's namespaces; `passedFd`, when set, becomes the
// child's descriptor 3 (named as /proc/self/fd/3 in the arguments).
void ip(std::vector<std::string> arguments, int passedFd = -1) {
    const char* executable = ipExecutable();
    arguments.insert(arguments.begin(), executable);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (passedFd >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, passedFd, 3);
    }
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, executable, &actions, nullptr, argv.data(), envp);
    ::posix_spawn_file_actions_destroy(&actions);
    std::string command;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        command += " " + arguments[i];
    }
    if (error != 0) {
        errno = error;
        fail("ip" + command);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid ip" + command);
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EPROTO;
        fail("ip" + command + " exited with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
}

UniqueFd openOwnNamespace(const char* kind) {
    UniqueFd fd(::open((std::string("/proc/thread-self/ns/") + kind).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail(std::string("open namespace ") + kind);
    }
    return fd;
}

} // namespace

NamespaceWorld::NamespaceWorld(std::vector<std::filesystem::path> tmpfsTrees) {
    onFreshThread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            fail("unshare internet network");
        }
        internetNet_ = openOwnNamespace("net");
    });
    onFreshThread([&] {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            fail("unshare client mounts and network");
        }
        // Before anything is mounted: nothing below propagates back to the host.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("make / recursively private");
        }
        for (const std::filesystem::path& tree : tmpfsTrees) {
            if (::mount("tmpfs", tree.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
                fail("mount tmpfs on " + tree.string());
            }
        }
        clientNet_ = openOwnNamespace("net");
        clientMounts_ = openOwnNamespace("mnt");

        ip({"link", "add", std::string(clientLink), "type", "veth", "peer", "name", std::string(internetLink), "netns",
            "/proc/self/fd/3"},
           internetNet_.get());
        ip({"link", "set", "lo", "up"});
        ip({"addr", "add", std::string(clientIPv4) + "/24", "dev", std::string(clientLink)});
        ip({"-6", "addr", "add", std::string(clientIPv6) + "/32", "dev", std::string(clientLink), "nodad"});
        ip({"link", "set", std::string(clientLink), "up"});
        ip({"route", "add", "default", "via", std::string(internetIPv4), "dev", std::string(clientLink)});
        ip({"-6", "route", "add", "default", "via", std::string(internetIPv6), "dev", std::string(clientLink)});
    });
    onFreshThread([&] {
        enter(internetNet_.get(), CLONE_NEWNET, "internet network");
        ip({"link", "set", "lo", "up"});
        ip({"addr", "add", std::string(internetIPv4) + "/24", "dev", std::string(internetLink)});
        ip({"-6", "addr", "add", std::string(internetIPv6) + "/32", "dev", std::string(internetLink), "nodad"});
        ip({"link", "set", std::string(internetLink), "up"});
    });
}

NamespaceWorld::~NamespaceWorld() = default;

void NamespaceWorld::addInternetAddress(const std::string& cidr) const {
    runInInternet([&] {
        const bool v6 = cidr.find(':') != std::string::npos;
        if (v6) {
            ip({"-6", "addr", "add", cidr, "dev", std::string(internetLink), "nodad"});
        } else {
            ip({"addr", "add", cidr, "dev", std::string(internetLink)});
        }
    });
}

std::filesystem::path NamespaceWorld::internetNamespacePath() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(internetNet_.get());
}

void runIp(const std::vector<std::string>& arguments) {
    ip(arguments);
}

void NamespaceWorld::runInClient(const std::function<void()>& work) const {
    onFreshThread([&] {
        // A thread shares its file-system attributes with the others until it unshares them; setns of a mount
        // namespace needs them to be its own.
        if (::unshare(CLONE_FS) != 0) {
            fail("unshare file-system attributes");
        }
        enter(clientMounts_.get(), CLONE_NEWNS, "client mounts");
        enter(clientNet_.get(), CLONE_NEWNET, "client network");
        work();
    });
}

void NamespaceWorld::runInInternet(const std::function<void()>& work) const {
    onFreshThread([&] {
        enter(internetNet_.get(), CLONE_NEWNET, "internet network");
        work();
    });
}

} // namespace quenvar::test

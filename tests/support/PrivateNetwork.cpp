/*
 * Moves a test thread into a fresh network namespace for the life of a PrivateNetwork, and holds
 * tunnel devices open from a forked child for the life of a TunnelOwner. The child inherits the
 * namespace of the thread that forks, so an owner made while that thread is inside creates its
 * devices there. Two pipes link parent and child: one reports that the devices are attached, the
 * other keeps the child waiting.
 */
#include "tests/support/PrivateNetwork.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quenvar::test {
namespace {

ino_t currentNamespace() {
    struct stat info {};
    if (::stat("/proc/thread-self/ns/net", &info) != 0) {
        throw std::runtime_error(std::string("stat of the network namespace: ") + std::strerror(errno));
    }
    return info.st_ino;
}

std::string commandText(const std::vector<std::string>& arguments) {
    std::string text = "ip";
    for (const std::string& argument : arguments) {
        text += " " + argument;
    }
    return text;
}

} // namespace

PrivateNetwork::PrivateNetwork()
    : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (!original_) {
        throw std::runtime_error(std::string("open of the network namespace: ") + std::strerror(errno));
    }
    const ino_t host = currentNamespace();
    if (::unshare(CLONE_NEWNET) != 0) {
        throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    }
    // This number is what ip() compares against, so it must be set before the loopback is brought
    // up through ip() below.
    inside_ = currentNamespace();
    if (inside_ == host) {
        throw std::runtime_error("unshare left the thread in the host's network namespace");
    }
    ip({"link", "set", "lo", "up"});
}

// Must run on the thread that constructed the object, because setns moves only its caller.
PrivateNetwork::~PrivateNetwork() {
    if (::setns(original_.get(), CLONE_NEWNET) != 0) {
        // Staying inside would make later tests of this process run in a dead namespace: stop here.
        std::abort();
    }
}

void PrivateNetwork::ip(const std::vector<std::string>& arguments) {
    if (currentNamespace() != inside_) {
        throw std::runtime_error("refusing to run " + commandText(arguments) + " outside the private namespace");
    }
    std::vector<std::string> words{"ip"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    // The program comes from this fixed path, not from a PATH search; the first word is just the
    // name it sees. An error is returned, not put in errno.
    const int spawned = ::posix_spawn(&child, "/usr/sbin/ip", nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        throw std::runtime_error(commandText(arguments) + ": " + std::strerror(spawned));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(commandText(arguments) + " failed");
    }
}

// Returns only once every device is attached. Close-on-exec keeps the pipe ends out of programs
// the test starts meanwhile, which could otherwise hold a pipe open.
TunnelOwner::TunnelOwner(const std::vector<std::string>& devices, bool multiQueue) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("pipe");
    }
    // Everything the child needs is prepared before the fork: it only makes system calls.
    std::vector<ifreq> requests(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // The entries start zeroed and at most IFNAMSIZ - 1 bytes are copied, so a name stays
        // terminated and a longer one is cut.
        requests[i].ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (multiQueue ? IFF_MULTI_QUEUE : 0));
        std::strncpy(requests[i].ifr_name, devices[i].c_str(), IFNAMSIZ - 1);
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        // The descriptors are left open on purpose of the wait below: a device that was not made
        // persistent lasts only while a descriptor is attached to it.
        for (ifreq& request : requests) {
            const int fd = ::open("/dev/net/tun", O_RDWR);
            if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
                (void)!::write(ready[1], "E", 1);
                ::_exit(1);
            }
        }
        (void)!::write(ready[1], "R", 1);
        char byte;
        // Returns 0 when the parent's write end closes, even if the parent died. That works
        // because the child closed its own copy of that end first.
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_.reset(hold[1]);
    char answer = 0;
    ssize_t count;
    // With the parent's write end closed, a child that dies silently yields count 0 here instead
    // of a wait without end.
    while ((count = ::read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (count != 1 || answer != 'R') {
        // A constructor that throws gets no destructor call, so the child is reaped here.
        end();
        throw std::runtime_error("the tunnel owner could not attach its devices");
    }
}

TunnelOwner::~TunnelOwner() {
    end();
}

void TunnelOwner::end() {
    // Makes a second call harmless. It also keeps -1 from reaching kill, which would signal every
    // process the caller may signal.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    hold_.reset();
}

} // namespace quenvar::test

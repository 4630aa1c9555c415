/*
 * Forks a child, gives it mount and network namespaces of its own, and turns the result of the
 * test body into an exit status for the parent: 0 when it passed, 1 for gtest failures, 2 when the
 * set-up failed.
 */
#include "tests/e2e/leases/PrivateNamespaces.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {
namespace {

// A new network namespace starts with lo down. The present flags are read first so that only
// IFF_UP is added.
bool bringLoopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

} // namespace

void runInPrivateNamespaces(const std::filesystem::path& resolvConf, const std::function<void()>& body) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // The order matters: on a shared "/" the bind mount would spread to the host, so the tree
        // is made private before it.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !bringLoopbackUp() ||
            ::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
            std::fprintf(stderr, "could not make the private namespaces: %s\n", std::strerror(errno));
            ::_exit(2);
        }
        body();
        // _exit() skips stdio's own flushing, so buffered failure messages would be lost without
        // this.
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the namespace child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace child reported failures (above)";
}

} // namespace quenvar::test

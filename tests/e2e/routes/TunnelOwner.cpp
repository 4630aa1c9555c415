/*
 * Forks a child that attaches one descriptor per entry and then blocks on a pipe, so the devices
 * last as long as the child. The constructor waits for its one-byte answer: 'R' once every device
 * is attached, 'E' on a failure, end of file if the child died first. A constructed owner
 * therefore has its devices in place. A failed start and the destructor both finish through end().
 */
#include "tests/e2e/routes/TunnelOwner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenvar::test {

TunnelOwner::TunnelOwner(const std::vector<std::string>& devices, bool multiQueue, Kind kind) {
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
        requests[i].ifr_flags = static_cast<short>((kind == Kind::tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI |
                                                   (multiQueue ? IFF_MULTI_QUEUE : 0));
        // The requests start zeroed, so copying at most IFNAMSIZ - 1 bytes leaves the name
        // terminated.
        std::strncpy(requests[i].ifr_name, devices[i].c_str(), IFNAMSIZ - 1);
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        for (ifreq& request : requests) {
            const int fd = ::open("/dev/net/tun", O_RDWR);
            if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
                (void)!::write(ready[1], "E", 1);
                ::_exit(1);
            }
        }
        (void)!::write(ready[1], "R", 1);
        char byte;
        // Nothing is ever written to this pipe; the read returns when its last write end closes.
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_.reset(hold[1]);
    char answer = 0;
    ssize_t count;
    while ((count = ::read(ready[0], &answer, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (count != 1 || answer != 'R') {
        end();
        throw std::runtime_error("the tunnel owner could not attach its devices");
    }
}

TunnelOwner::~TunnelOwner() {
    end();
}

void TunnelOwner::end() {
    // Makes a second call harmless, and keeps kill() from getting -1, which would signal every
    // process it may reach.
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

/*
 * Turns SIGTERM into a stop request. The constructor blocks the signal and starts a thread that
 * polls a signalfd and a quit eventfd; the destructor writes to the eventfd and joins the thread.
 */
#include "runtime/TerminationWatch.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace quenvar {

TerminationWatch::TerminationWatch() {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    // Must come before the signalfd is used: an unblocked SIGTERM would take its default action
    // and end the process.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &termination, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    signals_.reset(::signalfd(-1, &termination, SFD_CLOEXEC));
    quit_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !quit_) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    watcher_ = std::thread([this] {
        for (;;) {
            pollfd entries[2] = {{signals_.get(), POLLIN, 0}, {quit_.get(), POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Quit is looked at first, so destruction wins over a signal that arrives together
            // with it.
            if (entries[1].revents != 0) {
                return;
            }
            signalfd_siginfo info{};
            if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // The loop goes on afterwards; a further SIGTERM is read too, and a repeated
                // request_stop changes nothing.
                source_.request_stop();
            }
        }
    });
}

TerminationWatch::~TerminationWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(quit_.get(), &one, sizeof one);
    watcher_.join();
}

} // namespace quenvar

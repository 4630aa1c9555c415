/*
 * Turns SIGTERM into an orderly end of the process. One watcher thread polls a signalfd and an
 * eventfd: the signal leads to the callback and then _exit, while the destructor writes the
 * eventfd to end the thread and joins it.
 */
#include "helper/TerminationSignal.h"

#include "QuenvarCore/base/Error.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quenvar {
namespace {

[[noreturn]] void refuse(std::string description) {
    throw SystemError(errorDomain::quenvar, errno, std::move(description));
}

} // namespace

TerminationSignal::TerminationSignal(std::function<void()> onTermination)
    : onTermination_(std::move(onTermination)) {
    sigset_t blocked;
    sigemptyset(&blocked);
    // A null new set only reads the calling thread's mask. The call reports errors by return
    // value, so errno is set by hand for `refuse`, which builds its error from it.
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGTERM) != 1) {
        errno = EINVAL;
        refuse("SIGTERM is not blocked.");
    }
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    signals_ = UniqueFd(::signalfd(-1, &termination, SFD_CLOEXEC));
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!signals_ || !wake_) {
        refuse("The SIGTERM watcher could not be set up.");
    }
    // Started last, because the thread polls both descriptors from its first step.
    watcher_ = std::thread([this] { watch(); });
}

TerminationSignal::~TerminationSignal() {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
}

void TerminationSignal::watch() {
    pollfd watched[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Tested before the signal, so a destructor already under way wins when both are ready.
        if (watched[1].revents != 0) {
            return;
        }
        signalfd_siginfo info{};
        const ssize_t count = ::read(signals_.get(), &info, sizeof info);
        if (count == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM) {
            // Whatever the callback throws is dropped, so _exit is still reached.
            try {
                onTermination_();
            } catch (...) {
            }
            ::_exit(0);
        }
    }
}

} // namespace quenvar

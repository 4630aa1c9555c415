#pragma once

#include <csignal>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quenvar {

// Debian 12's glibc 2.36 declares pidfd_open and pidfd_send_signal in <sys/pidfd.h> without C linkage, so C++ code
// cannot link against them; the system calls are made directly.
inline int openPidfd(pid_t pid) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

inline int sendPidfdSignal(int pidfd, int signal) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

} // namespace quenvar

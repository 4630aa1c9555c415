// The child side of spawnChild. It shares the spawner's memory, thread-local storage included, until exec: only
// raw system calls here, because the C library's wrappers for credentials (and its signal functions) act on what
// it believes are this process's threads, which are the spawner's. The file is built without sanitizers.
#include "QuenvarCore/platform/linux/ChildSpawnPlan.h"

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quenvar::detail {
namespace {

// The kernel's sigaction and signal set: zero everywhere is SIG_DFL with no flags and an empty mask on every
// architecture, whatever the field order.
struct KernelSigaction {
    unsigned long words[4] = {};
};
constexpr unsigned long kernelSignalSetBytes = 8;
constexpr int highestSignal = 64;

[[noreturn]] void fail(ChildSpawnPlan& plan, const char* step, int error) noexcept {
    plan.failedStep = step;
    plan.error = error;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

} // namespace

int runSpawnedChild(void* argument) noexcept {
    ChildSpawnPlan& plan = *static_cast<ChildSpawnPlan*>(argument);

    // Every signal blocked since before the clone; nothing can run a handler of the spawner here. Every action back
    // to its default, including the ignored ones, which exec would keep, and the C library's internal 32 and 33.
    const KernelSigaction defaultAction;
    for (int signal = 1; signal <= highestSignal; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, signal, &defaultAction, nullptr, kernelSignalSetBytes);
        }
    }

    for (int target = 0; target < 3; ++target) {
        if (::syscall(SYS_dup3, plan.descriptors[target], target, 0) < 0) {
            fail(plan, "dup3", errno);
        }
    }
    // Before exec, so that the group exists the moment the spawner goes on and can be signalled as one.
    if (plan.ownProcessGroup && ::syscall(SYS_setpgid, 0, 0) != 0) {
        fail(plan, "setpgid", errno);
    }
    if (plan.workingDirectory != nullptr && ::syscall(SYS_chdir, plan.workingDirectory) != 0) {
        fail(plan, "chdir", errno);
    }
    if (plan.switchAccount) {
        const gid_t groups[1] = {plan.gid};
        if (::syscall(SYS_setgroups, 1, groups) != 0) {
            fail(plan, "setgroups", errno);
        }
        if (::syscall(SYS_setgid, plan.gid) != 0) {
            fail(plan, "setgid", errno);
        }
        if (::syscall(SYS_setuid, plan.uid) != 0) {
            fail(plan, "setuid", errno);
        }
    }
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        fail(plan, "close_range", errno);
    }
    // After the credentials: a change of them clears the parent-death signal.
    if (plan.parentDeathSignal) {
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, static_cast<unsigned long>(plan.parentDeathSignalNumber), 0UL, 0UL,
                      0UL) != 0) {
            fail(plan, "prctl", errno);
        }
        // A spawner that died before the signal was armed left this child to another parent: it must not run on.
        if (static_cast<pid_t>(::syscall(SYS_getppid)) != plan.parent) {
            fail(plan, "getppid", ESRCH);
        }
    }
    const unsigned long emptyMask = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, kernelSignalSetBytes) != 0) {
        fail(plan, "rt_sigprocmask", errno);
    }
    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    fail(plan, "execve", errno);
}

} // namespace quenvar::detail

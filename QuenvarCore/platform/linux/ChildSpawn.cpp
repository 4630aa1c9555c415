#include "QuenvarCore/platform/linux/ChildSpawn.h"

#include "QuenvarCore/platform/linux/ChildSpawnPlan.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The C library's own name for clone(). Sanitizer runtimes intercept "clone" and treat it as a fork, running their
// child-side bookkeeping in the new process, which here still shares this process's memory; that would corrupt
// their state for the spawner. This name reaches the C library directly.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace quenvar {
namespace {

// The child side uses a few hundred bytes; the rest is room for the dynamic linker's first binding of a call.
constexpr std::size_t childStackBytes = 64 * 1024;

// Private NUL-terminated copies; the strings own the storage.
class TextVector {
public:
    explicit TextVector(std::vector<std::string> texts)
        : texts_(std::move(texts)) {
        pointers_.reserve(texts_.size() + 1);
        for (std::string& text : texts_) {
            pointers_.push_back(text.data());
        }
        pointers_.push_back(nullptr);
    }
    char* const* get() const noexcept { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

class ChildStack {
public:
    ChildStack() {
        base_ =
            ::mmap(nullptr, childStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base_ == MAP_FAILED) {
            throw ChildSpawnError("mmap", errno);
        }
    }
    ~ChildStack() { ::munmap(base_, childStackBytes); }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;

    void* top() const noexcept { return static_cast<char*>(base_) + childStackBytes; }

private:
    void* base_;
};

// Every signal blocked on this thread, the C library's internal ones included (its own masks leave those out),
// for the life of the object: from the clone until the child has reset its actions, no handler may run there.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() noexcept {
        const unsigned long all = ~0UL;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous_, sizeof previous_);
    }
    ~AllSignalsBlocked() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof previous_); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    unsigned long previous_ = 0;
};

// A descriptor for one of the child's standard streams, at 3 or above.
UniqueFd childDescriptor(int given, int target) {
    UniqueFd null;
    if (given < 0) {
        null.reset(::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) {
            throw ChildSpawnError("open /dev/null", errno);
        }
        given = null.get();
    }
    UniqueFd raised(::fcntl(given, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!raised) {
        throw ChildSpawnError("fcntl", errno);
    }
    return raised;
}

void reapFailedChild(int pidfd) noexcept {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

} // namespace

ChildSpawnError::ChildSpawnError(std::string step, int errorNumber)
    : Error("The child could not be started (" + step + "): " + std::strerror(errorNumber))
    , step_(std::move(step))
    , errorNumber_(errorNumber) {}

bool childExitsStayObservable() noexcept {
    struct sigaction action {};
    if (::sigaction(SIGCHLD, nullptr, &action) != 0) {
        return false;
    }
    if ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_DFL) {
        return false;
    }
    return (action.sa_flags & SA_NOCLDWAIT) == 0;
}

SpawnedChild spawnChild(const ChildSpawnRequest& request) {
    if (!childExitsStayObservable()) {
        throw ChildSpawnError("sigaction", ECHILD);
    }
    if (!request.executable.is_absolute()) {
        throw ChildSpawnError("execve", ENOENT);
    }
    // A NUL would end a text early in the child: another program, argument or variable than the one asked for.
    const auto hasNul = [](const std::string& text) {
        return text.find('\0') != std::string::npos;
    };
    if (hasNul(request.executable.string()) ||
        std::any_of(request.arguments.begin(), request.arguments.end(), hasNul) ||
        std::any_of(request.environment.begin(), request.environment.end(), hasNul) ||
        (request.workingDirectory && hasNul(request.workingDirectory->string()))) {
        throw ChildSpawnError("execve", EINVAL);
    }
    const std::string path = request.executable.string();
    std::vector<std::string> arguments;
    arguments.reserve(request.arguments.size() + 1);
    arguments.push_back(path);
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    const TextVector argv(std::move(arguments));
    const TextVector envp(request.environment);
    const std::string workingDirectory = request.workingDirectory ? request.workingDirectory->string() : "";

    // Raised copies even of descriptors above 2: a given descriptor may be another one's target.
    const UniqueFd input = childDescriptor(request.standardDescriptors[0], STDIN_FILENO);
    const UniqueFd output = childDescriptor(request.standardDescriptors[1], STDOUT_FILENO);
    const UniqueFd errors = childDescriptor(request.standardDescriptors[2], STDERR_FILENO);

    detail::ChildSpawnPlan plan;
    plan.path = path.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.descriptors[0] = input.get();
    plan.descriptors[1] = output.get();
    plan.descriptors[2] = errors.get();
    plan.workingDirectory = request.workingDirectory ? workingDirectory.c_str() : nullptr;
    if (request.account) {
        plan.switchAccount = true;
        plan.uid = request.account->uid;
        plan.gid = request.account->gid;
    }
    plan.parentDeathSignal = request.parentDeathSignal;
    plan.parentDeathSignalNumber = request.parentDeathSignalNumber;
    plan.ownProcessGroup = request.ownProcessGroup;
    plan.parent = ::getpid();

    const ChildStack stack;
    int pidfd = -1;
    pid_t pid;
    int cloneError = 0;
    {
        const AllSignalsBlocked blocked;
        // Shared memory and a suspended spawner until exec, as posix_spawn does it: no copy of this process's
        // pages, and the plan's result is there to read the moment clone returns.
        pid = ::__clone(detail::runSpawnedChild, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan,
                        &pidfd);
        cloneError = errno;
    }
    if (pid < 0) {
        throw ChildSpawnError("clone", cloneError);
    }
    UniqueFd owned(pidfd);
    if (plan.failedStep != nullptr) {
        reapFailedChild(owned.get());
        throw ChildSpawnError(plan.failedStep, plan.error);
    }
    return SpawnedChild{pid, std::move(owned)};
}

} // namespace quenvar

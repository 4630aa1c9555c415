#include "QuenvarCore/process/NativeDesktopOwnedProcess.h"

#include "QuenvarCore/platform/Pidfd.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quenvar {
namespace {

using Observation = NativeDesktopOwnedProcess::Observation;
using Handle = NativeDesktopOwnedProcess::Handle;
using Clock = std::chrono::steady_clock;

constexpr auto pollStep = std::chrono::milliseconds(5);

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable);
}

bool fitsChildText(const std::string& text) noexcept {
    return text.find('\0') == std::string::npos && text.size() <= NativeDesktopOwnedProcess::maximumArgumentBytes;
}

// waitid on this one child through its pidfd; never P_ALL, which could take another owner's child.
bool waitOnChild(const Handle& handle, int options, siginfo_t& info) noexcept {
    info = siginfo_t{};
    int result;
    do {
        result = ::waitid(P_PIDFD, static_cast<id_t>(handle.pidfd), &info, options);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

Observation platformObserve(const Handle& handle) {
    siginfo_t info;
    if (!childExitsStayObservable() || !waitOnChild(handle, WEXITED | WNOHANG | WNOWAIT, info)) {
        return Observation::lost;
    }
    if (info.si_pid == 0) {
        return Observation::running;
    }
    return info.si_pid == handle.pid ? Observation::exited : Observation::lost;
}

bool platformSignal(const Handle& handle, int signal) {
    return childExitsStayObservable() && sendPidfdSignal(handle.pidfd, signal) == 0;
}

bool platformReap(const Handle& handle) {
    siginfo_t info;
    return childExitsStayObservable() && waitOnChild(handle, WEXITED | WNOHANG, info) && info.si_pid == handle.pid;
}

std::optional<int> platformExitedStatus(const Handle& handle) {
    siginfo_t info;
    if (!childExitsStayObservable() || !waitOnChild(handle, WEXITED | WNOHANG | WNOWAIT, info) ||
        info.si_pid != handle.pid) {
        return std::nullopt;
    }
    switch (info.si_code) {
    case CLD_EXITED:
        return info.si_status;
    case CLD_KILLED:
    case CLD_DUMPED:
        return 128 + info.si_status;
    default:
        return std::nullopt;
    }
}

// Private NUL-terminated copies for the spawn call; the strings own the storage.
struct ArgumentVector {
    std::vector<std::string> texts;
    std::vector<char*> pointers;

    void seal() {
        pointers.reserve(texts.size() + 1);
        for (std::string& text : texts) {
            pointers.push_back(text.data());
        }
        pointers.push_back(nullptr);
    }
};

class SpawnFileActions {
public:
    SpawnFileActions() {
        if (::posix_spawn_file_actions_init(&actions_) != 0) {
            refuse();
        }
    }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    posix_spawn_file_actions_t* get() noexcept { return &actions_; }
    void check(int result) const {
        if (result != 0) {
            refuse();
        }
    }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (::posix_spawnattr_init(&attributes_) != 0) {
            refuse();
        }
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// glibc's posix_spawn sets its two internal signals (32 and 33) to SIG_IGN in the child before exec, which keeps
// them ignored in the new program; listed as signals to reset they stay at their defaults. sigaddset refuses these
// two, so their bits are set directly (the bit layout of sigset_t is glibc's fixed ABI).
bool addLibraryInternalSignals(sigset_t& set) noexcept {
    constexpr std::size_t bitsPerWord = 8 * sizeof(set.__val[0]);
    for (const int signal : {32, 33}) {
        if (signal >= SIGRTMIN) {
            continue; // not reserved by this C library
        }
        const auto index = static_cast<std::size_t>(signal - 1);
        set.__val[index / bitsPerWord] |= 1UL << (index % bitsPerWord);
    }
    return true;
}

} // namespace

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

NativeDesktopOwnedProcess::Kernel NativeDesktopOwnedProcess::Kernel::platform() {
    return Kernel{platformObserve, platformSignal, platformReap, platformExitedStatus};
}

NativeDesktopOwnedProcess::NativeDesktopOwnedProcess(Kernel kernel)
    : kernel_(std::move(kernel)) {}

NativeDesktopOwnedProcess::~NativeDesktopOwnedProcess() {
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
}

void NativeDesktopOwnedProcess::spawn(const std::string& executable, const std::vector<std::string>& arguments,
                                      int standardInput, int standardOutput, std::optional<int> standardError,
                                      const std::map<std::string, std::string>& environment) {
    std::lock_guard guard(lock_);
    if (pid_ != 0 || failedSpawn_ || reaped_) {
        refuse();
    }
    if (!childExitsStayObservable()) {
        refuse();
    }
    if (executable.empty() || executable.front() != '/' || executable.find('\0') != std::string::npos) {
        refuse();
    }
    if (arguments.size() > maximumArguments || !std::all_of(arguments.begin(), arguments.end(), fitsChildText)) {
        refuse();
    }
    for (const auto& [name, value] : environment) {
        if (name != allowedEnvironmentName || value.empty() || value.front() != '/' || !fitsChildText(value)) {
            refuse();
        }
    }

    SpawnFileActions actions;
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), standardInput, 0));
    actions.check(::posix_spawn_file_actions_adddup2(actions.get(), standardOutput, 1));
    if (standardError) {
        actions.check(::posix_spawn_file_actions_adddup2(actions.get(), *standardError, 2));
    } else {
        actions.check(::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0));
    }
    if (standardInput >= 3) {
        actions.check(::posix_spawn_file_actions_addclose(actions.get(), standardInput));
    }
    if (standardOutput >= 3 && standardOutput != standardInput) {
        actions.check(::posix_spawn_file_actions_addclose(actions.get(), standardOutput));
    }
    if (standardError && *standardError >= 3 && *standardError != standardInput && *standardError != standardOutput) {
        actions.check(::posix_spawn_file_actions_addclose(actions.get(), *standardError));
    }
    // Linux has no close-on-exec default for posix_spawn: every descriptor above the three is closed instead.
    actions.check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3));

    SpawnAttributes attributes;
    sigset_t defaults;
    sigset_t emptyMask;
    if (::sigemptyset(&defaults) != 0 || ::sigaddset(&defaults, SIGTERM) != 0 || ::sigaddset(&defaults, SIGPIPE) != 0 ||
        ::sigaddset(&defaults, SIGCHLD) != 0 || !addLibraryInternalSignals(defaults) ||
        ::sigemptyset(&emptyMask) != 0 || ::posix_spawnattr_setsigdefault(attributes.get(), &defaults) != 0 ||
        ::posix_spawnattr_setsigmask(attributes.get(), &emptyMask) != 0 ||
        ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
        refuse();
    }

    ArgumentVector argumentVector;
    ArgumentVector environmentVector;
    try {
        argumentVector.texts.reserve(arguments.size() + 1);
        argumentVector.texts.push_back(executable);
        argumentVector.texts.insert(argumentVector.texts.end(), arguments.begin(), arguments.end());
        argumentVector.seal();
        environmentVector.texts.emplace_back(fixedPath);
        for (const auto& [name, value] : environment) { // std::map: ordered by name
            environmentVector.texts.push_back(name + "=" + value);
        }
        environmentVector.seal();
    } catch (const std::bad_alloc&) {
        refuse();
    }

    pid_t child = 0;
    const int result = ::posix_spawn(&child, executable.c_str(), actions.get(), attributes.get(),
                                     argumentVector.pointers.data(), environmentVector.pointers.data());
    if (result != 0 || child <= 0) {
        failedSpawn_ = true;
        refuse();
    }
    // Until it is reaped the child's id cannot be reused (nothing else waits on it and SIGCHLD was checked), so the
    // pidfd taken now names this very child.
    const int pidfd = openPidfd(child);
    if (pidfd < 0) {
        // Without a pidfd the child cannot be watched: end it while its id is still reserved, so nothing is left.
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        failedSpawn_ = true;
        refuse();
    }
    pid_ = child;
    pidfd_ = pidfd;
}

Observation NativeDesktopOwnedProcess::observe() {
    if (witnessLost_) {
        return Observation::lost;
    }
    if (reaped_ || failedSpawn_) {
        return Observation::reaped;
    }
    if (pid_ <= 0) {
        return Observation::lost;
    }
    const Observation observation = kernel_.observe(handle());
    if (observation == Observation::reaped || observation == Observation::lost) {
        witnessLost_ = true;
        return Observation::lost;
    }
    return observation;
}

bool NativeDesktopOwnedProcess::sendSignal(int signal) {
    if (witnessLost_) {
        return false;
    }
    if (reaped_ || failedSpawn_) {
        return true;
    }
    if (pid_ <= 0) {
        return false;
    }
    switch (kernel_.observe(handle())) {
    case Observation::running:
        return kernel_.signal(handle(), signal);
    case Observation::exited:
        return true; // a zombie needs no signal
    case Observation::reaped:
    case Observation::lost:
        break;
    }
    witnessLost_ = true;
    return false;
}

bool NativeDesktopOwnedProcess::waitForExit(int milliseconds, bool& vanished) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        switch (kernel_.observe(handle())) {
        case Observation::exited:
            return true;
        case Observation::reaped:
        case Observation::lost:
            witnessLost_ = true;
            vanished = true;
            return false;
        case Observation::running:
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, pollStep));
    }
}

bool NativeDesktopOwnedProcess::reapExited() {
    if (kernel_.observe(handle()) == Observation::exited) {
        const std::optional<int> status = kernel_.exitedStatus ? kernel_.exitedStatus(handle()) : std::nullopt;
        if (kernel_.reap(handle())) {
            joinedStatus_ = status;
            reaped_ = true;
            ::close(pidfd_);
            pidfd_ = -1;
            return true;
        }
    }
    witnessLost_ = true;
    return false;
}

bool NativeDesktopOwnedProcess::terminate(int graceMilliseconds, int killMilliseconds) {
    if (graceMilliseconds < 0 || graceMilliseconds > maximumGraceMilliseconds || killMilliseconds < 1 ||
        killMilliseconds > maximumKillMilliseconds) {
        return false;
    }
    std::lock_guard guard(lock_);
    if (reaped_ || failedSpawn_) {
        return true;
    }
    if (!sendSignal(SIGTERM)) {
        return false;
    }
    bool vanished = false;
    if (waitForExit(graceMilliseconds, vanished)) {
        return reapExited();
    }
    // A child that vanished during the grace leaves witnessLost set, so the kill below is refused.
    if (!sendSignal(SIGKILL)) {
        return false;
    }
    if (waitForExit(killMilliseconds, vanished)) {
        return reapExited();
    }
    return false;
}

} // namespace quenvar

#include "QuenvarCore/platform/linux/FixedCommand.h"

#include "QuenvarCore/platform/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// A write into a pipe whose reader has gone raises SIGPIPE; the helper ignores it, but the runner must not rely on
// its caller for that. The signal is blocked on this thread for the write and a pending one is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    ssize_t written = ::write(fd, data, size);
    int savedErrno = errno;
    if (written < 0 && errno == EPIPE) {
        timespec none{0, 0};
        sigtimedwait(&pipeSet, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return written;
}

// Only async-signal-safe calls from here to exec: the helper has other threads.
[[noreturn]] void execChild(const FixedCommand& command, char* const* argv, char* const* envp, int input, int output,
                            int devNull, int errorPipe) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(devNull, STDERR_FILENO) < 0) {
        int error = errno;
        (void)!::write(errorPipe, &error, sizeof error);
        _exit(127);
    }
    if (command.account) {
        const gid_t gid = command.account->gid;
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(command.account->uid) != 0) {
            int error = errno;
            (void)!::write(errorPipe, &error, sizeof error);
            _exit(127);
        }
    }
    // The error pipe is close-on-exec; everything else above the standard three is closed outright.
    if (errorPipe > STDERR_FILENO + 1) {
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(errorPipe) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(errorPipe) + 1, ~0U, 0);
    ::execve(command.executable.c_str(), argv, envp);
    int error = errno;
    (void)!::write(errorPipe, &error, sizeof error);
    _exit(127);
}

} // namespace

FixedCommandResult runFixedCommand(const FixedCommand& command) {
    FixedCommandResult result;
    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(command.arguments.size() + 1);
    argumentStorage.push_back(command.executable.string());
    argumentStorage.insert(argumentStorage.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentStorage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentStorage = command.environment;
    std::vector<char*> envp;
    for (std::string& entry : environmentStorage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    UniqueFd inputRead, inputWrite, outputRead, outputWrite, errorRead, errorWrite;
    UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devNull || !makePipe(inputRead, inputWrite) || !makePipe(outputRead, outputWrite) ||
        !makePipe(errorRead, errorWrite)) {
        result.errorNumber = errno;
        return result;
    }

    const Clock::time_point deadline = Clock::now() + command.timeout;
    pid_t child = ::fork();
    if (child < 0) {
        result.errorNumber = errno;
        return result;
    }
    if (child == 0) {
        execChild(command, argv.data(), envp.data(), inputRead.get(), outputWrite.get(), devNull.get(),
                  errorWrite.get());
    }
    inputRead.reset();
    outputWrite.reset();
    errorWrite.reset();

    int execError = 0;
    ssize_t got;
    do {
        got = ::read(errorRead.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        ::waitpid(child, nullptr, 0);
        result.errorNumber = execError;
        return result;
    }
    result.started = true;

    ::fcntl(inputWrite.get(), F_SETFL, O_NONBLOCK);
    std::size_t inputOffset = 0;
    if (command.standardInput.empty()) {
        inputWrite.reset();
    }
    char buffer[4096];
    while (outputRead) {
        pollfd fds[2] = {{outputRead.get(), POLLIN, 0}, {inputWrite ? inputWrite.get() : -1, POLLOUT, 0}};
        int left = millisecondsLeft(deadline);
        if (left == 0) {
            result.timedOut = true;
            break;
        }
        int ready = ::poll(fds, 2, left);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.timedOut = true;
            break;
        }
        if (inputWrite && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t written = writeWithoutSigpipe(inputWrite.get(), command.standardInput.data() + inputOffset,
                                                  command.standardInput.size() - inputOffset);
            if (written > 0) {
                inputOffset += static_cast<std::size_t>(written);
            }
            if ((written < 0 && errno != EAGAIN && errno != EINTR) || inputOffset == command.standardInput.size()) {
                inputWrite.reset();
            }
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            ssize_t read = ::read(outputRead.get(), buffer, sizeof buffer);
            if (read < 0 && errno == EINTR) {
                continue;
            }
            if (read <= 0) {
                outputRead.reset();
                break;
            }
            std::size_t room = command.outputLimit - std::min(command.outputLimit, result.output.size());
            result.output.append(buffer, std::min(room, static_cast<std::size_t>(read)));
        }
    }
    inputWrite.reset();

    int status = 0;
    while (!result.timedOut) {
        pid_t waited = ::waitpid(child, &status, WNOHANG);
        if (waited == child) {
            result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (waited < 0 && errno != EINTR) {
            return result;
        }
        if (millisecondsLeft(deadline) == 0) {
            result.timedOut = true;
            break;
        }
        timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace quenvar

/*
 * Runs one command with its input and output on pipes, under a single deadline. After the spawn,
 * one poll loop feeds standard input and collects output together, so neither side can block the
 * other on a full pipe. When the output ends, the exit status is awaited separately, since a child
 * may close its output and run on. Running out of time in either phase leads to the kill and the
 * blocking wait at the end.
 */
#include "QuenvarCore/platform/linux/FixedCommand.h"

#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/ChildSpawn.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenvar {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as no limit. Fractions are cut off:
// with 0.9 ms left the result is 0 and the deadline counts as reached.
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
    // The calls below may change errno, and the caller decides by it whether to keep the pipe
    // open.
    int savedErrno = errno;
    if (written < 0 && errno == EPIPE) {
        // A zero timeout only collects a signal already pending; left there, it would be delivered
        // as soon as the old mask is restored.
        timespec none{0, 0};
        sigtimedwait(&pipeSet, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return written;
}

} // namespace

FixedCommandResult runFixedCommand(const FixedCommand& command) {
    FixedCommandResult result;
    UniqueFd inputRead, inputWrite, outputRead, outputWrite;
    if (!makePipe(inputRead, inputWrite) || !makePipe(outputRead, outputWrite)) {
        result.errorNumber = errno;
        return result;
    }
    ChildSpawnRequest request;
    request.executable = command.executable;
    request.arguments = command.arguments;
    request.environment = command.environment;
    // The -1 sends the child's standard error to /dev/null, so it never mixes into the output.
    request.standardDescriptors = {inputRead.get(), outputWrite.get(), -1};
    if (command.account) {
        request.account = ChildSpawnRequest::Account{command.account->uid, command.account->gid};
    }

    // Taken before the spawn, so the time needed to start the child counts against the timeout.
    const Clock::time_point deadline = Clock::now() + command.timeout;
    pid_t child = 0;
    try {
        child = spawnChild(request).pid; // waited for by its id below, which stays reserved until then
    } catch (const ChildSpawnError& error) {
        result.errorNumber = error.errorNumber();
        return result;
    }
    // The child has its own copies. While this process held the output's write end, the read below
    // would never see the end of the output.
    inputRead.reset();
    outputWrite.reset();
    result.started = true;

    ::fcntl(inputWrite.get(), F_SETFL, O_NONBLOCK);
    std::size_t inputOffset = 0;
    // With nothing to send, closing at once lets the child read end of file instead of waiting for
    // input.
    if (command.standardInput.empty()) {
        inputWrite.reset();
    }
    char buffer[4096];
    while (outputRead) {
        // poll skips an entry whose descriptor is -1, so once the input is closed only the output
        // is watched.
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
            // A failed poll takes the same way out as a timeout, so the child is still killed and
            // reaped.
            result.timedOut = true;
            break;
        }
        if (inputWrite && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t written = writeWithoutSigpipe(inputWrite.get(), command.standardInput.data() + inputOffset,
                                                  command.standardInput.size() - inputOffset);
            if (written > 0) {
                inputOffset += static_cast<std::size_t>(written);
            }
            // Closing after the last byte gives the child its end of file. An error such as EPIPE
            // drops the rest of the input, while output is still collected.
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
            // Output past the limit is read and thrown away, so the child does not stall on a full
            // pipe. With a limit of 100 and 90 bytes held, a read of 30 adds 10.
            std::size_t room = command.outputLimit - std::min(command.outputLimit, result.output.size());
            result.output.append(buffer, std::min(room, static_cast<std::size_t>(read)));
        }
    }
    inputWrite.reset();

    int status = 0;
    while (!result.timedOut) {
        pid_t waited = ::waitpid(child, &status, WNOHANG);
        if (waited == child) {
            // A child ended by a signal has no exit code and is reported as -1.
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
        // Pauses 2 ms between checks, as waitpid has no timeout of its own.
        timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
    ::kill(child, SIGKILL);
    // The kill does not reap; this wait does, so no zombie is left behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace quenvar

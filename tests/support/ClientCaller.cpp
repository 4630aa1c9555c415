/*
 * Starts a process that sends a request to a Unix socket in one of several forms and then runs the
 * client program. The constructor prepares arguments and address, forks, and waits for the line
 * "ready" on one pipe, while `reply` later reads the other pipe, the child's standard output. In
 * the child, `runCaller` arranges descriptors, changes the user, carries out the chosen form and
 * calls execve. The child leads its own process group, through which `endProcesses` also kills the
 * processes it forks.
 */
#include "tests/support/ClientCaller.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

namespace quenvar::test {
namespace {

// Where the caller's processes find what the client needs: the connection (execAfterConnect) and the readiness
// pipe. Standard output carries the reply.
constexpr int connectionFd = 3;
// The number is fixed because the arguments that name it are built before the pipe exists. It must
// stay the highest descriptor in use here, as `runCaller` closes everything above it.
constexpr int readyFd = 4;

// Everything a forked process needs, prepared before the fork: after it only system calls are made.
struct Prepared {
    std::vector<std::string> argumentText;
    std::vector<std::string> environmentText;
    // These point into the two text vectors above. Moving a Prepared keeps them good, since a
    // moved vector hands over its storage with the strings in it; a copy would still point into
    // the original.
    std::vector<char*> arguments;
    std::vector<char*> environment;
    sockaddr_un address{};
};

// Call this only when `text` is complete: a later insertion may move the strings and leave the
// pointers dangling. The null pointer is the end mark execve needs.
void addPointers(std::vector<std::string>& text, std::vector<char*>& pointers) {
    for (std::string& item : text) {
        pointers.push_back(item.data());
    }
    pointers.push_back(nullptr);
}

Prepared prepare(const CallerSetup& setup) {
    Prepared prepared;
    std::vector<std::string>& argv = prepared.argumentText;
    argv = {setup.client.string(), "--ready-fd", std::to_string(readyFd)};
    if (setup.dumpable) {
        argv.push_back("--dumpable");
    }
    // Only the client form is given the socket and connects by itself; execAfterConnect is given
    // an open connection. In the last two forms the client learns of neither, as the request is
    // the business of the preload library or of the forked writer.
    switch (setup.form) {
    case CallerForm::client:
        argv.insert(argv.end(), {"--socket", setup.socket.string(), "--request", setup.request, "--reply"});
        if (setup.inheritable) {
            argv.push_back("--inheritable");
        }
        break;
    case CallerForm::execAfterConnect:
        argv.insert(argv.end(), {"--fd", std::to_string(connectionFd), "--reply"});
        break;
    case CallerForm::preload:
    case CallerForm::forkedWriter:
        break;
    }
    prepared.environmentText = setup.environment;
    if (setup.form == CallerForm::preload) {
        prepared.environmentText.insert(prepared.environmentText.end(),
                                        {"LD_PRELOAD=" + setup.preload.string(),
                                         "QUENVAR_PRELOAD_SOCKET=" + setup.socket.string(),
                                         "QUENVAR_PRELOAD_REQUEST=" + setup.request});
        if (setup.scrubPreload) {
            prepared.environmentText.push_back("QUENVAR_PRELOAD_SCRUB=1");
        }
    }
    addPointers(prepared.argumentText, prepared.arguments);
    addPointers(prepared.environmentText, prepared.environment);
    prepared.address.sun_family = AF_UNIX;
    // The terminating NUL needs a byte too: with Linux's 108-byte sun_path the longest path
    // accepted has 107 bytes. Checked before the fork, where throwing is still possible.
    if (setup.socket.native().size() >= sizeof prepared.address.sun_path) {
        throw std::runtime_error("client caller: socket path too long: " + setup.socket.string());
    }
    std::memcpy(prepared.address.sun_path, setup.socket.c_str(), setup.socket.native().size() + 1);
    return prepared;
}

// The child's side: fails with a distinct status for each step, so a caller that never got ready says where.
[[noreturn]] void fail(int step) {
    ::_exit(100 + step);
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(count);
    }
    return true;
}

int connectTo(const Prepared& prepared, int flags) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&prepared.address), sizeof prepared.address) != 0) {
        fail(4);
    }
    return fd;
}

// Without a uid the caller keeps the test's user. Otherwise the user changes last, because the two
// group calls need the rights it gives up.
void becomeUser(const std::optional<uid_t>& uid) {
    if (uid &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0)) {
        fail(1);
    }
}

// Copies what `connection` delivers to standard output, as the client does with --reply.
[[noreturn]] void copyReplyAndExit(int connection) {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(connection, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A reply that ends, a failed read and an incomplete write all finish the process with
        // status 0.
        if (count <= 0 || ::write(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(count)) != count) {
            ::_exit(0);
        }
    }
}

// The client under a tracer: this process (the tracer) forks it, seizes it before its exec and then lets it run,
// passing on every signal, until it ends.
[[noreturn]] void runTraced(const Prepared& prepared) {
    // `attached` tells the tracer that the child can be attached to, and `go` releases the child
    // once it has been seized, so the exec happens under the tracer.
    int attached[2];
    int go[2];
    if (::pipe2(attached, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        fail(5);
    }
    const pid_t tracee = ::fork();
    if (tracee < 0) {
        fail(5);
    }
    if (tracee == 0) {
        // A process that changed its user is not dumpable: the same user could not attach to it.
        char byte = 0;
        // The death signal is needed because the child holds a write end of `go` itself: if the
        // tracer died, the read would never see end of file.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::prctl(PR_SET_DUMPABLE, 1) != 0 ||
            ::write(attached[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) {
            fail(6);
        }
        ::execve(prepared.arguments[0], prepared.arguments.data(), prepared.environment.data());
        fail(3);
    }
    // Only the client tells that it is ready.
    ::close(readyFd);
    char byte = 0;
    if (::read(attached[0], &byte, 1) != 1 || ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) != 0 ||
        ::write(go[1], &byte, 1) != 1) {
        ::kill(tracee, SIGKILL);
        fail(7);
    }
    for (;;) {
        int status = 0;
        const pid_t waited = ::waitpid(tracee, &status, __WALL);
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        if (waited < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
            ::_exit(0);
        }
        if (WIFSTOPPED(status)) {
            // A plain signal stop has nothing above bit 15: for SIGTERM the status is 0x0f7f, and
            // 15 is passed on. A ptrace event stop carries its event there and is continued with
            // no signal.
            const int signal = status >> 16 == 0 ? WSTOPSIG(status) : 0;
            ::ptrace(PTRACE_CONT, tracee, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
        }
    }
}

[[noreturn]] void runCaller(const CallerSetup& setup, const Prepared& prepared, int output, int ready) {
    // The parent makes the same setpgid call, so the group exists whichever process runs first.
    // Standard output is set before descriptor 4 is touched: with pipes at 3, 4 and 5, 6, `output`
    // is 4 and would be overwritten.
    if (::setpgid(0, 0) != 0 || ::dup2(output, STDOUT_FILENO) < 0) {
        fail(0);
    }
    // dup2 onto the same number leaves close-on-exec set, so a pipe already at 4 has the flag
    // cleared instead. Otherwise the copy comes without it.
    if (ready == readyFd ? ::fcntl(readyFd, F_SETFD, 0) != 0 : ::dup2(ready, readyFd) < 0) {
        fail(0);
    }
    // Nothing else of the test: a process that never execs would keep other connections to the socket open.
    ::close(connectionFd);
    if (::close_range(readyFd + 1, ~0U, 0) != 0) {
        fail(0);
    }
    // Before any connect, because the socket's peer credentials are those held when connecting.
    becomeUser(setup.uid);
    switch (setup.form) {
    case CallerForm::client:
        // Does not return, so a traced client never gets the seccomp filter below, and the other
        // forms ignore `traced`.
        if (setup.traced) {
            runTraced(prepared);
        }
        break;
    case CallerForm::preload:
        break;
    case CallerForm::execAfterConnect: {
        // No close-on-exec: the connection has to outlive the exec, with the request already
        // written by this program.
        const int connection = connectTo(prepared, 0);
        if (!writeAll(connection, setup.request)) {
            fail(2);
        }
        if (connection != connectionFd && (::dup2(connection, connectionFd) < 0 || ::close(connection) != 0)) {
            fail(2);
        }
        break;
    }
    case CallerForm::forkedWriter: {
        // Close-on-exec takes the connection away from the client at its exec, leaving the writer
        // as its only holder on this side.
        const int connection = connectTo(prepared, SOCK_CLOEXEC);
        const pid_t writer = ::fork();
        if (writer < 0) {
            fail(2);
        }
        if (writer == 0) {
            // Only the client tells that it is ready.
            ::close(readyFd);
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || !writeAll(connection, setup.request)) {
                fail(2);
            }
            copyReplyAndExit(connection);
        }
        break;
    }
    }
    // The single instruction allows every system call, so the process is under a filter but loses
    // nothing. No-new-privileges must come first, as an unprivileged process may not install a
    // filter without it.
    if (setup.seccompFilter) {
        sock_filter allowAll = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        const sock_fprog program{1, &allowAll};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            fail(8);
        }
    }
    ::execve(prepared.arguments[0], prepared.arguments.data(), prepared.environment.data());
    fail(3);
}

void closePair(int pair[2]) {
    ::close(pair[0]);
    ::close(pair[1]);
}

// Reads from `fd` until `done` holds for what came, the writers close it, or `timeout` passes.
template <typename Done>
std::string readUntil(int fd, std::chrono::milliseconds timeout, Done done) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<char, 4096> buffer{};
    while (!done(text)) {
        // Rounded up, so that 0.4 ms left still waits 1 ms instead of counting as expired.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) == 0) {
            break;
        }
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    // Text cut short by the timeout or end of file is returned as well, so callers must check what
    // they got.
    return text;
}

} // namespace

std::filesystem::path standInClientProgram() {
    return QUENVAR_STANDIN_CLIENT;
}

std::filesystem::path standInClientPreloadLibrary() {
    return QUENVAR_STANDIN_CLIENT_PRELOAD;
}

// Hashes the whole file with SHA-256 and keeps the first 20 of the 32 digest bytes, which gives 40
// lowercase hex digits.
std::string fileCDHash(const std::filesystem::path& file) {
    std::string bytes;
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("open " + file.string() + ": " + std::strerror(errno));
        }
        std::array<char, 65536> buffer{};
        ssize_t count = 0;
        while ((count = ::read(fd, buffer.data(), buffer.size())) > 0) {
            bytes.append(buffer.data(), static_cast<std::size_t>(count));
        }
        ::close(fd);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    char pair[3];
    for (int index = 0; index < 20; ++index) {
        std::snprintf(pair, sizeof pair, "%02x", digest[index]);
        hex += pair;
    }
    return hex;
}

ClientCaller::ClientCaller(const CallerSetup& setup, std::chrono::milliseconds timeout) {
    const Prepared prepared = prepare(setup);
    int output[2];
    int ready[2];
    if (::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("client caller: pipe: ") + std::strerror(errno));
    }
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        closePair(output);
        throw std::runtime_error(std::string("client caller: pipe: ") + std::strerror(errno));
    }
    leader_ = ::fork();
    if (leader_ == 0) {
        runCaller(setup, prepared, output[1], ready[1]);
    }
    ::close(output[1]);
    ::close(ready[1]);
    output_ = output[0];
    if (leader_ < 0) {
        ::close(ready[0]);
        ::close(output_);
        throw std::runtime_error(std::string("client caller: fork: ") + std::strerror(errno));
    }
    ::setpgid(leader_, leader_);
    // The parent's write ends are closed by now, so a child that ends early can show as end of
    // file instead of using up the timeout.
    const std::string marker =
        readUntil(ready[0], timeout, [](const std::string& text) { return text.find('\n') != std::string::npos; });
    ::close(ready[0]);
    if (marker != "ready\n") {
        int status = 0;
        const pid_t ended = ::waitpid(leader_, &status, WNOHANG);
        // This is the raw wait status: a failed execve exits with 100 + 3 and appears as 26368,
        // which is 103 * 256.
        const std::string how = ended == leader_ ? "it ended with status " + std::to_string(status) : "it still runs";
        // The destructor does not run for an object whose constructor throws, so the processes and
        // the pipe are released here.
        endProcesses();
        throw std::runtime_error("client caller: not ready (" + how + ")");
    }
}

ClientCaller::~ClientCaller() {
    endProcesses();
}

void ClientCaller::endProcesses() noexcept {
    // The check matters because the number is negated: -1 would make kill address process 1, and 0
    // the test's own group. Setting both members to -1 makes a second call harmless.
    if (leader_ > 0) {
        ::kill(-leader_, SIGKILL);
        int status = 0;
        while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
        }
        leader_ = -1;
    }
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

std::string ClientCaller::reply(std::chrono::milliseconds timeout) {
    // Stops at the first line feed but may return bytes after it, and what it returns is gone from
    // the pipe for the next call.
    return readUntil(output_, timeout, [](const std::string& text) { return text.find('\n') != std::string::npos; });
}

} // namespace quenvar::test

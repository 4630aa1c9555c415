#pragma once

// Real peer processes for the admission and code-identity tests: copies of a system executable that a child execs,
// optionally after dropping to another user and connecting to a Unix socket first.

#include "QuenvarCore/platform/UniqueFd.h"
#include "tests/support/TempDirectory.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace quenvar::test {

// The program the peers run: it only waits, so the test decides when it ends.
inline constexpr const char* peerProgram = "/bin/sleep";

// A copy of `source` at `relative` with exactly `mode` and `owner` (gid the same number).
inline std::filesystem::path copyExecutable(TempDirectory& dir, std::string_view relative, mode_t mode, uid_t owner,
                                            const std::filesystem::path& source = peerProgram) {
    const std::filesystem::path target = dir.path(relative);
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    dir.chown(relative, owner, owner);
    dir.chmod(relative, mode);
    return target;
}

inline sockaddr_un unixAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof address.sun_path) {
        throw std::length_error("socket path too long: " + path.string());
    }
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    return address;
}

// A child that becomes `uid` (when given), connects to `socketPath` (when given) and then execs `executable`
// ("sleep 60"). The constructor returns once the exec has happened; the destructor kills and reaps the child.
class PeerProcess {
public:
    PeerProcess(const std::filesystem::path& executable, std::optional<uid_t> uid,
                std::optional<std::filesystem::path> socketPath = std::nullopt) {
        // Everything the child needs is prepared before fork: between fork and exec it only makes system calls.
        const std::string program = executable.string();
        char name[] = "sleep";
        char seconds[] = "60";
        char* const arguments[] = {name, seconds, nullptr};
        sockaddr_un address{};
        if (socketPath) {
            address = unixAddress(*socketPath);
        }
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::system_error(errno, std::generic_category(), "fork");
        }
        if (pid_ == 0) {
            ::close(report[0]);
            int failed = 0;
            if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                        ::setresuid(*uid, *uid, *uid) != 0)) {
                failed = errno;
            }
            if (failed == 0 && socketPath) {
                // Not close-on-exec: the exec'd program keeps the connection open.
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                    failed = errno;
                }
            }
            if (failed == 0) {
                ::execv(program.c_str(), arguments);
                failed = errno;
            }
            [[maybe_unused]] const ssize_t ignored = ::write(report[1], &failed, sizeof failed);
            ::_exit(127);
        }
        ::close(report[1]);
        int failed = 0;
        ssize_t count = 0;
        do {
            count = ::read(report[0], &failed, sizeof failed);
        } while (count < 0 && errno == EINTR);
        ::close(report[0]);
        if (count != 0) {
            reap();
            throw std::system_error(failed, std::generic_category(), "peer child before exec");
        }
    }
    ~PeerProcess() { reap(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Kills the child and leaves it a zombie, so its pid stays taken but the process has exited.
    void killLeavingZombie() {
        ::kill(pid_, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }

private:
    void reap() noexcept {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
};

} // namespace quenvar::test

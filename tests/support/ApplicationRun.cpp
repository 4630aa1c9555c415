/*
 * Starts a desktop program under another user, follows it through its log file and returns the
 * messages it logged. The directories, environment and output files are prepared before the fork,
 * inside the daemon world's client callback, which hands the process number back through a
 * captured variable. The parent then polls the log, lets the program linger, kills and reaps it,
 * and only then reads the log for the result.
 */
#include "tests/support/ApplicationRun.h"

#include "tests/support/Eventually.h"

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvar::test {

using namespace std::chrono_literals;

std::vector<std::string> runDesktopApplication(const HelperDaemonWorld& daemon, const std::filesystem::path& program,
                                               uid_t uid, const std::string& home,
                                               std::vector<std::string> extraEnvironment,
                                               std::chrono::milliseconds linger) {
    const std::string log = home + "/data/QuenvarVPN/Diagnostics/current.log";
    pid_t pid = -1;
    daemon.inClient([&] {
        std::filesystem::create_directories(std::filesystem::path(home).parent_path());
        // The home comes before the runtime directory inside it. Both are handed to the user with
        // mode 0700, because the program can no longer change what the test process owns once it
        // has dropped its rights.
        for (const std::string& directory : {home, home + "/runtime"}) {
            std::filesystem::create_directories(directory);
            ::chown(directory.c_str(), uid, uid);
            ::chmod(directory.c_str(), 0700);
        }
        std::vector<std::string> environment = {"HOME=" + home,
                                                "XDG_DATA_HOME=" + home + "/data",
                                                "XDG_CONFIG_HOME=" + home + "/config",
                                                "XDG_CACHE_HOME=" + home + "/cache",
                                                "XDG_RUNTIME_DIR=" + home + "/runtime",
                                                "PATH=/usr/bin:/bin",
                                                "LC_ALL=C",
                                                "QT_QPA_PLATFORM=offscreen",
                                                "QT_QUICK_BACKEND=software"};
        // Extra variables are appended and replace nothing: a name already listed above reaches
        // the program twice, and glibc's getenv returns the first.
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        // The pointers lead into the strings of `environment`, which must not change from here
        // until execve.
        std::vector<char*> variables;
        for (std::string& variable : environment) {
            variables.push_back(variable.data());
        }
        variables.push_back(nullptr);
        std::string executable = program.string();
        char* arguments[] = {executable.data(), nullptr};
        const std::string output = home + "/output.log";
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid = ::fork();
        if (pid == 0) {
            // Only system calls from here on: the test process has threads.
            ::dup2(none, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            // Groups go first and the user last, since a process that has given up root may no
            // longer change its groups. Status 126 means this step failed, 127 that execve did.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(126);
            }
            ::execve(executable.c_str(), arguments, variables.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(none);
    });
    if (pid < 0) {
        ADD_FAILURE() << "the application could not be started";
        return {};
    }
    const bool started =
        eventually([&] { return daemon.readClientFile(log).find("startup.helper-status;") != std::string::npos; }, 30s);
    if (started) {
        std::this_thread::sleep_for(linger);
    }
    int status = 0;
    // Asked before the kill, so that the status shows the program's own end and not SIGKILL.
    const bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!started) {
        // The number is the raw wait status: an exit with 127 is shown as 32512, which is 127 *
        // 256.
        ADD_FAILURE() << "no start-up line; the application "
                      << (ended ? "ended with " + std::to_string(status) : "ran")
                      << " and wrote: " << daemon.readClientFile(home + "/output.log");
    }
    // Its history's own lines, without their time and sequence.
    std::vector<std::string> lines;
    std::istringstream text(daemon.readClientFile(log));
    for (std::string line; std::getline(text, line);) {
        // In a line such as "[12:00] [7] ready" the first match is at 6, the next "] " is sought
        // from 8 and found at 10, and the text from 12, "ready", is kept. Lines without "] [" are
        // dropped.
        const std::size_t message = line.find("] [");
        if (message != std::string::npos) {
            lines.push_back(line.substr(line.find("] ", message + 2) + 2));
        }
    }
    return lines;
}

} // namespace quenvar::test

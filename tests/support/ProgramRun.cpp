/*
 * Starts one program with a controlled environment, descriptors and signal state, polls it until
 * it ends or its deadline passes, and returns how it ended with what it wrote. Output goes to
 * files in a temporary directory, so a program that writes a lot cannot block on a full pipe while
 * the parent only polls. The files are read after the process is reaped and while the directory
 * object still lives.
 */
#include "tests/support/ProgramRun.h"

#include "tests/support/TempDirectory.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace quenvar::test {
namespace {

std::string readAll(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    return content.str();
}

} // namespace

ProgramResult runProgram(const ProgramRun& run) {
    TempDirectory capture;
    const std::filesystem::path output = capture.path("stdout");
    const std::filesystem::path errors = capture.path("stderr");

    std::vector<std::string> argumentTexts{run.executable.string()};
    argumentTexts.insert(argumentTexts.end(), run.arguments.begin(), run.arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only after the vector is complete, since growth could move the strings;
    // the environment below follows the same rule.
    for (std::string& argument : argumentTexts) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : run.environment) {
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : environmentTexts) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, before the program is executed. A
    // relative executable path is therefore resolved from the new working directory.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!run.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, run.workingDirectory.c_str());
    }
    // Keeps descriptors of the test process that lack close-on-exec away from the program; it
    // comes last so that 0 to 2 are already in place.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive an exec, so without this the program would inherit the
    // test runner's settings. The attributes take effect only through the flags set below.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, run.executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + run.executable.string());
    }

    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + run.timeout;
    int status = 0;
    for (;;) {
        // Checked before the deadline, so a program that ended during the last sleep counts as
        // ended, not as timed out.
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            // Waits without WNOHANG: SIGKILL cannot be caught or ignored, and the process must be
            // reaped before its output is read.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exit status 3 gives exited and 3; a crash by signal gives neither exited nor timedOut, and
    // status -1.
    result.exited = !result.timedOut && WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    result.output = readAll(output);
    result.errors = readAll(errors);
    return result;
}

} // namespace quenvar::test

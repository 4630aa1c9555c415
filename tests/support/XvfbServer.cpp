/*
 * Starts an Xvfb process that picks a free display and reports its number through a pipe. The
 * constructor blocks until that number arrives, so a non-empty display() means the server has
 * announced itself; every failure leaves it empty.
 */
#include "tests/support/XvfbServer.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quenvar::test {
namespace {

constexpr const char* xvfbProgram = "/usr/bin/Xvfb";
// The descriptor Xvfb writes its display number to.
constexpr int displayDescriptor = 9;

} // namespace

bool XvfbServer::installed() {
    return ::access(xvfbProgram, X_OK) == 0;
}

XvfbServer::XvfbServer() {
    int ends[2];
    if (!installed() || ::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the duplicate is not, so the server inherits just this
    // one.
    posix_spawn_file_actions_adddup2(&actions, ends[1], displayDescriptor);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments{"Xvfb",      "-displayfd", std::to_string(displayDescriptor),
                                       "-screen",   "0",          "1280x900x24",
                                       "-nolisten", "tcp",        "-noreset"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, xvfbProgram, &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string number;
    char c = 0;
    // The parent's write end is closed by now, so a server that dies early ends the loop with
    // end-of-file instead of blocking it.
    while (pid_ > 0 && number.size() < 16 && ::read(ends[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    ::close(ends[0]);
    if (!number.empty()) {
        display_ = ":" + number;
    }
}

XvfbServer::~XvfbServer() {
    // Waiting after the signal reaps the child, so no zombie stays behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

} // namespace quenvar::test

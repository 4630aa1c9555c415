#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quenvar::test {

// One run of a program as a user would start it: exactly this environment, this working directory, standard input
// from /dev/null, and a deadline after which it is killed. Spawned from the calling thread, so a thread that has
// entered test namespaces starts it inside them.
struct ProgramRun {
    std::filesystem::path executable;
    std::vector<std::string> arguments; // after the program name, which is the executable's path
    std::map<std::string, std::string> environment;
    std::filesystem::path workingDirectory;
    std::chrono::milliseconds timeout{30'000};
};

struct ProgramResult {
    bool exited = false;   // ended by itself with an exit status
    int status = -1;       // that status
    bool timedOut = false; // still running at the deadline, then killed
    std::string output;
    std::string errors;
};

// Throws std::system_error when the program cannot be started.
ProgramResult runProgram(const ProgramRun& run);

} // namespace quenvar::test

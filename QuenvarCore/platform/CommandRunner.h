#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace quenvar {

// Runs one system program as an owned child and joins it. The owned-child layer implements it; tests replace it.
class CommandRunner {
public:
    struct Result {
        std::int32_t status = -1; // the exit status of a reaped child
        std::string output;       // standard output, up to the runner's cap
        bool joined = false;      // the child was reaped and every descriptor closed
    };

    virtual ~CommandRunner() = default;
    // Starts `executable` with an empty environment and `input` on its standard input, and joins it; the child is
    // ended at the timeout or when `stop` is requested. Throws when the child cannot be started.
    virtual Result run(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::string& input, std::stop_token stop, double timeoutSeconds) = 0;
};

} // namespace quenvar

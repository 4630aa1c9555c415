#pragma once

#include "QuenvarCore/platform/CommandRunner.h"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace quenvar {

// The system's route program (iproute2).
inline constexpr const char* routeCommandExecutable = "/usr/sbin/ip";

struct RouteCommandResult {
    std::int32_t status = -1;
    std::string output;
};

// Runs the route program with an empty standard input through `runner` and joins it, ending it at the deadline.
// The status is -1 when the program cannot be started or was not joined. Never throws.
RouteCommandResult runRouteCommand(CommandRunner& runner, const std::string& executable,
                                   const std::vector<std::string>& arguments, double deadlineSeconds,
                                   std::stop_token stop = {}) noexcept;

} // namespace quenvar

#pragma once

#include "QuenvarCore/platform/CommandRunner.h"

namespace quenvar {

// The system's command runner: each run is an owned child of NativeDesktopCommand, started with an empty
// environment, joined before the call returns and ended at the timeout or on a stop.
class OwnedCommandRunner final : public CommandRunner {
public:
    Result run(const std::string& executable, const std::vector<std::string>& arguments, const std::string& input,
               std::stop_token stop, double timeoutSeconds) override;
};

} // namespace quenvar

/*
 * Adapts NativeDesktopCommand to the CommandRunner interface: the stop token becomes a callback
 * that reports whether a stop was requested, and the status, output and joined flag are copied or
 * moved into the result.
 */
#include "QuenvarCore/process/OwnedCommandRunner.h"

#include "QuenvarCore/process/NativeDesktopCommand.h"

namespace quenvar {

CommandRunner::Result OwnedCommandRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                              const std::string& input, std::stop_token stop, double timeoutSeconds) {
    NativeDesktopCommand::Result result = NativeDesktopCommand::run(
        executable, arguments, input, [&stop] { return stop.stop_requested(); }, timeoutSeconds);
    return Result{result.status, std::move(result.output), result.joined};
}

} // namespace quenvar

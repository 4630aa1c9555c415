#include "QuenvarCore/platform/RouteCommand.h"

#include <exception>

namespace quenvar {

RouteCommandResult runRouteCommand(CommandRunner& runner, const std::string& executable,
                                   const std::vector<std::string>& arguments, double deadlineSeconds,
                                   std::stop_token stop) noexcept {
    try {
        CommandRunner::Result result = runner.run(executable, arguments, std::string(), stop, deadlineSeconds);
        // A child that was not reaped has no exit status worth trusting, whatever the runner recorded.
        return {result.joined ? result.status : -1, std::move(result.output)};
    } catch (const std::exception&) {
        return {-1, {}};
    }
}

} // namespace quenvar

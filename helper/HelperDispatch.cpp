#include "helper/HelperDispatch.h"

#include "helper/HelperFailure.h"
#include "helper/HelperMessages.h"

namespace quenvar {
namespace {

HelperResponse dispatchToHandler(HelperCommandHandler& handler, const HelperRequest& request,
                                 std::uint64_t generation) {
    const std::string_view command = request.command;
    if (command == HelperCommand::status) {
        return handler.status();
    }
    if (command == HelperCommand::health) {
        return handler.health();
    }
    if (command == HelperCommand::logs) {
        return handler.logs();
    }
    if (command == HelperCommand::forget) {
        return handler.forget();
    }
    if (command == HelperCommand::start) {
        return handler.start(request.configBase64, generation);
    }
    if (command == HelperCommand::stop) {
        return handler.stop();
    }
    return HelperResponse::failure(std::string(HelperMessage::unknownCommand));
}

} // namespace

HelperResponse dispatchHelperCommand(HelperCommandHandler& handler, const HelperRequest& request,
                                     std::uint64_t generation) {
    try {
        return dispatchToHandler(handler, request, generation);
    } catch (const HelperFailure& failure) {
        return HelperResponse::failure(failure.what());
    }
}

} // namespace quenvar

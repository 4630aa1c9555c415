/*
 * Turns a decoded request into one call on the command handler. The name is compared in a fixed
 * sequence and the first match returns the handler's reply; a name that matches nothing gets the
 * unknown-command failure. The outer function wraps this choice and converts a HelperFailure into
 * a reply.
 */
#include "helper/HelperDispatch.h"

#include "helper/HelperFailure.h"
#include "helper/HelperMessages.h"

#include <algorithm>
#include <array>

namespace quenvar {
namespace {

// These five share one handler method, which receives the name to tell them apart, and all need a
// known peer process id. The bootstrap command is not among them and is dispatched without that
// check.
constexpr std::array<std::string_view, 5> protectedSessionCommands = {
    HelperCommand::protectedBegin, HelperCommand::protectedOperation, HelperCommand::protectedEnd,
    HelperCommand::protectedConfigure, HelperCommand::protectedConfirm};

HelperResponse dispatchToHandler(HelperCommandHandler& handler, const HelperRequest& request,
                                 const PeerCredentials& peer, std::uint64_t generation) {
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
    if (command == HelperCommand::protectedBootstrap) {
        return handler.protectedBootstrap(request.configBase64);
    }
    if (std::find(protectedSessionCommands.begin(), protectedSessionCommands.end(), command) !=
        protectedSessionCommands.end()) {
        // A session belongs to one process: without its id nobody could be told apart from the owner.
        if (peer.pid <= 0) {
            return HelperResponse::failure(std::string(HelperMessage::accessDenied));
        }
        return handler.protectedCommand(command, request.configBase64, peer.uid, peer.pid, generation);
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
                                     const PeerCredentials& peer, std::uint64_t generation) {
    // Only HelperFailure becomes a reply here; any other exception leaves this function for the
    // caller to deal with.
    try {
        return dispatchToHandler(handler, request, peer, generation);
    } catch (const HelperFailure& failure) {
        return HelperResponse::failure(failure.what());
    }
}

} // namespace quenvar

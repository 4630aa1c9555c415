/*
 * Answers request bodies one by one and holds the peer to a single conversation. The first
 * accepted request fixes the owner, and owner and sequence are stored before the handler runs. A
 * refusal or a failed handler sets a flag that is never cleared.
 */
#include "QuenvarCore/runtime/NativeDesktopRuntimeDispatcher.h"

#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"
#include "QuenvarCore/runtime/NativeDesktopRuntimeIPC.h"

#include <limits>

namespace quenvar {
namespace {

// What a failed handler answers: the client reads a non-zero status with an empty payload as unavailable.
constexpr std::uint64_t handlerFailureStatus = 30;

} // namespace

std::string NativeDesktopRuntimeDispatcher::handle(std::string_view body, const Handler& handler) {
    if (closed_) {
        throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::cancelled);
    }
    NativeDesktopRuntimeIPC::Request request;
    try {
        request = NativeDesktopRuntimeIPC::parseRequest(body);
    } catch (...) {
        closed_ = true;
        throw;
    }
    // The maximum is tested first, since adding 1 to it would wrap to 0.
    if (sequence_ == std::numeric_limits<std::uint64_t>::max() || request.sequence != sequence_ + 1 ||
        (owner_ && *owner_ != request.owner)) {
        closed_ = true;
        throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
    }
    owner_ = request.owner;
    sequence_ = request.sequence;
    try {
        const std::string payload = handler(request.command, request.payload);
        // Framed inside the try, so a payload over the limit counts as a handler failure and still
        // gets an answer.
        return NativeDesktopRuntimeIPC::response(request.owner, request.sequence, request.command, 0, payload);
    } catch (...) {
        closed_ = true;
    }
    return NativeDesktopRuntimeIPC::response(request.owner, request.sequence, request.command, handlerFailureStatus,
                                             "");
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/runtime/NativeDesktopRuntimeDispatcher.h"

#include <stop_token>

namespace quenvar {

// Why a conversation ended.
enum class ConversationEnd {
    endOfInput,     // the helper closed the runtime's input
    stopped,        // a stop request (SIGTERM)
    brokenPipe,     // reading or writing a frame failed: the helper is gone (EPIPE, not a death by SIGPIPE)
    refusedRequest, // a frame or request the dispatcher refused; it is not answered
    failedHandler,  // a command failed: answered with status 30, and the dispatcher takes nothing more
};

// The runtime's side of the protocol on two descriptors: reads one request frame (4-byte length, 1 to 10,000,000
// bytes of body), hands it to the dispatcher with the handler, writes the response frame, and again, until the
// conversation ends. Nothing but frames is written to `output`. A stop request is noticed while waiting for a
// request; the handler watches the same stop itself while it works.
ConversationEnd runConversation(int input, int output, std::stop_token stop,
                                const NativeDesktopRuntimeDispatcher::Handler& handler);

} // namespace quenvar

#pragma once

#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// The runtime's end of the conversation: checks each request body against the conversation so far, hands the
// command and payload to a handler and frames the handler's answer. Neither the application nor the helper creates
// one. One conversation, one caller at a time: it has no lock.
//
// open (no owner) → open (owner bound, sequence n) → closed. A refused request or a failed handler closes it for
// good; afterwards every request fails with cancelled.
class NativeDesktopRuntimeDispatcher {
public:
    // Returns the response payload or throws.
    using Handler = std::function<std::string(NativeDesktopRuntimeCommand command, const std::string& payload)>;

    // The response frame. A body that breaks the message rules, a sequence other than the last one plus 1, or an
    // owner other than the first request's closes the dispatcher and throws (format, or the reader's error). A
    // handler that throws, or whose payload cannot be framed (over the command's response limit), closes it and is
    // answered with status 30 and an empty payload; its error goes no further.
    std::string handle(std::string_view body, const Handler& handler);

    bool isClosed() const noexcept { return closed_; }

private:
    std::optional<std::string> owner_;
    std::uint64_t sequence_ = 0;
    bool closed_ = false;
};

} // namespace quenvar

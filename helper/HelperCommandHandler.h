#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quenvar {

class NativeDesktopProtectedSession;

// The commands behind the socket. Each runs on the operations queue, one at a time, and answers with its reply;
// a HelperFailure it throws is answered {ok false, its sentence}. The arrival work runs on the connection's thread
// before its command waits for the queue, and only cancels.
class HelperCommandHandler {
public:
    virtual ~HelperCommandHandler() = default;

    virtual HelperResponse status() = 0;
    virtual HelperResponse health() = 0;
    virtual HelperResponse logs() = 0;
    virtual HelperResponse forget() = 0;
    // `generation` is the service's cancellation generation when the connection was accepted: a "stop" that
    // arrives later raises it, and the start gives up at its next check.
    virtual HelperResponse start(const std::optional<std::string>& configBase64, std::uint64_t generation) = 0;
    // Also run outside the queue, its reply discarded, on SIGTERM and when the accept loop ends.
    virtual HelperResponse stop() = 0;

    virtual HelperResponse protectedBootstrap(const std::optional<std::string>& configBase64) = 0;
    // "protected-begin", "protected-operation", "protected-end", "protected-configure" and "protected-confirm" from
    // the peer the socket named at admission.
    virtual HelperResponse protectedCommand(std::string_view command, const std::optional<std::string>& configBase64,
                                            uid_t uid, pid_t pid, std::uint64_t generation) = 0;

    // Arrival of "stop", once the generation is raised: wakes a blocked protected-runtime exchange; `held` is the
    // protected session recorded at the raise.
    virtual void cancelProtectedForStop(const std::shared_ptr<NativeDesktopProtectedSession>& held) = 0;
    // Arrival of "protected-end" from a peer whose process id the socket tells.
    virtual void endProtectedNow(const std::optional<std::string>& configBase64, uid_t uid, pid_t pid) = 0;
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/helperipc/HelperRecords.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quenvar {

// The commands behind the socket. Each runs on the operations queue, one at a time, and answers with its reply;
// a HelperFailure it throws is answered {ok false, its sentence}.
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
};

} // namespace quenvar

#pragma once

#include "QuenvarCore/platform/ConsoleUser.h"

namespace quenvar {

// The owner of the active session on seat0, as systemd-logind records it; none without a seat or an active session.
class SeatConsoleUser final : public ConsoleUser {
public:
    std::optional<uid_t> consoleUserId() noexcept override;
};

} // namespace quenvar

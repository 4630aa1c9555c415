/*
 * Asks logind who owns seat0's active session; a negative answer, whatever its cause, means
 * nobody.
 */
#include "QuenvarCore/platform/linux/SeatConsoleUser.h"

#include <systemd/sd-login.h>

namespace quenvar {

std::optional<uid_t> SeatConsoleUser::consoleUserId() noexcept {
    uid_t uid = 0;
    if (::sd_seat_get_active("seat0", nullptr, &uid) < 0) {
        return std::nullopt;
    }
    return uid;
}

} // namespace quenvar

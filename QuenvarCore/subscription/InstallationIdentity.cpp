/*
 * Checks an identifier's length first, then each byte; upper-case hexadecimal is refused, so
 * letter case cannot vary.
 */
#include "QuenvarCore/subscription/InstallationIdentity.h"

namespace quenvar {

bool InstallationIdentity::isValid(std::string_view text) noexcept {
    if (text.size() != 32) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace quenvar

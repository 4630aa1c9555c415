#pragma once

#include <string_view>

namespace quenvar {

// The installation identifier every service request names this device by.
struct InstallationIdentity {
    // True exactly for 32 bytes, each "0"-"9" or "a"-"f".
    static bool isValid(std::string_view text) noexcept;
};

} // namespace quenvar

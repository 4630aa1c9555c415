#pragma once

#include <cstdint>
#include <string>

namespace quenvar {

struct TunnelHealth {
    // A core's local health SOCKS endpoint on 127.0.0.1: its port and the session's password. The password is a
    // secret: it is never logged.
    struct CoreProxy {
        std::uint16_t port = 0;
        std::string password;

        friend bool operator==(const CoreProxy&, const CoreProxy&) = default;
    };
};

} // namespace quenvar

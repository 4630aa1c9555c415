#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// A SOCKS5 listener of a running core on 127.0.0.1 that requires this password (the transport picks the user
// name).
struct NativeProbeEndpoint {
    std::uint16_t port = 0;
    std::string password; // 43 URL-safe base64 characters, the one canonical spelling of 32 bytes

    // The helper's description of the endpoint: 1 to 128 bytes of a JSON object with exactly `port` (an integral
    // number, not a Boolean, 1025 to 65535) and `password`. Throws NativeRoutingError format, or the JSON parser's
    // own error for text that is not JSON.
    static NativeProbeEndpoint parse(std::string_view data);

    friend bool operator==(const NativeProbeEndpoint&, const NativeProbeEndpoint&) = default;
};

} // namespace quenvar

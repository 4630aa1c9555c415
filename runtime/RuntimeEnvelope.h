#pragma once

#include "QuenvarCore/base/Random.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quenvar {

// What the service's bootstrap answer gave: its grant for this device's bootstrap core, when the grant ends, and the
// outbound the bootstrap core dials.
struct BootstrapGrant {
    std::string grant;
    std::uint64_t expiresAt = 0; // whole Unix seconds
    nlohmann::json outbound;

    friend bool operator==(const BootstrapGrant&, const BootstrapGrant&) = default;
};

// Throws NativeDesktopRuntimeFailure format unless the bootstrap core may dial the outbound: no interface, proxy or
// file keys anywhere (RuntimeConfiguration::sanitize), and a vless outbound of REALITY over xhttp or splithttp or the
// CDN-fronted profile (isRealityXHTTPStream). A freedom outbound, which would dial the service directly and protect
// nothing, is refused like every other.
void checkBootstrapOutbound(const nlohmann::json& outbound);

// The grant's rules at the Unix time `now`: 1 to 512 characters of the URL-safe base64 alphabet, an end after now and
// at most a day after it, and an outbound checkBootstrapOutbound accepts. Throws format.
void checkBootstrapGrant(const BootstrapGrant& grant, std::uint64_t now);

// The bootstrap envelope: the grant sealed with a key only this device holds, opaque to the application and the
// helper, which hand it back in `start`. The byte 1, a 12-byte random nonce, the grant as compact JSON with sorted
// keys sealed with AES-256-GCM (the first byte authenticated with it), the 16-byte tag.
class RuntimeEnvelope {
public:
    RuntimeEnvelope() = delete;

    static constexpr std::size_t keyBytes = 32;
    // The `control` response frame must still fit the base64 of the reply with its slashes escaped.
    static constexpr std::size_t largestEnvelope = 4000;

    // Throws format when the grant breaks its rules at `now` or the envelope would be longer than 4,000 bytes, and
    // unavailable when the key is not 32 bytes or sealing fails.
    static std::string seal(const BootstrapGrant& grant, std::string_view key, std::uint64_t now, RandomSource& random);

    // Throws format for every envelope this key did not seal as it stands (a changed, cut or extended byte, another
    // key, another version) and for a grant that breaks its rules at `now`, an expired one among them.
    static BootstrapGrant open(std::string_view envelope, std::string_view key, std::uint64_t now);
};

} // namespace quenvar

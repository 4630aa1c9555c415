#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

using SHA256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the bytes (OpenSSL). Throws Error only when the library itself fails.
SHA256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits, two per byte.
std::string sha256Hex(std::string_view bytes);

} // namespace quenvar

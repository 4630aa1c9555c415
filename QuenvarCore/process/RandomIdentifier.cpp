/*
 * Draws 16 random bytes from OpenSSL, stamps the version and variant bits and writes them as
 * hexadecimal text.
 */
#include "QuenvarCore/process/RandomIdentifier.h"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

namespace quenvar {

std::string randomUUIDText() {
    std::array<unsigned char, 16> uuid{};
    if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) {
        throw std::runtime_error("random UUID unavailable");
    }
    // The masks keep the remaining random bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40); // version 4
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t index = 0; index < uuid.size(); ++index) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        text += digits[uuid[index] >> 4];
        text += digits[uuid[index] & 0x0F];
    }
    return text;
}

} // namespace quenvar

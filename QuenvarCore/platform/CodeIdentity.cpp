/*
 * Turns raw bytes into lower-case hexadecimal text, high half first: the byte 0x0A becomes "0a".
 */
#include "QuenvarCore/platform/CodeIdentity.h"

namespace quenvar {

std::string cdhashHexString(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Plain char may be signed; the cast keeps both table indexes within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

} // namespace quenvar

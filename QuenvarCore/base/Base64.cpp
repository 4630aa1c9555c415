/*
 * Turns bytes into base64 text and back, in the padded standard form and in an unpadded URL-safe
 * one. Both directions move 24 bits at a time through an integer: three bytes become four digits,
 * and four digits become three bytes. The URL-safe functions are thin layers that swap two
 * characters and the padding around the standard pair, so the bit work exists once. No state is
 * kept between calls.
 */
#include "QuenvarCore/base/Base64.h"

#include <cstdint>

namespace quenvar {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

int base64DigitValue(char c) noexcept {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::string encodeBase64(std::string_view bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        // The casts to unsigned char matter where char is signed: 0xFF would widen to 0xFFFFFFFF
        // and overwrite the bits of its neighbours.
        const std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[index])) << 16 |
                                    std::uint32_t(static_cast<unsigned char>(bytes[index + 1])) << 8 |
                                    std::uint32_t(static_cast<unsigned char>(bytes[index + 2]));
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += alphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - index;
    if (rest > 0) {
        // The missing bytes count as zero bits. The single byte 0x4D gives the digits 19 and 16,
        // so the text is "TQ==".
        std::uint32_t group = std::uint32_t(static_cast<unsigned char>(bytes[index])) << 16;
        if (rest == 2) {
            group |= std::uint32_t(static_cast<unsigned char>(bytes[index + 1])) << 8;
        }
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // Only the last two characters can count as padding. An "=" further forward stays among
        // the digits, where base64DigitValue answers -1 and the text is refused.
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t digits = text.size() - padding;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t index = 0; index < digits; ++index) {
        const int value = base64DigitValue(text[index]);
        if (value < 0) {
            return std::nullopt;
        }
        group = group << 6 | static_cast<std::uint32_t>(value);
        if (index % 4 == 3) {
            bytes += static_cast<char>((group >> 16) & 0xFF);
            bytes += static_cast<char>((group >> 8) & 0xFF);
            bytes += static_cast<char>(group & 0xFF);
            // Starting afresh leaves only the digits of an incomplete last group here when the
            // loop ends.
            group = 0;
        }
    }
    // A padded last group holds 2 or 3 digits: one or two bytes.
    if (padding == 2) {
        // Two digits carry 12 bits, of which the low 4 are dropped; three carry 18, of which the
        // low 2 are.
        bytes += static_cast<char>((group >> 4) & 0xFF);
    } else if (padding == 1) {
        bytes += static_cast<char>((group >> 10) & 0xFF);
        bytes += static_cast<char>((group >> 2) & 0xFF);
    }
    return bytes;
}

std::string encodeBase64URLUnpadded(std::string_view bytes) {
    std::string text = encodeBase64(bytes);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return text;
}

std::optional<std::string> decodeCanonicalBase64URLUnpadded(std::string_view text) {
    // The standard alphabet's own "+" and "/" are no part of this one, and padding is never written.
    if (text.find_first_of("+/=") != std::string_view::npos || text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string standard(text);
    for (char& c : standard) {
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Restores the padding that decodeBase64 demands: 2 digits over get "==", 3 get "=". The outer
    // remainder turns 4 into 0 for a length that is already whole.
    standard.append((4 - standard.size() % 4) % 4, '=');
    std::optional<std::string> bytes = decodeBase64(standard);
    // "TR" decodes to the same byte as "TQ", but encoding that byte gives "TQ", so "TR" is
    // refused.
    if (!bytes || encodeBase64URLUnpadded(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace quenvar

/*
 * Writes random UUIDs as text and checks whether a given text has that layout. Generation draws 16
 * bytes from a random source, fixes the version and variant bits and prints two hexadecimal digits
 * per byte; checking walks the text by position and expects either a dash or a digit there. Both
 * use the same text length, and nothing is kept between calls.
 */
#include "QuenvarCore/base/UUID.h"

#include "QuenvarCore/base/Ascii.h"

#include <array>

namespace quenvar {
namespace {

constexpr std::size_t uuidTextLength = 36;

constexpr bool isDashPosition(std::size_t index) noexcept {
    return index == 8 || index == 13 || index == 18 || index == 23;
}

bool isUUIDDigit(char c, UUIDLetters letters) noexcept {
    if (isAsciiDigit(c)) {
        return true;
    }
    const bool upper = c >= 'A' && c <= 'F';
    const bool lower = c >= 'a' && c <= 'f';
    switch (letters) {
    case UUIDLetters::upperCase:
        return upper;
    case UUIDLetters::lowerCase:
        return lower;
    case UUIDLetters::eitherCase:
        return upper || lower;
    }
    return false;
}

} // namespace

std::string randomUUIDText(RandomSource& random) {
    std::array<unsigned char, 16> uuid{};
    random.fill(uuid.data(), uuid.size());
    // The high half of byte 6 prints first in the third group: 0xA7 becomes 0x47, so that group
    // starts with "4".
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40); // version 4
    // Only the top two bits are fixed, so the fourth group starts with 8, 9, A or B.
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(uuidTextLength);
    for (std::size_t index = 0; index < uuid.size(); ++index) {
        // These are byte indexes, not text positions: two digits per byte plus the dashes already
        // written put the dashes at 8, 13, 18 and 23, as isDashPosition expects.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
            text += '-';
        }
        text += digits[uuid[index] >> 4];
        text += digits[uuid[index] & 0x0F];
    }
    return text;
}

std::string randomUUIDText() {
    return randomUUIDText(systemRandomSource());
}

bool isCanonicalUUID(std::string_view text, UUIDLetters letters) noexcept {
    if (text.size() != uuidTextLength) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (isDashPosition(index) ? text[index] != '-' : !isUUIDDigit(text[index], letters)) {
            return false;
        }
    }
    return true;
}

} // namespace quenvar

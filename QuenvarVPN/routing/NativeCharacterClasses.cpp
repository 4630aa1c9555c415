/*
 * Searches text for the first character outside a permitted class, so that readers can refuse a
 * value with one call. The ASCII classes are tested byte by byte against fixed ranges, independent
 * of the locale, and a byte of a multi-byte character counts as an offender. Length and emptiness
 * are left to the caller.
 */
#include "QuenvarVPN/routing/NativeCharacterClasses.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/base/Unicode.h"

#include <algorithm>

namespace quenvar {
namespace {

bool isAlphanumeric(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

bool containsNonBase64URLCharacter(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char c) { return !isAlphanumeric(c) && c != '_' && c != '-'; });
}

bool containsNonIdentifierCharacter(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !isAlphanumeric(c) && c != '-' && c != '.' && c != '_'; });
}

bool containsNonDecimalDigit(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char c) { return !isAsciiDigit(c); });
}

bool containsNonLowercaseHexDigit(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char c) { return !isAsciiDigit(c) && (c < 'a' || c > 'f'); });
}

bool containsNonUppercaseLetter(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char c) { return c < 'A' || c > 'Z'; });
}

// Works on decoded scalars because bytes would mislead: U+0085 is a control character, yet the
// byte 0x85 also ends the ordinary letter U+00C5, written C3 85.
bool containsControlCharacter(std::string_view text) {
    const auto scalars = unicode::scalars(text);
    // General category Cc is exactly U+0000...U+001F and U+007F...U+009F.
    return std::any_of(scalars.begin(), scalars.end(),
                       [](char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); });
}

} // namespace quenvar

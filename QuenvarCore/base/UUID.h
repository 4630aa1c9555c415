#pragma once

#include "QuenvarCore/base/Random.h"

#include <string>
#include <string_view>

namespace quenvar {

// A fresh version-4 UUID in its text form: 8-4-4-4-12 upper-case hexadecimal digits. Throws what the source throws.
std::string randomUUIDText(RandomSource& random);

// The same from the system source.
std::string randomUUIDText();

// Which letters a canonical UUID text may use for the digits a-f.
enum class UUIDLetters {
    upperCase,
    lowerCase,
    eitherCase, // upper and lower case, mixed freely
};

// Whether the text is exactly one UUID in canonical form: 36 characters, hexadecimal digits in groups of 8, 4, 4,
// 4 and 12 joined by "-"; no braces, "urn:uuid:" prefix, white space or other length. Version and variant bits are
// not checked: peers and services hand out UUIDs of every version.
bool isCanonicalUUID(std::string_view text, UUIDLetters letters) noexcept;

} // namespace quenvar

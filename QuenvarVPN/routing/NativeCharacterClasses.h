#pragma once

#include <string_view>

namespace quenvar {

// The character tests of the routing-API readers. Each is true at the first offending character and false for the
// empty text.

// A byte other than A-Z, a-z, 0-9, "_" and "-" (access tokens, probe passwords).
bool containsNonBase64URLCharacter(std::string_view text) noexcept;
// A byte other than A-Z, a-z, 0-9, "-", "." and "_" (identifiers).
bool containsNonIdentifierCharacter(std::string_view text) noexcept;
// A byte other than 0-9 (byte counts).
bool containsNonDecimalDigit(std::string_view text) noexcept;
// A byte other than 0-9 and a-f (configuration revisions).
bool containsNonLowercaseHexDigit(std::string_view text) noexcept;
// A byte other than A-Z (country codes).
bool containsNonUppercaseLetter(std::string_view text) noexcept;
// A Unicode scalar of general category Cc (place names). Ill-formed bytes read as U+FFFD, which is not one.
bool containsControlCharacter(std::string_view text);

} // namespace quenvar

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// Standard base64 (RFC 4648 alphabet "+" and "/") with "=" padding and no line breaks.
std::string encodeBase64(std::string_view bytes);

// The value 0...63 of a standard base64 digit; -1 for any other character.
int base64DigitValue(char c) noexcept;

// The bytes of a standard base64 text, or none. Nothing is skipped: the length must be a multiple of 4, every
// character must be of the alphabet, and "=" may only be the last one or two characters. The unused low bits of a
// padded last group are not checked; callers that need the one canonical text encode the result again and compare.
std::optional<std::string> decodeBase64(std::string_view text);

// The URL-safe alphabet ("-" and "_" in place of "+" and "/") without padding: nonces and passwords that travel in
// JSON and URLs.
std::string encodeBase64URLUnpadded(std::string_view bytes);

// The bytes of a URL-safe unpadded text in its one canonical spelling, or none: only the URL-safe alphabet, no "=",
// a length that a whole number of bytes gives, and the unused low bits of the last digit zero (so that exactly one
// text stands for each value).
std::optional<std::string> decodeCanonicalBase64URLUnpadded(std::string_view text);

} // namespace quenvar

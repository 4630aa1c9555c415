#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenvar {

// The most containers validateJSONStructure lets nest.
inline constexpr std::size_t maximumJSONStructureDepth = 32;

// The strict structural check every configuration and protected payload passes before a JSON parser reads it.
// Throws ClientFailure: size above 10,000,000 bytes (checked first), depth for more than maximumJSONStructureDepth
// nested containers, format unless the bytes are exactly one well-formed JSON value (surrounding white space
// allowed) whose objects name no key twice under foldJSONKey. Depth and format problems are reported in the order one
// left-to-right pass meets them. Keeps no state; linear in the input.
void validateJSONStructure(std::string_view bytes);

// The same check under the name the protected-runtime code uses.
inline constexpr auto& scanJSONStructure = validateJSONStructure;

// The key fold of validateJSONStructure: ASCII letters lower-cased, U+212A KELVIN SIGN as "k", U+017F LONG S as
// "s"; every other character is kept, so "Ж" and "ж" stay different. Expects valid UTF-8.
std::string foldJSONKey(std::string_view key);

} // namespace quenvar

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quenvar {

inline constexpr std::size_t maxExcludedPaths = 128;
// Counted in characters (grapheme clusters).
inline constexpr std::size_t maxExcludedPathCharacters = 1023;

// The application paths a session may exclude: at most 128, each beginning with "/", shorter than 1024 characters
// and without a line feed. The one rule for both sides: the settings refuse to save any other list, and the helper's
// start and protected configure refuse any other (its allow-list checks only that they are strings).
bool validExcludedPaths(const std::vector<std::string>& paths);

} // namespace quenvar

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quenvar {

inline constexpr std::size_t maxExcludedPaths = 128;
// Counted in characters (grapheme clusters), as the application counts them when it saves the list.
inline constexpr std::size_t maxExcludedPathCharacters = 1023;

// The application paths a session may exclude: at most 128, each beginning with "/", shorter than 1024 characters
// and without a line feed. The allow-list checks only that they are strings; start and protected configure both
// check this.
bool validExcludedPaths(const std::vector<std::string>& paths);

} // namespace quenvar

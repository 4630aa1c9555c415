/*
 * Judges a list of excluded paths as a whole: one bad entry refuses it, an empty list passes, and
 * duplicates are not looked for.
 */
#include "QuenvarCore/config/ExcludedPaths.h"

#include "QuenvarCore/base/Unicode.h"

#include <algorithm>

namespace quenvar {

bool validExcludedPaths(const std::vector<std::string>& paths) {
    if (paths.size() > maxExcludedPaths) {
        return false;
    }
    return std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
        return !path.empty() && path.front() == '/' && path.find('\n') == std::string::npos &&
               unicode::graphemeCount(path) <= maxExcludedPathCharacters;
    });
}

} // namespace quenvar

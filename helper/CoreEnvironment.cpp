/*
 * Copies the process environment into owned strings and rebuilds such a list with one variable
 * set, so that a core's variables can differ without touching the helper's own environ.
 */
#include "helper/CoreEnvironment.h"

#include <unistd.h>

extern char** environ;

namespace quenvar {

CoreEnvironment helperProcessEnvironment() {
    CoreEnvironment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    return environment;
}

CoreEnvironment environmentWith(CoreEnvironment environment, std::string_view name, std::string_view value) {
    const std::string entry = std::string(name) + "=" + std::string(value);
    bool placed = false;
    CoreEnvironment result;
    result.reserve(environment.size() + 1);
    for (std::string& existing : environment) {
        // The "=" test keeps longer names apart: for PATH, the entry "PATHS=x" matches four
        // characters but has "S" at index 4, so it stays.
        const bool sameName = existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
                              existing[name.size()] == '=';
        if (!sameName) {
            result.push_back(std::move(existing));
        } else if (!placed) {
            result.push_back(entry);
            placed = true;
        }
    }
    if (!placed) {
        result.push_back(entry);
    }
    return result;
}

} // namespace quenvar

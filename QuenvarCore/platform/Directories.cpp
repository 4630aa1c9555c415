#include "QuenvarCore/platform/Directories.h"

#include "QuenvarCore/platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace quenvar {
namespace {

// The umask may have taken bits from the mode given to mkdir. The directory is opened without following a link, so
// one swapped in since the mkdir is refused rather than its target changed.
void setExactMode(const std::filesystem::path& directory, mode_t mode) {
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), mode) != 0) {
        throw DirectoryError(directory, errno);
    }
}

// "a/b/" and "a/b/." name the directory "a/b": the mode of the last one goes to it, not to a parent.
std::filesystem::path withoutTrailingSeparatorOrDot(std::filesystem::path path) {
    while (!path.has_filename() || path.filename() == ".") {
        std::filesystem::path parent = path.parent_path();
        if (parent.empty() || parent == path) {
            break;
        }
        path = std::move(parent);
    }
    return path;
}

} // namespace

DirectoryError::DirectoryError(std::filesystem::path path, int errorNumber)
    : Error("Could not create the directory " + path.string() + ": " + std::strerror(errorNumber))
    , path_(std::move(path))
    , errorNumber_(errorNumber) {}

void makeDirectories(const std::filesystem::path& directory, mode_t mode, mode_t parentMode) {
    if (directory.empty()) {
        return;
    }
    // Up from the directory to the first one that exists or can be made, then down again: one mkdir when only the
    // last is missing, and on the way down a parent that vanished again is an error rather than another climb.
    std::vector<std::filesystem::path> missing{withoutTrailingSeparatorOrDot(directory)};
    const auto modeOf = [&] {
        return missing.size() == 1 ? mode : parentMode;
    };
    while (true) {
        const std::filesystem::path& deepest = missing.back();
        if (::mkdir(deepest.c_str(), modeOf()) == 0) {
            setExactMode(deepest, modeOf());
            missing.pop_back();
            break;
        }
        if (errno == EEXIST) {
            missing.pop_back();
            break;
        }
        if (errno != ENOENT) {
            throw DirectoryError(deepest, errno);
        }
        std::filesystem::path parent = deepest.parent_path();
        if (parent.empty() || parent == deepest) {
            throw DirectoryError(deepest, ENOENT);
        }
        missing.push_back(std::move(parent));
    }
    while (!missing.empty()) {
        const std::filesystem::path& next = missing.back();
        if (::mkdir(next.c_str(), modeOf()) == 0) {
            setExactMode(next, modeOf());
        } else if (errno != EEXIST) {
            throw DirectoryError(next, errno);
        }
        missing.pop_back();
    }
}

} // namespace quenvar

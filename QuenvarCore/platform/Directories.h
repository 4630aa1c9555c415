#pragma once

#include "QuenvarCore/base/Error.h"

#include <filesystem>
#include <sys/types.h>

namespace quenvar {

// A directory that could not be made: the one whose mkdir (or mode change) failed and the errno it failed with.
class DirectoryError : public Error {
public:
    DirectoryError(std::filesystem::path path, int errorNumber);

    const std::filesystem::path& path() const noexcept { return path_; }
    int errorNumber() const noexcept { return errorNumber_; }

private:
    std::filesystem::path path_;
    int errorNumber_;
};

// mkdir -p: creates `directory` with `mode` and each missing parent with `parentMode`. Every directory it creates
// gets exactly its mode whatever the umask (and without a set-group-ID bit inherited from its parent). What exists
// already is left as it is: symbolic links among the parents are followed, as any path lookup does, and an existing
// last component of any kind, a link included, is left to the caller's own checks (open it with O_NOFOLLOW). An
// empty path does nothing. Throws DirectoryError.
void makeDirectories(const std::filesystem::path& directory, mode_t mode, mode_t parentMode);

} // namespace quenvar

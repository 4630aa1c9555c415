#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quenvar {

// A private write that failed: the step that failed and the errno it failed with.
class PrivateFileError : public Error {
public:
    PrivateFileError(std::string operation, int errorNumber);

    const std::string& operation() const noexcept { return operation_; }
    int errorNumber() const noexcept { return errorNumber_; }

private:
    std::string operation_;
    int errorNumber_;
};

inline constexpr std::string_view defaultPrivateTemporaryPrefix = ".credentials-";

// prefix + the upper-case text of a fresh random UUID (8-4-4-4-12 hexadecimal digits).
std::string privateTemporaryName(std::string_view prefix = defaultPrivateTemporaryPrefix);

// Replaces the file `name` inside the open directory `directoryFd` with `bytes`, atomically: an exclusively
// created 0600 temporary file in the same directory is written, synced and renamed over the target, then the
// directory is synced (a failure of that last sync is ignored: the rename has happened). A symbolic link at the
// target is refused (ELOOP) and never followed. The directory's own mode is never changed. On failure the
// temporary file is removed, the previous file is untouched and PrivateFileError is thrown.
void writePrivateFileAtomicallyAt(int directoryFd, std::string_view name, std::string_view bytes,
                                  std::string_view temporaryPrefix = defaultPrivateTemporaryPrefix);

// The same for a path: its parent directory is opened with O_DIRECTORY|O_NOFOLLOW, so a symbolic link as the
// last component of the directory is refused too. The directory must exist.
void writePrivateFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                std::string_view temporaryPrefix = defaultPrivateTemporaryPrefix);

// Opens a directory read-only without following a symbolic link in its last component; invalid, with errno set,
// on failure.
UniqueFd openDirectoryNoFollow(const std::filesystem::path& directory) noexcept;

// A directory only `owner` may enter, for files that hold secrets: created 0700 when missing (missing parents with
// `parentMode`), then opened without following a link. A link is refused (ELOOP), so is something that is not a
// directory (ENOTDIR) and a directory of another owner (EPERM), who could widen it again or swap files in it; any
// other mode is narrowed to 0700 before the caller writes into it. Throws PrivateFileError naming the step and, in
// it, the directory by `name` ("open state directory", "state directory owner").
UniqueFd openOwnedPrivateDirectory(const std::filesystem::path& directory, uid_t owner, mode_t parentMode,
                                   std::string_view name = "directory");

} // namespace quenvar

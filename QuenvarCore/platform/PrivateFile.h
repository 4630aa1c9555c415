#pragma once

#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <filesystem>
#include <string>
#include <string_view>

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

} // namespace quenvar

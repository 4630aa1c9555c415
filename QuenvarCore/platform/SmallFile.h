#pragma once

#include "QuenvarCore/platform/UniqueFd.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// A small file read whole, or why it was not.
struct SmallFileRead {
    std::optional<std::string> bytes;
    // Without bytes: ENOENT when there is no file, ELOOP for a symbolic link at the name, EINVAL for anything but a
    // regular file, EFBIG for one of more than the limit, else the errno of the call that failed.
    int errorNumber = 0;
};

// Opens the regular file `name` under the open directory `directoryFd` (or AT_FDCWD) for reading: a symbolic link
// as its last component is refused and never followed, and a FIFO or device is refused without waiting for a writer
// or touching the device's state (non-blocking, no controlling terminal). Invalid, with `errorNumber` set as above,
// on failure.
UniqueFd openRegularFileAt(int directoryFd, const std::string& name, int& errorNumber) noexcept;

// The whole of the regular file, opened as openRegularFileAt does, when it holds at most `limit` bytes; one that
// grows past the limit while it is read is refused too.
SmallFileRead readSmallRegularFileAt(int directoryFd, const std::string& name, std::size_t limit);
SmallFileRead readSmallRegularFile(const std::filesystem::path& path, std::size_t limit);

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// One small private file of the application (device credentials, subscription snapshots): a hardened read and an
// atomic write. Files are strictly smaller than maximumBytes. Every refusal is the same failure() without detail,
// so the caller shows one message. "The user" is the process's real user (getuid()). No descriptor is held
// between calls.
class CredentialFile {
public:
    CredentialFile(std::filesystem::path url, std::size_t maximumBytes);

    // The target file; its parent is the private 0700 directory.
    const std::filesystem::path& url() const noexcept { return url_; }
    std::size_t maximumBytes() const noexcept { return maximumBytes_; }

    // The whole content, or nothing when the file does not exist. Refuses anything but the user's own regular
    // file with one hard link and a size in 1..maximumBytes-1; repairs the mode of an accepted file to 0600.
    std::optional<std::string> read() const;

    // Replaces the file atomically with `content` (1..maximumBytes-1 bytes). A missing directory is created with
    // mode 0700 (PrivateFileError when that fails); an existing one must be the user's own and is set to 0700.
    void write(std::string_view content) const;

    // SystemError {QuenvarCredentialFile, 1, localized ui.couldNotSafelyReadOrSaveTheSubscriptionCheck}.
    static SystemError failure();

private:
    std::filesystem::path url_;
    std::size_t maximumBytes_;
};

} // namespace quenvar

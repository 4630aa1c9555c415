#pragma once

#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/base/Random.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace quenvar {

// The runtime's own directory, "ProtectedRuntime" in the helper's state directory: the owner's alone (0700), holding
// the device key and the documents of the running core. Core documents carry the bootstrap password and the
// session's secrets, so each is 0600 from the moment it exists, and each goes again with its core.
class RuntimeDirectory {
public:
    static constexpr std::string_view directoryName = "ProtectedRuntime";
    static constexpr std::string_view deviceKeyName = "device.key";
    static constexpr std::string_view bootstrapCoreName = "bootstrap-core.json";
    static constexpr std::string_view coreName = "core.json";
    static constexpr std::size_t deviceKeyBytes = 32;

    // Creates the directory when missing (the state directory too, 0700 as the helper makes it) and holds it open.
    // A link, something that is not a directory and a directory of another owner are refused, at either level
    // (PrivateFileError).
    static RuntimeDirectory open(const SystemPaths& paths, uid_t owner);

    const std::filesystem::path& path() const noexcept { return path_; }

    // The device key: 32 bytes in a regular file of the owner's, 0600, with one link. Throws
    // NativeDesktopRuntimeFailure unavailable when it is missing or is anything else.
    std::string deviceKey() const;
    // The device key, made from `random` and written first when there is none yet. An existing file that is not a
    // key is refused as by deviceKey(), never replaced: envelopes sealed with it would fail without a word.
    std::string deviceKeyMadeAtFirstUse(RandomSource& random) const;

    // Writes a core document atomically, 0600 from creation (PrivateFileError); its path.
    std::filesystem::path writeDocument(std::string_view name, std::string_view bytes) const;
    // Removes it; nothing when it is gone already.
    void removeDocument(std::string_view name) const noexcept;
    // What a runtime that was killed left: both core documents and half-written temporary ones. The device key
    // stays.
    void removeLeftovers() const noexcept;

private:
    RuntimeDirectory(std::filesystem::path path, UniqueFd fd, uid_t owner)
        : path_(std::move(path))
        , fd_(std::move(fd))
        , owner_(owner) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    uid_t owner_;
};

} // namespace quenvar

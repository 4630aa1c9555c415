#pragma once

#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace quenvar {

inline constexpr std::string_view runtimeConfigurationFileName = "runtime.json";
inline constexpr std::string_view singBoxConfigurationFileName = "sing-box.json";

// The cores' configuration files in the helper's state directory. They carry the session password, so the
// directory is the owner's alone and each file is 0600 from the moment it exists.
class RuntimeFiles {
public:
    // Creates the state directory (missing parents 0755, itself 0700) and holds it open. Refuses, with
    // PrivateFileError, a symbolic link (ELOOP), something that is not a directory (ENOTDIR) and a directory that
    // `owner` does not own (EPERM); an existing directory with any other mode is narrowed to 0700 before anything is
    // written into it.
    static RuntimeFiles open(const SystemPaths& paths, uid_t owner = 0);

    // Atomic replacement: an exclusively created 0600 temporary file, synced and renamed over the name; a symbolic
    // link at the name is refused. Throws PrivateFileError.
    void writeRuntimeConfiguration(std::string_view bytes) const;
    void writeSingBoxConfiguration(std::string_view bytes) const;

    // The paths the cores are started with.
    std::filesystem::path runtimeConfigurationPath() const { return directory_ / runtimeConfigurationFileName; }
    std::filesystem::path singBoxConfigurationPath() const { return directory_ / singBoxConfigurationFileName; }

private:
    RuntimeFiles(std::filesystem::path directory, UniqueFd fd)
        : directory_(std::move(directory))
        , fd_(std::move(fd)) {}

    std::filesystem::path directory_;
    UniqueFd fd_;
};

} // namespace quenvar

#include "helper/RuntimeFiles.h"

#include "QuenvarCore/platform/PrivateFile.h"

#include <sys/stat.h>

namespace quenvar {
namespace {

constexpr std::string_view temporaryPrefix = ".runtime-";
// /var/lib and the like, should they be missing: root's, readable by all, as the system's own.
constexpr mode_t parentDirectoryMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

} // namespace

RuntimeFiles RuntimeFiles::open(const SystemPaths& paths, uid_t owner) {
    // Another owner could widen the mode again or swap the files under the helper.
    const std::filesystem::path& directory = paths.helperStateDirectory;
    return RuntimeFiles(directory, openOwnedPrivateDirectory(directory, owner, parentDirectoryMode, "state directory"));
}

void RuntimeFiles::writeRuntimeConfiguration(std::string_view bytes) const {
    writePrivateFileAtomicallyAt(fd_.get(), runtimeConfigurationFileName, bytes, temporaryPrefix);
}

void RuntimeFiles::writeSingBoxConfiguration(std::string_view bytes) const {
    writePrivateFileAtomicallyAt(fd_.get(), singBoxConfigurationFileName, bytes, temporaryPrefix);
}

} // namespace quenvar

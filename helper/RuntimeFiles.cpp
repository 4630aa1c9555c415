#include "helper/RuntimeFiles.h"

#include "QuenvarCore/platform/Directories.h"
#include "QuenvarCore/platform/PrivateFile.h"

#include <cerrno>
#include <sys/stat.h>

namespace quenvar {
namespace {

constexpr std::string_view temporaryPrefix = ".runtime-";
constexpr mode_t directoryMode = S_IRWXU;
// /var/lib and the like, should they be missing: root's, readable by all, as the system's own.
constexpr mode_t parentDirectoryMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

} // namespace

RuntimeFiles RuntimeFiles::open(const SystemPaths& paths, uid_t owner) {
    const std::filesystem::path& directory = paths.helperStateDirectory;
    try {
        makeDirectories(directory, directoryMode, parentDirectoryMode);
    } catch (const DirectoryError& error) {
        throw PrivateFileError(error.path() == directory ? "create state directory" : "create parent directories",
                               error.errorNumber());
    }
    UniqueFd fd = openDirectoryNoFollow(directory);
    if (!fd) {
        int openError = errno;
        // With O_DIRECTORY the kernel reports a link as "not a directory"; name it for what it is.
        struct stat link {};
        if (openError == ENOTDIR && ::lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            openError = ELOOP;
        }
        throw PrivateFileError("open state directory", openError);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw PrivateFileError("fstat state directory", errno);
    }
    // Another owner could widen the mode again or swap the files under the helper.
    if (status.st_uid != owner) {
        throw PrivateFileError("state directory owner", EPERM);
    }
    if ((status.st_mode & 07777) != directoryMode && ::fchmod(fd.get(), directoryMode) != 0) {
        throw PrivateFileError("fchmod state directory", errno);
    }
    return RuntimeFiles(directory, std::move(fd));
}

void RuntimeFiles::writeRuntimeConfiguration(std::string_view bytes) const {
    writePrivateFileAtomicallyAt(fd_.get(), runtimeConfigurationFileName, bytes, temporaryPrefix);
}

void RuntimeFiles::writeSingBoxConfiguration(std::string_view bytes) const {
    writePrivateFileAtomicallyAt(fd_.get(), singBoxConfigurationFileName, bytes, temporaryPrefix);
}

} // namespace quenvar

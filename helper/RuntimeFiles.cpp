#include "helper/RuntimeFiles.h"

#include "QuenvarCore/platform/PrivateFile.h"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

namespace quenvar {
namespace {

constexpr std::string_view temporaryPrefix = ".runtime-";
constexpr mode_t directoryMode = S_IRWXU;

} // namespace

RuntimeFiles RuntimeFiles::open(const SystemPaths& paths, uid_t owner) {
    const std::filesystem::path& directory = paths.helperStateDirectory;
    std::error_code error;
    std::filesystem::create_directories(directory.parent_path(), error);
    if (error) {
        throw PrivateFileError("create parent directories", error.value());
    }
    if (::mkdir(directory.c_str(), directoryMode) != 0 && errno != EEXIST) {
        throw PrivateFileError("create state directory", errno);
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

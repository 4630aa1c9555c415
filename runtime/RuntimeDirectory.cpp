/*
 * Holds one private directory open and reaches the files in it relative to that descriptor, so
 * that a later change of the path does not lead it elsewhere. The device key always goes through
 * the same strict read, whether it was found or has just been made. Documents are written under
 * temporary names with a prefix of their own, which is how the clean-up finds unfinished ones.
 */
#include "runtime/RuntimeDirectory.h"

#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quenvar {
namespace {

// removeLeftovers deletes whatever starts with this, so no file that must stay may have such a
// name.
constexpr std::string_view documentTemporaryPrefix = ".core-";
constexpr std::string_view keyTemporaryPrefix = ".device-key-";
// /var/lib and the like, should they be missing: root's, readable by all, as the system's own.
constexpr mode_t systemParentMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

[[noreturn]] void unavailable() {
    throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::unavailable);
}

} // namespace

RuntimeDirectory RuntimeDirectory::open(const SystemPaths& paths, uid_t owner) {
    // The state directory first, with the helper's own rules, so that a link there is refused rather than followed.
    openOwnedPrivateDirectory(paths.helperStateDirectory, owner, systemParentMode);
    std::filesystem::path path = paths.helperStateDirectory / directoryName;
    UniqueFd fd = openOwnedPrivateDirectory(path, owner, S_IRWXU);
    return RuntimeDirectory(std::move(path), std::move(fd), owner);
}

std::string RuntimeDirectory::deviceKey() const {
    const std::string name(deviceKeyName);
    // O_NONBLOCK keeps the open from hanging on a FIFO before its type is known. The checks below
    // use fstat on this descriptor, so they hold for the very file that is read.
    const UniqueFd file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner_ ||
        (status.st_mode & 07777) != 0600 || status.st_nlink != 1 ||
        status.st_size != static_cast<off_t>(deviceKeyBytes)) {
        unavailable();
    }
    std::string key(deviceKeyBytes, '\0');
    std::size_t filled = 0;
    while (filled < key.size()) {
        const ssize_t count = ::read(file.get(), key.data() + filled, key.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 means that the file shrank after the size check; a short key is never
        // returned.
        if (count <= 0) {
            unavailable();
        }
        filled += static_cast<std::size_t>(count);
    }
    return key;
}

std::string RuntimeDirectory::deviceKeyMadeAtFirstUse(RandomSource& random) const {
    struct stat status {};
    const std::string name(deviceKeyName);
    // Only a name that does not exist leads to a new key. A dangling link counts as existing
    // because it is not followed, and any other error is left for deviceKey() to refuse.
    if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        std::string key(deviceKeyBytes, '\0');
        random.fill(reinterpret_cast<unsigned char*>(key.data()), key.size());
        writePrivateFileAtomicallyAt(fd_.get(), deviceKeyName, key, keyTemporaryPrefix);
    }
    return deviceKey();
}

std::filesystem::path RuntimeDirectory::writeDocument(std::string_view name, std::string_view bytes) const {
    writePrivateFileAtomicallyAt(fd_.get(), name, bytes, documentTemporaryPrefix);
    return path_ / name;
}

void RuntimeDirectory::removeDocument(std::string_view name) const noexcept {
    ::unlinkat(fd_.get(), std::string(name).c_str(), 0);
}

void RuntimeDirectory::removeLeftovers() const noexcept {
    removeDocument(bootstrapCoreName);
    removeDocument(coreName);
    // A second descriptor for the listing: readdir moves the offset of the one it reads.
    const int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR* entries = ::fdopendir(listing);
    // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only here
    // must it be closed by hand.
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    // Names are copied and removed after the listing: readdir may reuse its entry, and removing
    // files during the walk leaves open which entries still turn up.
    std::vector<std::string> temporaries;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view entryName(entry->d_name);
        if (entryName.starts_with(documentTemporaryPrefix)) {
            temporaries.emplace_back(entryName);
        }
    }
    ::closedir(entries);
    for (const std::string& temporary : temporaries) {
        removeDocument(temporary);
    }
}

} // namespace quenvar

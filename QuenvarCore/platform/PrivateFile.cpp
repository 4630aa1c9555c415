/*
 * Creates and replaces files that only their owner may read, reporting each failed step as a
 * PrivateFileError with its errno. The path-based write opens the parent directory and passes its
 * descriptor to writePrivateFileAtomicallyAt, which does everything relative to that descriptor,
 * so check, temporary file and rename all concern the same directory. openOwnedPrivateDirectory is
 * a separate entry that prepares a directory and returns a descriptor suited to that second
 * function.
 */
#include "QuenvarCore/platform/PrivateFile.h"

#include "QuenvarCore/base/UUID.h"
#include "QuenvarCore/platform/Directories.h"
#include "QuenvarCore/platform/WriteAll.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

std::string describe(const std::string& operation, int errorNumber) {
    return "Could not write a private file: " + operation + ": " + std::strerror(errorNumber);
}

[[noreturn]] void fail(const char* operation, int errorNumber) {
    throw PrivateFileError(operation, errorNumber);
}

} // namespace

// The base is initialised before the members, so describe still sees the text that operation_ then
// takes over by move.
PrivateFileError::PrivateFileError(std::string operation, int errorNumber)
    : Error(describe(operation, errorNumber))
    , operation_(std::move(operation))
    , errorNumber_(errorNumber) {}

std::string privateTemporaryName(std::string_view prefix) {
    std::string name(prefix);
    try {
        name += randomUUIDText();
    } catch (const Error&) {
        fail("random UUID", EIO);
    }
    return name;
}

UniqueFd openDirectoryNoFollow(const std::filesystem::path& directory) noexcept {
    return UniqueFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openOwnedPrivateDirectory(const std::filesystem::path& directory, uid_t owner, mode_t parentMode,
                                   std::string_view name) {
    constexpr mode_t privateMode = S_IRWXU;
    const std::string named(name);
    try {
        makeDirectories(directory, privateMode, parentMode);
    } catch (const DirectoryError& error) {
        throw PrivateFileError(error.path() == directory ? "create " + named : "create parent directories",
                               error.errorNumber());
    }
    UniqueFd fd = openDirectoryNoFollow(directory);
    if (!fd) {
        // Saved at once, because the lstat below may overwrite errno.
        int openError = errno;
        // With O_DIRECTORY the kernel reports a link as "not a directory"; name it for what it is.
        struct stat link {};
        if (openError == ENOTDIR && ::lstat(directory.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            openError = ELOOP;
        }
        throw PrivateFileError("open " + named, openError);
    }
    // Owner and mode are taken from the open descriptor, so they describe the directory that was
    // opened even if the path has since been renamed.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw PrivateFileError("fstat " + named, errno);
    }
    if (status.st_uid != owner) {
        throw PrivateFileError(named + " owner", EPERM);
    }
    // The mask includes the setuid, setgid and sticky bits, so 02700 is narrowed just as 0750 is.
    if ((status.st_mode & 07777) != privateMode && ::fchmod(fd.get(), privateMode) != 0) {
        throw PrivateFileError("fchmod " + named, errno);
    }
    return fd;
}

void writePrivateFileAtomicallyAt(int directoryFd, std::string_view name, std::string_view bytes,
                                  std::string_view temporaryPrefix) {
    const std::string target(name);
    // The name must be a single component, since something like "../x" would lead out of
    // directoryFd.
    if (target.empty() || target == "." || target == ".." || target.find('/') != std::string::npos) {
        fail("target name", EINVAL);
    }
    struct stat existing {};
    if (::fstatat(directoryFd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(existing.st_mode)) {
            fail("target", ELOOP);
        }
    } else if (errno != ENOENT) {
        // ENOENT is the ordinary first write; any other error leaves it unknown whether the target
        // is a link, so nothing is created.
        fail("fstatat target", errno);
    }

    const std::string temporary = privateTemporaryName(temporaryPrefix);
    // With O_EXCL a name already in use fails with EEXIST, and that file is left alone because
    // abandon is not involved yet.
    UniqueFd file(::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           S_IRUSR | S_IWUSR));
    if (!file) {
        fail("create temporary file", errno);
    }
    // The error number arrives by value, read from errno before the close and unlink here can
    // change it.
    auto abandon = [&](const char* operation, int errorNumber) {
        file.reset();
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        fail(operation, errorNumber);
    };
    // The umask may have taken bits from 0600; the file must be exactly 0600 before it gets its name.
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
        abandon("fchmod temporary file", errno);
    }
    if (int error = writeAll(file.get(), bytes); error != 0) {
        abandon("write temporary file", error);
    }
    // The contents must reach the disk before the rename, or a crash could leave the target's name
    // on an incomplete file.
    if (::fsync(file.get()) != 0) {
        abandon("fsync temporary file", errno);
    }
    if (::renameat(directoryFd, temporary.c_str(), directoryFd, target.c_str()) != 0) {
        abandon("rename temporary file", errno);
    }
    // The new name is in place; a failing directory sync cannot undo that, so it is not reported.
    ::fsync(directoryFd);
}

void writePrivateFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                std::string_view temporaryPrefix) {
    std::filesystem::path directory = target.parent_path();
    // A bare file name has an empty parent path, which open would reject, so the current directory
    // stands in.
    if (directory.empty()) {
        directory = ".";
    }
    UniqueFd directoryFd = openDirectoryNoFollow(directory);
    if (!directoryFd) {
        fail("open directory", errno);
    }
    // A target ending in a slash has an empty file name, which the callee refuses with EINVAL.
    writePrivateFileAtomicallyAt(directoryFd.get(), target.filename().native(), bytes, temporaryPrefix);
}

} // namespace quenvar

/*
 * Reads and replaces one small file that must belong to the process's real user. Reading checks
 * the opened descriptor instead of the path, so the file that was checked is the one that is read.
 * Writing prepares the parent directory, holds it by descriptor, inspects any existing entry
 * relative to it and passes the same descriptor to the atomic writer.
 */
#include "QuenvarCore/platform/CredentialFile.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/platform/Directories.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

constexpr mode_t privateFileMode = S_IRUSR | S_IWUSR;
constexpr mode_t privateDirectoryMode = S_IRWXU;

[[noreturn]] void refuse() {
    throw CredentialFile::failure();
}

std::filesystem::path parentOf(const std::filesystem::path& path) {
    // A bare file name has an empty parent, which could not be opened as a directory; "token"
    // therefore gives ".".
    std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

} // namespace

CredentialFile::CredentialFile(std::filesystem::path url, std::size_t maximumBytes)
    : url_(std::move(url))
    , maximumBytes_(maximumBytes) {}

SystemError CredentialFile::failure() {
    return SystemError(errorDomain::credentialFile, 1, localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck"));
}

std::optional<std::string> CredentialFile::read() const {
    // O_NONBLOCK so that a named pipe at the path cannot stall the open.
    UniqueFd fd(::open(url_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        refuse();
    }
    struct stat status {};
    // The upper bound is exclusive: with a maximum of 100, a file of 99 bytes passes and one of
    // 100 is refused. An empty file is refused too, unlike a missing one.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
        status.st_nlink != 1 || status.st_size <= 0 || static_cast<std::uintmax_t>(status.st_size) >= maximumBytes_) {
        refuse();
    }
    // Done only after the ownership and link checks, so the mode of a file that is refused by them
    // stays untouched.
    if (::fchmod(fd.get(), privateFileMode) != 0) {
        refuse();
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    // One byte of room beyond the size shows a file that grew since the status query.
    std::string content(size + 1, '\0');
    std::size_t total = 0;
    while (total < content.size()) {
        ssize_t got = ::read(fd.get(), content.data() + total, content.size() - total);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            refuse();
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    // A smaller total means the file shrank while being read, a larger one that it grew; neither
    // is a consistent snapshot.
    if (total != size) {
        refuse();
    }
    content.resize(size);
    return content;
}

void CredentialFile::write(std::string_view content) const {
    // The same bounds as in read(), so what is written here is not later refused for its size.
    if (content.empty() || content.size() >= maximumBytes_) {
        refuse();
    }
    const std::filesystem::path directory = parentOf(url_);
    const std::string name = url_.filename().native();
    // The name is used as a single entry inside the opened directory, so it must not denote that
    // directory or its parent.
    if (name.empty() || name == "." || name == "..") {
        refuse();
    }
    // Intermediate symbolic links are followed; an existing last component is left to the checks that follow.
    try {
        makeDirectories(directory, privateDirectoryMode, privateDirectoryMode);
    } catch (const DirectoryError& error) {
        throw PrivateFileError("mkdir " + error.path().string(), error.errorNumber());
    }

    UniqueFd directoryFd = openDirectoryNoFollow(directory);
    struct stat status {};
    if (!directoryFd || ::fstat(directoryFd.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::getuid() || ::fchmod(directoryFd.get(), privateDirectoryMode) != 0) {
        refuse();
    }

    // A link at the name is examined itself and fails the regular-file test. A missing entry is
    // the normal first write.
    if (::fstatat(directoryFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(status.st_mode) || status.st_uid != ::getuid() || status.st_nlink != 1) {
            refuse();
        }
    } else if (errno != ENOENT) {
        refuse();
    }

    try {
        writePrivateFileAtomicallyAt(directoryFd.get(), name, content);
    } catch (const PrivateFileError&) {
        refuse();
    }
}

} // namespace quenvar

/*
 * Builds a scratch tree for one test and takes it down again. The constructor makes the root with
 * mkdtemp and then swaps the process umask; the destructor puts the umask back and deletes the
 * tree. In between, the methods that create entries resolve the name through path(), make missing
 * parents through makeParents and turn a failed system call into an exception through throwErrno.
 * The umask belongs to the whole process, so objects whose lives overlap must end in the reverse
 * order of their making for the right mask to come back.
 */
#include "tests/support/TempDirectory.h"

#include "QuenvarCore/platform/Directories.h"
#include "QuenvarCore/platform/WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quenvar::test {
namespace {

// Reads errno, so it belongs right after the failed call; a caller that got its error another way
// stores it in errno first.
[[noreturn]] void throwErrno(const std::string& call, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), call + " " + path.string());
}

// Only an absolute TMPDIR counts. A relative one would tie the root to the working directory, and
// a test that changes directory would leave the tree behind; unset, empty or "tmp" all give /tmp.
std::filesystem::path temporaryBase() {
    const char* base = std::getenv("TMPDIR");
    if (base != nullptr && base[0] == '/') {
        return base;
    }
    return "/tmp";
}

// Removes `name` inside `parentFd` and, for a directory, everything under it, without following symbolic links.
// Directories are made searchable first so that a test that left one at 0000 still gets cleaned up.
void removeTree(int parentFd, const char* name) {
    struct stat status {};
    if (::fstatat(parentFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        ::unlinkat(parentFd, name, 0);
        return;
    }
    ::fchmodat(parentFd, name, 0700, 0);
    // O_NOFOLLOW makes the open fail if the name is a symbolic link by now, so the walk cannot
    // leave the tree.
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // From here the stream owns fd and closedir closes it; only when fdopendir fails does fd need
    // its own close.
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        ::close(fd);
        return;
    }
    // The names are collected before anything is removed, because what readdir returns while the
    // directory is being changed is unspecified.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
        std::string child = entry->d_name;
        if (child != "." && child != "..") {
            names.push_back(std::move(child));
        }
    }
    for (const std::string& child : names) {
        removeTree(::dirfd(directory), child.c_str());
    }
    ::closedir(directory);
    ::unlinkat(parentFd, name, AT_REMOVEDIR);
}

// Turns DirectoryError into std::system_error, the one exception type the class promises its
// callers.
void makeParents(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) {
        return;
    }
    try {
        makeDirectories(parent, 0700, 0700);
    } catch (const DirectoryError& error) {
        throw std::system_error(error.errorNumber(), std::generic_category(), "mkdir " + error.path().string());
    }
}

struct stat lstatOrThrow(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        throwErrno("lstat", path);
    }
    return status;
}

} // namespace

// mkdtemp replaces the X's in place, so the pattern is a writable string and holds the real name
// afterwards. The umask changes last: if mkdtemp fails, no destructor runs and the process mask is
// still untouched.
TempDirectory::TempDirectory(mode_t umask) {
    std::string pattern = (temporaryBase() / "quenvar-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throwErrno("mkdtemp", pattern);
    }
    root_ = pattern;
    previousUmask_ = ::umask(umask);
}

// removeTree returns quietly when a step fails, so an entry that cannot be removed stays behind
// without an exception leaving the destructor.
TempDirectory::~TempDirectory() {
    ::umask(previousUmask_);
    removeTree(AT_FDCWD, root_.c_str());
}

bool TempDirectory::canChown() {
    return ::geteuid() == 0;
}

std::filesystem::path TempDirectory::path(std::string_view relative) const {
    // Appending an absolute path would replace root_ altogether, so callers must pass relative
    // names.
    return relative.empty() ? root_ : root_ / relative;
}

void TempDirectory::setUmask(mode_t umask) {
    ::umask(umask);
}

std::filesystem::path TempDirectory::writeFile(std::string_view relative, std::string_view bytes, mode_t mode) {
    const std::filesystem::path file = path(relative);
    makeParents(file);
    // An existing file is truncated and keeps its inode, so hard links and bind mounts of it see
    // the new bytes. A symbolic link at the last component fails the open.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throwErrno("open", file);
    }
    if (const int error = writeAll(fd, bytes); error != 0) {
        ::close(fd);
        // writeAll hands back its error as a value and close may overwrite errno, so it is stored
        // again for throwErrno.
        errno = error;
        throwErrno("write", file);
    }
    // The mode given to open passes through the umask, while fchmod does not: with umask 022, 0666
    // would become 0644 at open but stays 0666 here. Setting it after the write also lets a mode
    // without write permission work.
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        throwErrno("fchmod", file);
    }
    ::close(fd);
    return file;
}

std::filesystem::path TempDirectory::makeDirectory(std::string_view relative, mode_t mode) {
    const std::filesystem::path directory = path(relative);
    makeParents(directory);
    // Unlike the parents, the directory itself must be new; an existing one fails with EEXIST.
    if (::mkdir(directory.c_str(), 0700) != 0) {
        throwErrno("mkdir", directory);
    }
    if (::chmod(directory.c_str(), mode) != 0) {
        throwErrno("chmod", directory);
    }
    return directory;
}

std::filesystem::path TempDirectory::plantSymlink(const std::filesystem::path& target, std::string_view relative) {
    const std::filesystem::path link = path(relative);
    makeParents(link);
    // The target is stored as given and need not exist, so dangling links can be planted.
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        throwErrno("symlink", link);
    }
    return link;
}

std::filesystem::path TempDirectory::plantFIFO(std::string_view relative) {
    const std::filesystem::path fifo = path(relative);
    makeParents(fifo);
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throwErrno("mkfifo", fifo);
    }
    return fifo;
}

std::filesystem::path TempDirectory::plantHardLink(std::string_view existingRelative, std::string_view relative) {
    const std::filesystem::path link = path(relative);
    makeParents(link);
    if (::link(path(existingRelative).c_str(), link.c_str()) != 0) {
        throwErrno("link", link);
    }
    return link;
}

void TempDirectory::chmod(std::string_view relative, mode_t mode) {
    // Follows a symbolic link to its target, unlike chown below.
    if (::chmod(path(relative).c_str(), mode) != 0) {
        throwErrno("chmod", path(relative));
    }
}

void TempDirectory::chown(std::string_view relative, uid_t uid, gid_t gid) {
    if (::lchown(path(relative).c_str(), uid, gid) != 0) {
        throwErrno("lchown", path(relative));
    }
}

mode_t TempDirectory::readMode(std::string_view relative) const {
    // The mask drops the file type bits: a regular file's 0100644 becomes 0644.
    return lstatOrThrow(path(relative)).st_mode & 07777;
}

uid_t TempDirectory::readOwner(std::string_view relative) const {
    return lstatOrThrow(path(relative)).st_uid;
}

std::string TempDirectory::readFile(std::string_view relative) const {
    const std::filesystem::path file = path(relative);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; such a FIFO then reads as
    // empty.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("open", file);
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            throwErrno("read", file);
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

bool TempDirectory::exists(std::string_view relative) const {
    struct stat status {};
    // Any lstat failure counts as absent, a parent that may not be searched included.
    return ::lstat(path(relative).c_str(), &status) == 0;
}

std::vector<std::string> TempDirectory::list(std::string_view relative) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path(relative))) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quenvar::test

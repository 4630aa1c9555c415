/*
 * Reads a small file whole through one descriptor, so that the kind check, the size check and the
 * reads all concern the same open file even if the name is replaced meanwhile. Both readers end in
 * readSmallRegularFileAt, which gives either bytes or an error number and never a partial content.
 */
#include "QuenvarCore/platform/SmallFile.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {

UniqueFd openRegularFileAt(int directoryFd, const std::string& name, int& errorNumber) noexcept {
    UniqueFd fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        errorNumber = errno;
        return fd;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        // Saved before the return, because closing fd on the way out may change errno.
        errorNumber = errno;
        return UniqueFd();
    }
    if (!S_ISREG(status.st_mode)) {
        errorNumber = EINVAL;
        return UniqueFd();
    }
    errorNumber = 0;
    return fd;
}

SmallFileRead readSmallRegularFileAt(int directoryFd, const std::string& name, std::size_t limit) {
    SmallFileRead result;
    const UniqueFd fd = openRegularFileAt(directoryFd, name, result.errorNumber);
    if (!fd) {
        return result;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        result.errorNumber = errno;
        return result;
    }
    // An early refusal from the reported size; the loop below still counts, since the file can
    // grow after this.
    if (static_cast<std::uintmax_t>(status.st_size) > limit) {
        result.errorNumber = EFBIG;
        return result;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            result.errorNumber = errno;
            return result;
        }
        if (got == 0) {
            break;
        }
        // A file that grows while it is read is refused like one that was too large from the start.
        if (static_cast<std::size_t>(got) > limit - bytes.size()) {
            // The subtraction above cannot wrap, as bytes never exceeds the limit: with a limit of
            // 10 and 8 bytes held, a read of 3 is more than the 2 left and ends here.
            result.errorNumber = EFBIG;
            return result;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    // An empty file arrives here too and gives an empty string, which differs from the absent
    // bytes of a failure.
    result.bytes = std::move(bytes);
    return result;
}

SmallFileRead readSmallRegularFile(const std::filesystem::path& path, std::size_t limit) {
    return readSmallRegularFileAt(AT_FDCWD, path.string(), limit);
}

} // namespace quenvar

/*
 * Identifies a running process by hashing the executable behind its /proc entry. The file is
 * opened once, and its ownership check and its hash both use that one descriptor, so they speak of
 * the same file even if the path changes meantime. The pidfd is asked last, after the bytes are
 * read, and any failure on the way gives no identity.
 */
#include "QuenvarCore/platform/linux/ExecutableCodeIdentity.h"

#include "QuenvarCore/platform/SocketPeer.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace quenvar {
namespace {

constexpr std::size_t cdhashBytes = 20;

// An open file that has been deleted can still be read, but its link count is 0; that is how a
// removed executable is told apart.
bool isValidExecutable(const struct stat& status) noexcept {
    return isRootOwnedUnwritableFile(status) && status.st_nlink > 0;
}

// Reads from the descriptor's current offset to the end in 64 KiB pieces, so the caller passes a
// freshly opened one. Returns raw bytes, the first 20 of the 32 that SHA-256 gives.
std::optional<std::string> sha256Prefix(int fd) noexcept {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<unsigned char, 65536> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
            return std::nullopt;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length < cdhashBytes) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), cdhashBytes);
}

} // namespace

// Mode 0755 passes, 0775 fails on the group's write bit.
bool isRootOwnedUnwritableFile(const struct stat& status) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> ExecutableCodeIdentity::validCDHash(pid_t pid, int pidfd) noexcept {
    // Building the path and the strings may allocate and throw, which must not leave a noexcept
    // function.
    try {
        if (pid <= 0 || pidfd < 0) {
            return std::nullopt;
        }
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        const UniqueFd file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!file || ::fstat(file.get(), &status) != 0 || !isValidExecutable(status)) {
            return std::nullopt;
        }
        std::optional<std::string> digest = sha256Prefix(file.get());
        if (!digest || !isPidfdAlive(pidfd)) {
            return std::nullopt;
        }
        return cdhashHexString(*digest);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace quenvar

/*
 * Launches an executable only after its bytes, owner and signature on disk have been checked, and
 * can hold one short bootstrap conversation with it. Data flows one way: the checked directories
 * give a descriptor, the executable and its signature are opened relative to that descriptor, and
 * the digest of the bytes read feeds both the comparison with the expected digest and the signed
 * identity. The launch comes last, so a failed check starts no process. The bootstrap builds on
 * that launch and retires the child before it reports success or failure.
 */
#include "QuenvarCore/runtime/NativeDesktopRuntimeLauncher.h"

#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/platform/CodeIdentity.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/Ed25519SignedIdentityVerifier.h"
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <array>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

namespace quenvar {
namespace {

using Code = NativeDesktopRuntimeFailureCode;

// The leading 20 of the 32 SHA-256 bytes form the CDHash, which is 40 hexadecimal digits as text.
constexpr std::size_t cdhashBytes = 20;
// Handed to retire in this order, grace before kill; together they come to 1000 ms.
constexpr int retireGraceMilliseconds = 250;
constexpr int retireKillMilliseconds = 750;
constexpr std::string_view bootstrapControl = R"({"op":"bootstrap"})";

[[noreturn]] void refuse() {
    throw NativeDesktopRuntimeFailure(Code::unavailable);
}

// Callers pass a whole && chain, and its order matters: a descriptor is tested before fstat uses
// it, and fstat must succeed before the fields of its status are read.
void require(bool condition) {
    if (!condition) {
        refuse();
    }
}

// Looks at the group and other write bits alone, so callers pair it with a check that root is the
// owner. Mode 0755 passes, 0775 and 0757 do not.
bool unwritableByOthers(const struct stat& status) noexcept {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An inode number is unique only within its file system, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Nothing about the open file changed while it was read.
bool unchanged(const struct stat& a, const struct stat& b) noexcept {
    // The change time is compared as well because a writer can set the modification time back,
    // which itself moves the change time.
    return sameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Step 1: every directory on the way, read without following a link, then a descriptor of the last one, pinned to
// the directory just checked.
UniqueFd verifiedDirectory(const std::vector<std::filesystem::path>& directories) {
    struct stat last {};
    for (const std::filesystem::path& directory : directories) {
        struct stat status {};
        // Going from the top down matters: lstat follows links in every component but the last,
        // and the earlier rounds have already checked those below the root.
        require(::lstat(directory.c_str(), &status) == 0 && status.st_uid == 0 && S_ISDIR(status.st_mode) &&
                unwritableByOthers(status));
        last = status;
    }
    // Must come before back(), which is undefined on an empty vector.
    require(!directories.empty());
    UniqueFd descriptor(::open(directories.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    // A directory swapped between lstat and open has another inode and is refused here.
    require(descriptor && ::fstat(descriptor.get(), &opened) == 0 && sameFile(opened, last));
    return descriptor;
}

// Steps 4 and 5: SHA-256 of the whole file in reads of up to 1 MiB, never more bytes than its size, and the file
// still the same at the end. The whole digest.
std::string hashUnchanged(int fd, const struct stat& opened, const NativeDesktopRuntimeLauncher::Configuration& c) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    require(context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1);
    std::vector<unsigned char> buffer(NativeDesktopRuntimeLauncher::hashReadBytes);
    std::uint64_t total = 0;
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        // A signal that arrives before any byte was read is no read error, so the read is
        // repeated.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        require(count >= 0);
        if (count == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(count);
        // The total is checked before the bytes are hashed, so a file that keeps growing ends the
        // loop at the first read past its original size instead of prolonging it.
        require(total <= size && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) == 1);
        if (c.afterHashRead) {
            c.afterHashRead(total);
        }
    }
    struct stat after {};
    // A total below the size means the file was cut short during the reads; the second fstat
    // catches changes that kept the length.
    require(total == size && ::fstat(fd, &after) == 0 && unchanged(opened, after));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // SHA-256 gives 32 bytes; the lower bound guarantees the caller the 20 it cuts off for the
    // CDHash.
    require(EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length >= cdhashBytes);
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// Step 7: the signature file beside the runtime, from the verified directory without following a link: a root-owned
// regular file nobody else may write, with one link and exactly 64 bytes.
std::string readSignature(int directory) {
    // O_NONBLOCK keeps the open from hanging if a FIFO sits under this name; the regular-file
    // check then refuses it.
    const UniqueFd file(::openat(directory, std::string(NativeDesktopRuntimeLauncher::signatureName).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    require(file && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
            unwritableByOthers(status) && status.st_nlink == 1 &&
            status.st_size == static_cast<off_t>(signedIdentitySignatureBytes));
    std::string signature(signedIdentitySignatureBytes, '\0');
    std::size_t filled = 0;
    while (filled < signature.size()) {
        // A read may return fewer bytes than asked for, so each one continues at the offset
        // reached.
        const ssize_t count = ::read(file.get(), signature.data() + filled, signature.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file: if it comes after 40 of the 64 bytes, the signature is
        // refused, not padded.
        require(count > 0);
        filled += static_cast<std::size_t>(count);
    }
    return signature;
}

// Steps 1 to 7 with the descriptor of step 3 open; the launch of steps 8 and 9 runs before it closes.
std::shared_ptr<NativeDesktopRuntimeChild> verifyAndLaunch(const NativeDesktopRuntimeLauncher::Configuration& c) {
    // Kept open for the whole function, because the executable and the signature are both opened
    // relative to it and so come from the same directory.
    const UniqueFd directory = verifiedDirectory(c.checkedDirectories());
    const std::string name(NativeDesktopRuntimeLauncher::executableName);

    struct stat linked {};
    // The type is checked before the open below, which has no O_NONBLOCK and could block on a
    // FIFO. One execute bit of the three is enough.
    require(::fstatat(directory.get(), name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 && linked.st_uid == 0 &&
            S_ISREG(linked.st_mode) && unwritableByOthers(linked) && (linked.st_mode & 0111) != 0 &&
            linked.st_nlink == 1);

    const UniqueFd file(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    // sameFile carries the checks made on the name over to the descriptor. The size must be at
    // least 1 before the cast, since a negative off_t would turn into a huge unsigned number.
    require(file && ::fstat(file.get(), &opened) == 0 && sameFile(opened, linked) && opened.st_size >= 1 &&
            static_cast<std::uint64_t>(opened.st_size) <= NativeDesktopRuntimeLauncher::largestExecutable);

    const std::string digest = hashUnchanged(file.get(), opened, c);
    // An empty expected digest is refused outright. The comparison is between texts, so an
    // expected digest in upper case does not match.
    require(!c.expectedDigest.empty() && NativeDesktopRuntimeLauncher::hexDigest(digest) == c.expectedDigest);

    // The CDHash of the bytes just hashed: the file is never read again by its path.
    const SignedIdentity identity{c.identifier, c.team,
                                  cdhashHexString(std::string_view(digest).substr(0, cdhashBytes))};
    // The null test comes first, so without a verifier the signature file is not even opened.
    require(c.verifier != nullptr && c.verifier->verify(identity, readSignature(directory.get())));

    // Comes after the verification, so a file that fails it leaves a retained child untouched.
    require(NativeDesktopRuntimeChild::Registry::retireIfClosing());
    return NativeDesktopRuntimeChild::launch(c.executable().string(), {});
}

} // namespace

std::filesystem::path NativeDesktopRuntimeLauncher::Configuration::executable() const {
    return SystemPaths::underRoot(root).helperToolsDirectory / executableName;
}

std::filesystem::path NativeDesktopRuntimeLauncher::Configuration::signature() const {
    return SystemPaths::underRoot(root).helperToolsDirectory / signatureName;
}

// relative_path() drops the leading "/", because appending an absolute component would replace the
// root. With the root "/tmp/t" the list starts "/tmp/t/usr", "/tmp/t/usr/local".
std::vector<std::filesystem::path> NativeDesktopRuntimeLauncher::Configuration::checkedDirectories() const {
    std::vector<std::filesystem::path> directories;
    std::filesystem::path walked = root;
    for (const std::filesystem::path& component : SystemPaths::standard().helperToolsDirectory.relative_path()) {
        walked /= component;
        directories.push_back(walked);
    }
    return directories;
}

// The root, identifier and team keep their defaults, and the hash hook stays empty.
NativeDesktopRuntimeLauncher::Configuration
NativeDesktopRuntimeLauncher::Configuration::product(std::string expectedDigest, std::string makerPublicKey) {
    Configuration configuration;
    configuration.expectedDigest = std::move(expectedDigest);
    configuration.verifier = std::make_shared<Ed25519SignedIdentityVerifier>(std::move(makerPublicKey));
    return configuration;
}

// A NativeDesktopRuntimeFailure keeps its own code, including one thrown by the launch; other
// exceptions, such as a failed allocation, become unavailable.
std::shared_ptr<NativeDesktopRuntimeChild>
NativeDesktopRuntimeLauncher::launchVerified(const Configuration& configuration) {
    try {
        return verifyAndLaunch(configuration);
    } catch (const NativeDesktopRuntimeFailure&) {
        throw;
    } catch (...) {
        // A path or digest that could not even be formed is a verification failure like any other.
        refuse();
    }
}

std::string NativeDesktopRuntimeLauncher::bootstrap(const NativeDesktopPhysicalIdentity& identity,
                                                    const Configuration& configuration) {
    const std::shared_ptr<NativeDesktopRuntimeChild> child = launchVerified(configuration);
    std::exception_ptr failure;
    std::string reply;
    try {
        // The capture has to succeed before the control is sent; its reply is dropped.
        child->exchange(NativeDesktopRuntimeCommand::capture, identity.encoded(), captureDeadlineMilliseconds);
        reply = child->exchange(NativeDesktopRuntimeCommand::control, bootstrapControl, controlDeadlineMilliseconds);
    } catch (...) {
        // Held back instead of thrown on, so that the child is retired on this path too.
        failure = std::current_exception();
    }
    const bool retired = child->retire(retireGraceMilliseconds, retireKillMilliseconds);
    if (failure) {
        std::rethrow_exception(failure);
    }
    // A good reply is discarded when the child could not be retired. An earlier exchange failure
    // takes precedence over this one.
    if (!retired || reply.empty() || reply.size() > largestBootstrapReply) {
        refuse();
    }
    return reply;
}

// Shares the formatter used for the CDHash, so both texts have the same form; 32 bytes give 64
// digits.
std::string NativeDesktopRuntimeLauncher::hexDigest(std::string_view digest) {
    return cdhashHexString(digest);
}

} // namespace quenvar

#include "QuenvarCore/runtime/NativeDesktopRevisionFloor.h"

#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/format/JSONStructure.h"
#include "QuenvarCore/format/StrictJSON.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/WriteAll.h"
#include "QuenvarCore/runtime/RevisionFloorDirectory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quenvar {
namespace {

using Failure = NativeDesktopRevisionFloor::Failure;
using Synchronize = NativeDesktopRevisionFloor::Synchronize;

constexpr std::string_view documentFormat = "quenvar-native-revision-floor";
constexpr std::size_t maximumDocumentBytes = 256;
constexpr mode_t floorFileMode = S_IRUSR | S_IWUSR;

[[noreturn]] void refuse() {
    throw Failure();
}

// The components of an absolute directory path, each a plain name: a doubled or trailing "/", "." and ".." are
// refused, so the walk below goes exactly where the text says.
std::vector<std::string> directoryComponents(const std::string& directory) {
    if (directory.empty() || directory.front() != '/' || directory.find('\0') != std::string::npos) {
        refuse();
    }
    std::vector<std::string> components;
    std::size_t start = 1;
    while (true) {
        const std::size_t end = directory.find('/', start);
        std::string component = directory.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..") {
            refuse();
        }
        components.push_back(std::move(component));
        if (end == std::string::npos) {
            return components;
        }
        start = end + 1;
    }
}

// The floor, lock and temporary files: regular, owned by root, exactly 0600 and not linked from anywhere else.
bool acceptsFloorFile(int descriptor) noexcept {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & 07777) == floorFileMode && status.st_nlink == 1;
}

std::string documentText(std::int64_t revision) {
    return "{\"format\":\"" + std::string(documentFormat) + "\",\"revision\":" + std::to_string(revision) + "}";
}

bool isDigits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The revision a floor document states. Exactly one form is read: 1 to 256 ASCII bytes, an object of exactly
// "format" and "revision", the revision written as plain digits that fit 64 bits.
std::int64_t parseDocument(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > maximumDocumentBytes ||
        std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        refuse();
    }
    std::optional<std::int64_t> revision;
    try {
        scanJSONStructure(bytes);
        const StrictValue document = readStrictJSON(bytes);
        const StrictObject& object = document.asObject();
        requireExactKeys(object, {"format", "revision"});
        const StrictNumber& number = object.number("revision");
        if (object.string("format") == documentFormat && number.isPlainInteger() && isDigits(number.text())) {
            revision = number.int64();
        }
    } catch (const std::exception&) {
        std::throw_with_nested(Failure());
    }
    if (!revision) {
        refuse();
    }
    return *revision;
}

// The store's directory, reached from `root` one component at a time without following a symbolic link; every
// directory on the way is root's and closed to others (sticky ones excepted), the last one exactly 0700.
UniqueFd openStoreDirectory(const std::filesystem::path& root, const std::string& directory) {
    const std::vector<std::string> components = directoryComponents(directory);
    UniqueFd current = openDirectoryNoFollow(root);
    if (!current || !acceptsRevisionFloorDirectory(current.get(), {.stickyExcusesWrite = true})) {
        refuse();
    }
    for (std::size_t index = 0; index < components.size(); ++index) {
        UniqueFd next(::openat(current.get(), components[index].c_str(), revisionFloorDirectoryFlags));
        const bool last = index + 1 == components.size();
        if (!next ||
            !acceptsRevisionFloorDirectory(next.get(), {.stickyExcusesWrite = true, .exactlyOwnerOnly = last})) {
            refuse();
        }
        current = std::move(next);
    }
    return current;
}

// Held for the whole operation and released by closing it. Another holder fails the operation at once: a floor is
// never worth waiting for.
UniqueFd takeLock(int directoryFd) {
    UniqueFd lock(::openat(directoryFd, std::string(NativeDesktopRevisionFloor::lockFileName).c_str(),
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, floorFileMode));
    if (!lock || !acceptsFloorFile(lock.get())) {
        refuse();
    }
    int result = 0;
    do {
        result = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        refuse();
    }
    return lock;
}

// The floor in the locked directory; a missing file is 0. With `verify`, the file must also synchronise, so that a
// raise builds on a floor that is on stable storage.
std::int64_t readFloor(int directoryFd, const Synchronize* verify) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the operation before the type check refuses it.
    UniqueFd file(::openat(directoryFd, std::string(NativeDesktopRevisionFloor::floorFileName).c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) {
            return 0;
        }
        refuse();
    }
    if (!acceptsFloorFile(file.get())) {
        refuse();
    }
    // One byte more than a document may hold tells an oversized file apart.
    std::array<char, maximumDocumentBytes + 1> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            refuse();
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    const std::int64_t revision = parseDocument(std::string_view(buffer.data(), filled));
    if (verify != nullptr && !(*verify)(file.get())) {
        refuse();
    }
    return revision;
}

// Puts `bytes` in place of the floor file: an exclusively created temporary file is written, synchronised, closed
// and renamed over it, so a reader sees the old document or the new one. No temporary file outlives a failure.
void replaceDocument(int directoryFd, const std::string& bytes, const Synchronize& synchronize) {
    const std::string temporary = privateTemporaryName(NativeDesktopRevisionFloor::temporaryPrefix);
    UniqueFd file(
        ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, floorFileMode));
    if (!file) {
        refuse();
    }
    try {
        if (!acceptsFloorFile(file.get()) || writeAll(file.get(), bytes) != 0 || !synchronize(file.get())) {
            refuse();
        }
        // A failed close may be the first report of a failed write.
        if (::close(file.release()) != 0) {
            refuse();
        }
        if (::renameat(directoryFd, temporary.c_str(), directoryFd,
                       std::string(NativeDesktopRevisionFloor::floorFileName).c_str()) != 0) {
            refuse();
        }
    } catch (...) {
        file.reset();
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        throw;
    }
}

} // namespace

NativeDesktopRevisionFloor::Failure::Failure(FailureCase failureCase)
    : Error("storage")
    , case_(failureCase) {}

NativeDesktopRevisionFloor::NativeDesktopRevisionFloor(std::string directory, Synchronize synchronize,
                                                       std::filesystem::path root)
    : directory_(std::move(directory))
    , synchronize_(std::move(synchronize))
    , root_(std::move(root)) {}

std::string NativeDesktopRevisionFloor::globalDirectory() {
    return (SystemPaths::standard().helperStateDirectory / globalDirectoryName).string();
}

std::shared_ptr<NativeDesktopRevisionFloor> NativeDesktopRevisionFloor::global(const std::filesystem::path& root) {
    static const std::shared_ptr<NativeDesktopRevisionFloor> system =
        std::make_shared<NativeDesktopRevisionFloor>(globalDirectory());
    if (root == "/") {
        return system;
    }
    return std::make_shared<NativeDesktopRevisionFloor>(globalDirectory(), platformSynchronize, root);
}

bool NativeDesktopRevisionFloor::platformSynchronize(int descriptor) noexcept {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && ::fsync(descriptor) == 0;
}

std::int64_t NativeDesktopRevisionFloor::current() {
    try {
        const UniqueFd directory = openStoreDirectory(root_, directory_);
        const UniqueFd lock = takeLock(directory.get());
        return readFloor(directory.get(), nullptr);
    } catch (const std::exception&) {
        return -1;
    }
}

bool NativeDesktopRevisionFloor::raise(std::int64_t revision) {
    if (revision < 0) {
        return false;
    }
    try {
        const UniqueFd directory = openStoreDirectory(root_, directory_);
        const UniqueFd lock = takeLock(directory.get());
        if (revision > readFloor(directory.get(), &synchronize_)) {
            replaceDocument(directory.get(), documentText(revision), synchronize_);
        }
        return synchronize_(directory.get());
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace quenvar

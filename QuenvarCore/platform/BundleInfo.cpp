/*
 * Loads the facts of a bundle's property list and reads its files under a size limit. File reads
 * go through one bounded reader that returns the whole content or nothing, so no caller works on a
 * truncated file. The list is then parsed and each fact filled in on its own, which lets one bad
 * entry leave the others usable. The running program's bundle is located through /proc and kept
 * for the life of the process.
 */
#include "QuenvarCore/platform/BundleInfo.h"

#include "QuenvarCore/format/PropertyList.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quenvar {
namespace {

constexpr std::size_t maxInfoPlistBytes = 1024 * 1024;

// An absent key and a value of another type both give no value, so callers need not tell them
// apart.
std::optional<std::string> stringValue(const PropertyList& list, std::string_view key) {
    const PropertyList* value = list.find(key);
    if (value == nullptr || value->asString() == nullptr) {
        return std::nullopt;
    }
    return *value->asString();
}

std::filesystem::path executableDirectory() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}

} // namespace

std::optional<std::string> readBoundedRegularFile(const std::filesystem::path& file, std::size_t maxBytes) {
    // O_NONBLOCK: a FIFO planted in place of the file must not hang the reader before fstat refuses it.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    struct stat status {};
    // The size is compared only for a regular file, where it has a meaning. A file of exactly
    // maxBytes is still accepted.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > maxBytes) {
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The size is checked again: the file may grow after fstat.
        if (got < 0 || content.size() + static_cast<std::size_t>(got) > maxBytes) {
            return std::nullopt;
        }
        // Only end of file returns content, so short reads are simply collected. An empty file
        // gives an empty string, not an absent value.
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> BundleInfo::readResource(const std::filesystem::path& relative, std::size_t maxBytes) const {
    return readBoundedRegularFile(resourcesDirectory() / relative, maxBytes);
}

BundleInfo BundleInfo::read(const std::filesystem::path& directory) {
    BundleInfo info;
    // Set before the list is read, so resourcesDirectory() works even when Info.plist is absent or
    // damaged.
    info.directory = directory;
    const std::optional<std::string> bytes = readBoundedRegularFile(directory / "Info.plist", maxInfoPlistBytes);
    if (!bytes) {
        return info;
    }
    try {
        const PropertyList list = readPropertyList(*bytes);
        info.identifier = stringValue(list, "CFBundleIdentifier");
        info.shortVersion = stringValue(list, "CFBundleShortVersionString");
        info.version = stringValue(list, "CFBundleVersion");
        const PropertyList* routing = list.find("QuenvarNativeRoutingEnabled");
        info.nativeRoutingEnabled = routing != nullptr && routing->asBoolean() != nullptr && *routing->asBoolean();
    } catch (const PropertyListError&) {
        // A damaged list counts as one without facts: routing stays off and the version headers are left out.
    }
    return info;
}

const BundleInfo& BundleInfo::main() {
    static const BundleInfo info = read(executableDirectory());
    return info;
}

} // namespace quenvar

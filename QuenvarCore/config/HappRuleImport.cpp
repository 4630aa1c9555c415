#include "QuenvarCore/config/HappRuleImport.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Error.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Paths.h"
#include "QuenvarCore/format/PropertyList.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace quenvar {
namespace {

constexpr std::size_t maximumFileSize = 4 * 1024 * 1024;
constexpr std::size_t maximumEntries = 128;
constexpr std::size_t maximumPathBytes = 1023;

constexpr std::string_view enabledKey = "Preferences.TunnelSettings.PerAppProxy.enabled";
constexpr std::string_view modeKey = "Preferences.TunnelSettings.PerAppProxy.mode";
constexpr std::string_view appListKey = "Preferences.TunnelSettings.PerAppProxy.appList";

// The domain of a failed read: the code is the errno value, the description the system's text for it.
constexpr std::string_view posixErrorDomain = "POSIX";

ClientError notFound() {
    return ClientError::message(localized("ui.happPreferencesWereNotFoundOpenHappAndConfigure"));
}
ClientError tooLargeOrIrregular() {
    return ClientError::message(localized("ui.theRulesFileIsTooLargeOrIsNot"));
}
ClientError unrecognized() {
    return ClientError::message(localized("ui.couldNotRecognizeHappPerAppRulesNothingWas"));
}
ClientError unsupportedEntry() {
    return ClientError::message(localized("ui.importSupportsExactExecutablePathsOnlyNamesPatternsAnd"));
}

SystemError readFailure(int code) {
    return SystemError(posixErrorDomain, code, std::system_category().message(code));
}

// A missing file, or a missing directory on the way to it, is "no file at that path"; any other failure to reach
// the file is the platform's own error.
[[noreturn]] void throwOpenFailure(int code) {
    if (code == ENOENT || code == ENOTDIR) {
        throw notFound();
    }
    throw readFailure(code);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor)
        : descriptor_(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { ::close(descriptor_); }
    int get() const noexcept { return descriptor_; }

private:
    int descriptor_;
};

// A symbolic link at the path is followed, as the platform's file reading does; a dangling one is no file. The
// first stat keeps devices and FIFOs from ever being opened; O_NONBLOCK and the fstat of the open descriptor cover
// a file swapped in between. At most one byte past the limit is read, so a file that grows while it is read fails.
std::string readPreferences(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        throwOpenFailure(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw tooLargeOrIrregular();
    }
    int descriptor = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        throwOpenFailure(errno);
    }
    FileDescriptor owned(descriptor);
    if (::fstat(owned.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::uintmax_t>(status.st_size) > maximumFileSize) {
        throw tooLargeOrIrregular();
    }
    std::string bytes(maximumFileSize + 1, '\0');
    std::size_t total = 0;
    while (total < bytes.size()) {
        ssize_t count = ::read(owned.get(), bytes.data() + total, bytes.size() - total);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw readFailure(errno);
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::size_t>(count);
    }
    if (total > maximumFileSize) {
        throw tooLargeOrIrregular();
    }
    bytes.resize(total);
    return bytes;
}

bool hasControlCharacter(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
        // U+0080 to U+009F in UTF-8.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

bool hasDotComponent(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool isExactExecutablePath(std::string_view path) {
    return !path.empty() && path.front() == '/' && path != "/" && path.size() <= maximumPathBytes &&
           !hasControlCharacter(path) && !hasDotComponent(path) && !path.ends_with(".app");
}

// Reads one list entry: exactly the keys "matchMode" (the string "path") and "path".
std::string entryPath(const PropertyList::Dictionary& entry) {
    if (entry.size() != 2) {
        throw unsupportedEntry();
    }
    const PropertyList* matchMode = nullptr;
    const PropertyList* path = nullptr;
    for (const PropertyList::Entry& item : entry) {
        if (item.key == "matchMode") {
            matchMode = &item.value;
        } else if (item.key == "path") {
            path = &item.value;
        }
    }
    if (matchMode == nullptr || path == nullptr || matchMode->asString() == nullptr ||
        *matchMode->asString() != "path" || path->asString() == nullptr || !isExactExecutablePath(*path->asString())) {
        throw unsupportedEntry();
    }
    return *path->asString();
}

HappRuleImport parsePreferences(std::string_view bytes) {
    PropertyListLimits limits;
    limits.maxBytes = maximumFileSize;
    std::optional<PropertyList> list;
    try {
        list = readPropertyList(bytes, limits);
    } catch (const PropertyListError&) {
        throw unrecognized();
    }
    const PropertyList* enabled = list->find(enabledKey);
    const PropertyList* mode = list->find(modeKey);
    const PropertyList* appList = list->find(appListKey);
    if (enabled == nullptr || enabled->asBoolean() == nullptr || mode == nullptr || mode->asInteger() == nullptr ||
        *mode->asInteger() < 0 || *mode->asInteger() > 2 || appList == nullptr || appList->asArray() == nullptr ||
        appList->asArray()->size() > maximumEntries) {
        throw unrecognized();
    }
    for (const PropertyList& entry : *appList->asArray()) {
        if (entry.asDictionary() == nullptr) {
            throw unrecognized();
        }
    }

    HappRuleImport result;
    std::unordered_set<std::string> seen;
    for (const PropertyList& entry : *appList->asArray()) {
        std::string path = entryPath(*entry.asDictionary());
        if (seen.insert(path).second) {
            result.paths.push_back(std::move(path));
        }
    }
    if (!*enabled->asBoolean() || *mode->asInteger() == 0) {
        result.mode = AppRoutingMode::all;
    } else if (*mode->asInteger() == 1) {
        result.mode = AppRoutingMode::bypass;
    } else {
        result.mode = AppRoutingMode::onlySelected;
    }
    return result;
}

} // namespace

std::filesystem::path HappRuleImport::preferencesFile(const std::filesystem::path& home) {
    return home / "Library" / "Preferences" / "com.happ.plist";
}

HappRuleImport HappRuleImport::load() {
    std::optional<UserPaths> paths = UserPaths::fromEnvironment(processEnvironment());
    // Without a home directory there is no preferences file to find.
    if (!paths) {
        throw notFound();
    }
    return load(paths->home);
}

HappRuleImport HappRuleImport::load(const std::filesystem::path& home) {
    return parsePreferences(readPreferences(preferencesFile(home)));
}

} // namespace quenvar

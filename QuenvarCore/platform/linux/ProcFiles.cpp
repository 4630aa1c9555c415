/*
 * Reads texts, delimited records and descriptor listings from procfs without judging what they
 * mean. The text and record readers share one pattern: they loop over short reads, repeat a read
 * interrupted by a signal and report a failure apart from the end of the file. `field` then picks
 * a value out of a text already read and returns a view into it, so that text must outlive the
 * result.
 */
#include "QuenvarCore/platform/linux/ProcFiles.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace quenvar::procfs {
namespace {

struct DirectoryClose {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};

// Leaves out "." and ".."; ten digits are enough for the largest int, 2147483647.
bool isDescriptorName(std::string_view name) {
    if (name.empty() || name.size() > 10) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return isAsciiDigit(c); });
}

// Fields are indented with spaces or tabs; a line may end in a carriage return.
std::string_view trimmed(std::string_view text) {
    return trimmedAsciiStart(trimmedAsciiEnd(text, " \t\r"), asciiSpaceAndTab);
}

} // namespace

std::optional<std::string> readText(int directory, const char* name, std::size_t limit) {
    const UniqueFd file(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        return std::nullopt;
    }
    return readText(file.get(), limit);
}

// One read may return only part of a text, hence the loop until the limit or the end. A longer
// file is cut at `limit` without a sign to the caller.
std::optional<std::string> readText(int fd, std::size_t limit) {
    std::string text(limit, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t count = ::read(fd, text.data() + filled, text.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    text.resize(filled);
    return text;
}

bool forEachRecordPrefix(int fd, char delimiter, std::size_t prefixLimit,
                         const std::function<bool(std::string_view)>& record) {
    std::array<char, 65536> buffer{};
    std::string prefix;
    bool inRecord = false;
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            // Input that ends with a delimiter leaves `inRecord` false, so no empty record is made
            // up after the last one.
            if (inRecord) {
                record(prefix);
            }
            return true;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
        while (!chunk.empty()) {
            const std::size_t end = chunk.find(delimiter);
            const std::string_view part = chunk.substr(0, end);
            // Bytes beyond the limit are read but dropped: of a 300-byte record with a limit of
            // 256, the callback gets the first 256. `prefix` lives outside the read loop, so a
            // record split over two reads is joined.
            if (prefix.size() < prefixLimit) {
                prefix.append(part.substr(0, prefixLimit - prefix.size()));
            }
            if (end == std::string_view::npos) {
                inRecord = true;
                break;
            }
            if (!record(prefix)) {
                return true;
            }
            prefix.clear();
            inRecord = false;
            chunk.remove_prefix(end + 1);
        }
    }
}

std::optional<std::vector<std::string>> descriptorNames(int fdDirectory, std::size_t maximum) {
    // `closedir` also closes the descriptor given to `fdopendir`, so it gets a duplicate and the
    // caller's own stays open.
    const int listed = ::dup(fdDirectory);
    std::unique_ptr<DIR, DirectoryClose> directory(listed < 0 ? nullptr : ::fdopendir(listed));
    if (!directory) {
        if (listed >= 0) {
            ::close(listed);
        }
        return std::nullopt;
    }
    // A duplicate shares its offset: start from the top whatever was read through the original before.
    ::rewinddir(directory.get());
    std::vector<std::string> names;
    // `readdir` returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name(entry->d_name);
        if (!isDescriptorName(name)) {
            continue;
        }
        // Exactly `maximum` names are allowed; one more gives none instead of a shortened list.
        if (names.size() == maximum) {
            return std::nullopt;
        }
        names.emplace_back(name);
    }
    if (errno != 0) {
        return std::nullopt;
    }
    return names;
}

std::optional<std::string_view> field(std::string_view text, std::string_view key) noexcept {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The colon must follow the key at once, so "Seccomp" does not match a line such as
        // "Seccomp_filters: 1".
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
            return trimmed(line.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

} // namespace quenvar::procfs

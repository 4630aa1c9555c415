#include "QuenvarCore/platform/linux/ProcTunnelOwnership.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/platform/UniqueFd.h"

#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <unistd.h>
#include <vector>

namespace quenvar {
namespace {

constexpr std::string_view tunDevice = "/dev/net/tun";
// A tun descriptor's fdinfo is a few short lines; anything longer is not looked at further.
constexpr std::size_t fdinfoLimit = 4096;

struct DirectoryClose {
    void operator()(DIR* directory) const noexcept { closedir(directory); }
};

bool isDescriptorName(std::string_view name) {
    if (name.empty() || name.size() > 10) {
        return false;
    }
    for (const char c : name) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// What the kernel accepts as a device name: 1 to 15 bytes, no white space, "/" or ":", not "." or "..".
bool isDeviceName(std::string_view name) {
    if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '/' || c == ':') {
            return false;
        }
    }
    return true;
}

std::optional<std::string> readBounded(int directory, const std::string& name) {
    UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) {
        return std::nullopt;
    }
    std::string text(fdinfoLimit, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t count = ::read(file.get(), text.data() + filled, text.size() - filled);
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

} // namespace

ProcTunnelOwnership::ProcTunnelOwnership(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)) {}

std::optional<std::string> ProcTunnelOwnership::attachedDevice(std::string_view fdinfo) {
    while (!fdinfo.empty()) {
        const std::size_t end = fdinfo.find('\n');
        const std::string_view line =
            trimmedAsciiStart(trimmedAsciiEnd(fdinfo.substr(0, end), " \t\r"), asciiSpaceAndTab);
        fdinfo = end == std::string_view::npos ? std::string_view() : fdinfo.substr(end + 1);
        if (line.starts_with("iff:")) {
            const std::string_view name = trimmedAsciiStart(trimmedAsciiEnd(line.substr(4), " \t\r"), asciiSpaceAndTab);
            return isDeviceName(name) ? std::optional<std::string>(name) : std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::set<std::string>> ProcTunnelOwnership::tunnelNames(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    try {
        const std::filesystem::path process = procRoot_ / std::to_string(pid);
        UniqueFd descriptors(::open((process / "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd details(::open((process / "fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!descriptors || !details) {
            return std::nullopt;
        }
        const int listed = ::dup(descriptors.get());
        std::unique_ptr<DIR, DirectoryClose> directory(listed < 0 ? nullptr : ::fdopendir(listed));
        if (!directory) {
            if (listed >= 0) {
                ::close(listed);
            }
            return std::nullopt;
        }
        // Collect first, then look: the list is capped before any descriptor is examined.
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string_view name(entry->d_name);
            if (!isDescriptorName(name)) {
                continue;
            }
            if (names.size() == maximumDescriptors) {
                return std::nullopt;
            }
            names.emplace_back(name);
        }
        if (errno != 0) {
            return std::nullopt;
        }
        std::set<std::string> devices;
        char target[64];
        for (const std::string& name : names) {
            const ssize_t length = ::readlinkat(descriptors.get(), name.c_str(), target, sizeof target);
            if (length < 0 || std::string_view(target, static_cast<std::size_t>(length)) != tunDevice) {
                continue; // closed meanwhile, or not a tunnel descriptor
            }
            const std::optional<std::string> fdinfo = readBounded(details.get(), name);
            if (!fdinfo) {
                continue;
            }
            if (std::optional<std::string> device = attachedDevice(*fdinfo)) {
                devices.insert(std::move(*device));
            }
        }
        return devices;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quenvar

/*
 * Finds the interface names of the tun devices a process holds open by reading procfs. tunnelNames
 * opens the process's fd and fdinfo directories, takes a capped list of descriptor names, keeps
 * those that link to the tun device and hands each one's fdinfo text to attachedDevice. No result
 * means the process could not be examined, while an empty set means it was examined and no
 * attached tunnel turned up.
 */
#include "QuenvarCore/platform/linux/ProcTunnelOwnership.h"

#include "QuenvarCore/base/Ascii.h"
#include "QuenvarCore/platform/UniqueFd.h"
#include "QuenvarCore/platform/linux/DeviceName.h"
#include "QuenvarCore/platform/linux/ProcFiles.h"

#include <exception>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace quenvar {
namespace {

constexpr std::string_view tunDevice = "/dev/net/tun";
// A tun descriptor's fdinfo is a few short lines; anything longer is not looked at further.
constexpr std::size_t fdinfoLimit = 4096;

} // namespace

ProcTunnelOwnership::ProcTunnelOwnership(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)) {}

std::optional<std::string> ProcTunnelOwnership::attachedDevice(std::string_view fdinfo) {
    const std::optional<std::string_view> name = procfs::field(fdinfo, "iff");
    return name && isKernelDeviceName(*name) ? std::optional<std::string>(*name) : std::nullopt;
}

std::optional<std::set<std::string>> ProcTunnelOwnership::tunnelNames(pid_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    try {
        const std::filesystem::path process = procRoot_ / std::to_string(pid);
        UniqueFd descriptors(::open((process / "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Later lookups are relative to these two open directories, so a pid reused after both
        // opens does not lead into another process.
        UniqueFd details(::open((process / "fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!descriptors || !details) {
            return std::nullopt;
        }
        // Collect first, then look: the list is capped before any descriptor is examined.
        const std::optional<std::vector<std::string>> names =
            procfs::descriptorNames(descriptors.get(), maximumDescriptors);
        if (!names) {
            return std::nullopt;
        }
        std::set<std::string> devices;
        // readlinkat adds no terminator, hence the explicit length. A longer target is cut at 64
        // bytes and so cannot equal the 12-byte device path.
        char target[64];
        for (const std::string& name : *names) {
            const ssize_t length = ::readlinkat(descriptors.get(), name.c_str(), target, sizeof target);
            if (length < 0 || std::string_view(target, static_cast<std::size_t>(length)) != tunDevice) {
                continue; // closed meanwhile, or not a tunnel descriptor
            }
            const std::optional<std::string> fdinfo = procfs::readText(details.get(), name.c_str(), fdinfoLimit);
            if (!fdinfo) {
                continue;
            }
            if (std::optional<std::string> device = attachedDevice(*fdinfo)) {
                // Several descriptors attached to one device leave a single name in the set.
                devices.insert(std::move(*device));
            }
        }
        return devices;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace quenvar

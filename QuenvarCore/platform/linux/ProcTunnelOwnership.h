#pragma once

#include "QuenvarCore/platform/TunnelOwnership.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

// Finds a process's tunnel devices in procfs: descriptors in PID/fd that link to /dev/net/tun, and the device each
// is attached to from the "iff:" line of PID/fdinfo/FD. A descriptor not yet attached to a device has no such
// line and is skipped.
class ProcTunnelOwnership final : public TunnelOwnership {
public:
    // More descriptors than this and the process is not looked at.
    static constexpr std::size_t maximumDescriptors = 8192;

    // `procRoot` is "/proc" except in tests.
    explicit ProcTunnelOwnership(std::filesystem::path procRoot = "/proc");

    std::optional<std::set<std::string>> tunnelNames(pid_t pid) override;

    // The device name of an fdinfo text: the first line beginning "iff:", the rest trimmed of spaces and tabs;
    // none without such a line or when the rest is not a kernel interface name.
    static std::optional<std::string> attachedDevice(std::string_view fdinfo);

private:
    std::filesystem::path procRoot_;
};

} // namespace quenvar

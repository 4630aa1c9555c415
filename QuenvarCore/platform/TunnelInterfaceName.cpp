#include "QuenvarCore/platform/TunnelInterfaceName.h"

#include "QuenvarCore/base/Error.h"

#include <system_error>

namespace quenvar {
namespace {

constexpr int maximumTunnelNumber = 1024;

} // namespace

std::string lowestFreeTunnelInterfaceName(const std::filesystem::path& networkDevices) {
    for (int number = 0; number < maximumTunnelNumber; ++number) {
        std::string name = "utun" + std::to_string(number);
        std::error_code error;
        // The entries are symbolic links into the device tree: their own existence counts, not their targets'.
        if (!std::filesystem::exists(std::filesystem::symlink_status(networkDevices / name, error))) {
            return name;
        }
    }
    throw Error("No free tunnel interface name.");
}

TunnelInterfaceChooser systemTunnelInterfaceChooser() {
    return [] {
        return lowestFreeTunnelInterfaceName("/sys/class/net");
    };
}

} // namespace quenvar

#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace quenvar {

// Picks the device name a tunnel of ours is created under: the helper's sing-box, the protected runtime's core. The
// name follows the "utun" + number form every tunnel check of the helper looks for.
using TunnelInterfaceChooser = std::function<std::string()>;

// "utun" + the lowest number that names no entry in `networkDevices` (the kernel's /sys/class/net). Throws Error
// when none of the first 1024 numbers is free.
std::string lowestFreeTunnelInterfaceName(const std::filesystem::path& networkDevices);

// lowestFreeTunnelInterfaceName over /sys/class/net.
TunnelInterfaceChooser systemTunnelInterfaceChooser();

} // namespace quenvar

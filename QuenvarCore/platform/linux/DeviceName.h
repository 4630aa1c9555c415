#pragma once

#include <net/if.h>
#include <string_view>

namespace quenvar {

// What the kernel accepts as a device name: 1 to 15 bytes, no white space, "/" or ":", not "." or "..". Such a name
// is also safe as one component of a sysfs or procfs path.
constexpr bool isKernelDeviceName(std::string_view name) noexcept {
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

} // namespace quenvar

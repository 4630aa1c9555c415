#include "QuenvarCore/process/NativeDesktopTunnelWitness.h"

#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <limits>

namespace quenvar {

NativeDesktopTunnelWitness::NativeDesktopTunnelWitness(std::string name, std::uint32_t index)
    : interfaceName(std::move(name))
    , interfaceIndex(index) {
    if (!isValid(interfaceName, interfaceIndex)) {
        throw NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode::format);
    }
}

bool NativeDesktopTunnelWitness::isValid(std::string_view name, std::uint32_t index) noexcept {
    if (index < 1 || index > 2147483647u || !name.starts_with("utun")) {
        return false;
    }
    const std::string_view unit = name.substr(4);
    // Canonical decimal only: "utun0" but not "utun01", "utun+1" or an empty unit.
    if (unit.empty() || unit.size() > 10 || (unit.size() > 1 && unit.front() == '0')) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : unit) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= std::numeric_limits<std::uint32_t>::max();
}

} // namespace quenvar

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// A system tunnel interface as the protected runtime reports it, or as the helper finds it: "utun" followed by the
// plain decimal text of an unsigned 32-bit number, and an index from 1 to 2147483647.
struct NativeDesktopTunnelWitness {
    std::string interfaceName;
    std::uint32_t interfaceIndex = 0;

    // Throws NativeDesktopRuntimeFailure format unless the name and the index are valid.
    NativeDesktopTunnelWitness(std::string interfaceName, std::uint32_t interfaceIndex);

    static bool isValid(std::string_view interfaceName, std::uint32_t interfaceIndex) noexcept;

    friend bool operator==(const NativeDesktopTunnelWitness&, const NativeDesktopTunnelWitness&) = default;
};

} // namespace quenvar

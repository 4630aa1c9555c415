#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// The physical interface an attempt is bound to. Interim form until the native-networking work lands with the full
// type; only what the runtime messages need of it.
struct NativeDesktopPhysicalIdentity {
    std::string interfaceName;
    std::uint32_t interfaceIndex = 0;

    NativeDesktopPhysicalIdentity(std::string interfaceName, std::uint32_t interfaceIndex);

    // {"interfaceIndex":N,"interfaceName":"..."}
    std::string encoded() const;
    static NativeDesktopPhysicalIdentity decode(std::string_view bytes);

    friend bool operator==(const NativeDesktopPhysicalIdentity&, const NativeDesktopPhysicalIdentity&) = default;
};

bool isPhysicalInterfaceName(std::string_view name) noexcept;

} // namespace quenvar

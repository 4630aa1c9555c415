#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quenvar {

// The connection method. The settings picker lists the methods in this order.
enum class ConnectionBackend { xrayTUN, singBoxTUN, systemProxy };

inline constexpr std::array<ConnectionBackend, 3> allConnectionBackends{
    ConnectionBackend::xrayTUN, ConnectionBackend::singBoxTUN, ConnectionBackend::systemProxy};

// The stored and wire form: "xrayTUN", "singBoxTUN", "systemProxy".
std::string_view rawValue(ConnectionBackend backend) noexcept;
// Absent for any text that is not exactly one of the raw values.
std::optional<ConnectionBackend> connectionBackendFromRawValue(std::string_view raw) noexcept;
// The picker's label: "Xray TUN", "Xray + sing-box TUN", "Системный прокси".
std::string_view displayName(ConnectionBackend backend) noexcept;

} // namespace quenvar

#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quenvar {

// How the listed applications are routed. The radio group lists the modes in this order.
enum class AppRoutingMode { all, bypass, onlySelected };

inline constexpr std::array<AppRoutingMode, 3> allAppRoutingModes{AppRoutingMode::all, AppRoutingMode::bypass,
                                                                  AppRoutingMode::onlySelected};

// The stored and wire form: "all", "bypass", "onlySelected".
std::string_view rawValue(AppRoutingMode mode) noexcept;
// Absent for any text that is not exactly one of the raw values.
std::optional<AppRoutingMode> appRoutingModeFromRawValue(std::string_view raw) noexcept;
// The option label, itself the lookup key of its translation: "Без правил приложений",
// "Выбранные приложения напрямую", "Только выбранные через VPN".
std::string_view displayName(AppRoutingMode mode) noexcept;

} // namespace quenvar

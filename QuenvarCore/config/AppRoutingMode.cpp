/*
 * Turns each routing mode into its stored text and its option label, and finds the mode for a
 * stored text by comparing it with the text of each listed mode.
 */
#include "QuenvarCore/config/AppRoutingMode.h"

namespace quenvar {

std::string_view rawValue(AppRoutingMode mode) noexcept {
    switch (mode) {
    case AppRoutingMode::all:
        return "all";
    case AppRoutingMode::bypass:
        return "bypass";
    case AppRoutingMode::onlySelected:
        return "onlySelected";
    }
    // Reached only by a value outside the enumerators.
    return "all";
}

std::optional<AppRoutingMode> appRoutingModeFromRawValue(std::string_view raw) noexcept {
    // A mode missing from allAppRoutingModes would be written but never read back.
    for (AppRoutingMode mode : allAppRoutingModes) {
        if (rawValue(mode) == raw) {
            return mode;
        }
    }
    return std::nullopt;
}

std::string_view displayName(AppRoutingMode mode) noexcept {
    switch (mode) {
    case AppRoutingMode::all:
        return "Без правил приложений";
    case AppRoutingMode::bypass:
        return "Выбранные приложения напрямую";
    case AppRoutingMode::onlySelected:
        return "Только выбранные через VPN";
    }
    return "Без правил приложений";
}

} // namespace quenvar

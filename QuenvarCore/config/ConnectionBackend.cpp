/*
 * Translates connection methods to their stored text and labels, and stored text back to a method.
 * The reverse lookup compares against rawValue, so both directions share one spelling, but it
 * finds only methods listed in allConnectionBackends.
 */
#include "QuenvarCore/config/ConnectionBackend.h"

namespace quenvar {

std::string_view rawValue(ConnectionBackend backend) noexcept {
    switch (backend) {
    case ConnectionBackend::xrayTUN:
        return "xrayTUN";
    case ConnectionBackend::singBoxTUN:
        return "singBoxTUN";
    case ConnectionBackend::systemProxy:
        return "systemProxy";
    }
    // Reached only for a value outside the three enumerators.
    return "xrayTUN";
}

std::optional<ConnectionBackend> connectionBackendFromRawValue(std::string_view raw) noexcept {
    for (ConnectionBackend backend : allConnectionBackends) {
        if (rawValue(backend) == raw) {
            return backend;
        }
    }
    return std::nullopt;
}

std::string_view displayName(ConnectionBackend backend) noexcept {
    switch (backend) {
    case ConnectionBackend::xrayTUN:
        return "Xray TUN";
    case ConnectionBackend::singBoxTUN:
        return "Xray + sing-box TUN";
    case ConnectionBackend::systemProxy:
        return "Системный прокси";
    }
    return "Xray TUN";
}

} // namespace quenvar

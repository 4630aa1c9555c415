/*
 * Turns a connection phase into the fixed word used in log lines, ignoring the failure message.
 */
#include "QuenvarVPN/model/ConnectionState.h"

namespace quenvar {

std::string_view ConnectionState::caseName() const noexcept {
    switch (phase) {
    case Phase::disconnected:
        return "disconnected";
    case Phase::connecting:
        return "connecting";
    case Phase::connected:
        return "connected";
    case Phase::disconnecting:
        return "disconnecting";
    case Phase::failed:
        return "failed";
    }
    // Reached only if phase holds a value outside the enumerators.
    return "disconnected";
}

} // namespace quenvar

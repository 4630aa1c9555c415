/*
 * Turns a failure code into its case name and builds the exception around it, so the text passed
 * to Error and the stored code always agree.
 */
#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <string>

namespace quenvar {

std::string_view rawValue(NativeDesktopRuntimeFailureCode code) noexcept {
    switch (code) {
    case NativeDesktopRuntimeFailureCode::unavailable:
        return "unavailable";
    case NativeDesktopRuntimeFailureCode::format:
        return "format";
    case NativeDesktopRuntimeFailureCode::cancelled:
        return "cancelled";
    case NativeDesktopRuntimeFailureCode::busy:
        return "busy";
    }
    // Reached only by a value outside the enumeration, which then reads as unavailable.
    return "unavailable";
}

NativeDesktopRuntimeFailure::NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode code)
    : Error(std::string(rawValue(code)))
    , code_(code) {}

} // namespace quenvar

#include "QuenvarCore/process/NativeDesktopRuntimeFailure.h"

#include <array>
#include <string>

namespace quenvar {
namespace {

constexpr std::array<std::string_view, 4> rawValues = {"unavailable", "format", "cancelled", "busy"};

static_assert(static_cast<std::size_t>(NativeDesktopRuntimeFailureCode::busy) + 1 == rawValues.size());

} // namespace

std::string_view rawValue(NativeDesktopRuntimeFailureCode code) noexcept {
    return rawValues[static_cast<std::size_t>(code)];
}

// The cases carry no sentence of their own: the description names the case, which is what a log line needs.
NativeDesktopRuntimeFailure::NativeDesktopRuntimeFailure(NativeDesktopRuntimeFailureCode code)
    : Error("NativeDesktopRuntimeFailure." + std::string(rawValue(code)))
    , code_(code) {}

} // namespace quenvar

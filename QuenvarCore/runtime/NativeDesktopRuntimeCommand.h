#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quenvar {

// The operations of the protected runtime, in their stored order. The raw value is the case name, which is also the
// operation word of the envelopes.
enum class NativeDesktopRuntimeCommand : std::uint8_t {
    capture,
    control,
    start,
    openBootstrap,
    runCore,
    closeCore,
    running,
    witness,
};

inline constexpr std::array<NativeDesktopRuntimeCommand, 8> allNativeDesktopRuntimeCommands{
    NativeDesktopRuntimeCommand::capture, NativeDesktopRuntimeCommand::control,
    NativeDesktopRuntimeCommand::start,   NativeDesktopRuntimeCommand::openBootstrap,
    NativeDesktopRuntimeCommand::runCore, NativeDesktopRuntimeCommand::closeCore,
    NativeDesktopRuntimeCommand::running, NativeDesktopRuntimeCommand::witness,
};

std::string_view rawValue(NativeDesktopRuntimeCommand command) noexcept;
// None for any word that is not exactly one of the eight.
std::optional<NativeDesktopRuntimeCommand> nativeDesktopRuntimeCommandFromRawValue(std::string_view word) noexcept;

// Largest request payload, in bytes.
std::size_t requestLimit(NativeDesktopRuntimeCommand command) noexcept;
// Largest response payload, in bytes.
std::size_t responseLimit(NativeDesktopRuntimeCommand command) noexcept;
// Largest response frame body: room for the base64 of the largest payload, 4 × ⌈responseLimit / 3⌉, and 256 bytes
// for the rest of the envelope.
std::size_t responseFrameLimit(NativeDesktopRuntimeCommand command) noexcept;
// The largest exchange deadline: 45,000 ms for start, 20,000 ms for the others (the smallest is 1 ms).
int maximumDeadlineMilliseconds(NativeDesktopRuntimeCommand command) noexcept;

} // namespace quenvar

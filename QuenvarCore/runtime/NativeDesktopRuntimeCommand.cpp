/*
 * Gives each runtime command its word, its payload limits and its longest deadline, as pure
 * functions without state. Reading a word walks the command array and compares with the writing
 * table, so a command missing from that array could be sent but not recognised. The frame limit is
 * derived from the response limit and follows it when that changes.
 */
#include "QuenvarCore/runtime/NativeDesktopRuntimeCommand.h"

namespace quenvar {

std::string_view rawValue(NativeDesktopRuntimeCommand command) noexcept {
    switch (command) {
    case NativeDesktopRuntimeCommand::capture:
        return "capture";
    case NativeDesktopRuntimeCommand::control:
        return "control";
    case NativeDesktopRuntimeCommand::start:
        return "start";
    case NativeDesktopRuntimeCommand::openBootstrap:
        return "openBootstrap";
    case NativeDesktopRuntimeCommand::runCore:
        return "runCore";
    case NativeDesktopRuntimeCommand::closeCore:
        return "closeCore";
    case NativeDesktopRuntimeCommand::running:
        return "running";
    case NativeDesktopRuntimeCommand::witness:
        return "witness";
    }
    // Reached only by a value outside the enumeration, such as a cast number.
    return "capture";
}

// The comparison is exact, so "Start" or "start " finds nothing.
std::optional<NativeDesktopRuntimeCommand> nativeDesktopRuntimeCommandFromRawValue(std::string_view word) noexcept {
    for (const NativeDesktopRuntimeCommand command : allNativeDesktopRuntimeCommands) {
        if (rawValue(command) == word) {
            return command;
        }
    }
    return std::nullopt;
}

std::size_t requestLimit(NativeDesktopRuntimeCommand command) noexcept {
    switch (command) {
    case NativeDesktopRuntimeCommand::capture:
        return 256;
    case NativeDesktopRuntimeCommand::control:
        return 2048;
    case NativeDesktopRuntimeCommand::start:
        return 8192;
    case NativeDesktopRuntimeCommand::runCore:
        return 6291456;
    case NativeDesktopRuntimeCommand::closeCore:
        return 32;
    // These three take no request payload, so their limit is 0.
    case NativeDesktopRuntimeCommand::openBootstrap:
    case NativeDesktopRuntimeCommand::running:
    case NativeDesktopRuntimeCommand::witness:
        break;
    }
    return 0;
}

std::size_t responseLimit(NativeDesktopRuntimeCommand command) noexcept {
    switch (command) {
    case NativeDesktopRuntimeCommand::control:
        return 4096;
    case NativeDesktopRuntimeCommand::openBootstrap:
        return 128;
    case NativeDesktopRuntimeCommand::witness:
        return 512;
    // These five share the small limit of 16 bytes below.
    case NativeDesktopRuntimeCommand::capture:
    case NativeDesktopRuntimeCommand::start:
    case NativeDesktopRuntimeCommand::runCore:
    case NativeDesktopRuntimeCommand::closeCore:
    case NativeDesktopRuntimeCommand::running:
        break;
    }
    return 16;
}

std::size_t responseFrameLimit(NativeDesktopRuntimeCommand command) noexcept {
    // Adding 2 before the integer division rounds up to whole groups of three. For 16 bytes: 18 /
    // 3 = 6 groups, 24 characters, 280 in all; for 512 bytes: 171 groups, 684 characters, 940 in
    // all.
    return 4 * ((responseLimit(command) + 2) / 3) + 256;
}

int maximumDeadlineMilliseconds(NativeDesktopRuntimeCommand command) noexcept {
    return command == NativeDesktopRuntimeCommand::start ? 45000 : 20000;
}

} // namespace quenvar

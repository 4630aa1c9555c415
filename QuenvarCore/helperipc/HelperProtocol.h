#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quenvar {

// The helper's version; every reply carries it, refusals included. The application replaces any other version.
inline constexpr std::string_view helperVersion = "1.0.0-app14";

// The largest request the helper reads, its newline included; one of 16 MiB or more is refused.
inline constexpr std::size_t maxHelperRequestBytes = 16'777'215;

// The command names, compared exactly (letter case included).
struct HelperCommand {
    static constexpr std::string_view status = "status";
    static constexpr std::string_view health = "health";
    static constexpr std::string_view logs = "logs";
    static constexpr std::string_view forget = "forget";
    static constexpr std::string_view protectedBootstrap = "protected-bootstrap";
    static constexpr std::string_view protectedBegin = "protected-begin";
    static constexpr std::string_view protectedOperation = "protected-operation";
    static constexpr std::string_view protectedEnd = "protected-end";
    static constexpr std::string_view protectedConfigure = "protected-configure";
    static constexpr std::string_view protectedConfirm = "protected-confirm";
    static constexpr std::string_view start = "start";
    static constexpr std::string_view stop = "stop";
};

// In the order in which the helper matches them.
inline constexpr std::array<std::string_view, 12> helperCommands{
    HelperCommand::status,
    HelperCommand::health,
    HelperCommand::logs,
    HelperCommand::forget,
    HelperCommand::protectedBootstrap,
    HelperCommand::protectedBegin,
    HelperCommand::protectedOperation,
    HelperCommand::protectedEnd,
    HelperCommand::protectedConfigure,
    HelperCommand::protectedConfirm,
    HelperCommand::start,
    HelperCommand::stop,
};

} // namespace quenvar

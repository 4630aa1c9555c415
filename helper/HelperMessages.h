#pragma once

#include <string_view>

namespace quenvar {

// The server's own replies, common to every command.
struct HelperMessage {
    static constexpr std::string_view accessDenied = "Доступ запрещён.";
    static constexpr std::string_view readFailed = "Ошибка чтения команды.";
    static constexpr std::string_view requestTooLarge = "Команда слишком большая.";
    static constexpr std::string_view unknownCommand = "Неизвестная команда.";
    // Written to standard error when the system proxy saved by an earlier run cannot be put back.
    static constexpr std::string_view proxyRestoreFailed =
        "Quenvar: could not restore its saved system proxy settings.\n";
};

} // namespace quenvar

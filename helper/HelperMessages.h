#pragma once

#include <string_view>

namespace quenvar {

// The server's own replies, common to every command.
struct HelperMessage {
    static constexpr std::string_view accessDenied = "Доступ запрещён.";
    static constexpr std::string_view readFailed = "Ошибка чтения команды.";
    static constexpr std::string_view requestTooLarge = "Команда слишком большая.";
    static constexpr std::string_view unknownCommand = "Неизвестная команда.";
    // Written to standard error when the system proxy or the session DNS an earlier run left cannot be put back.
    static constexpr std::string_view proxyRestoreFailed =
        "Quenvar: could not restore its saved system proxy settings.\n";
    static constexpr std::string_view dnsRestoreFailed = "Quenvar: could not restore its saved DNS settings.\n";
};

} // namespace quenvar

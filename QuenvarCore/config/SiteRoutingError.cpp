/*
 * Ties each refusal code to one fixed Russian sentence: the text goes to the Error base, while the
 * code stays available to callers that need to tell refusals apart.
 */
#include "QuenvarCore/config/SiteRoutingError.h"

#include <string>

namespace quenvar {

// description is static, so it can run here, before code_ is initialised.
SiteRoutingError::SiteRoutingError(Code code)
    : Error(std::string(description(code)))
    , code_(code) {}

std::string_view SiteRoutingError::description(Code code) noexcept {
    switch (code) {
    case Code::address:
        return "Введите домен, ссылку http/https или IP-адрес. Адреса с паролем не поддерживаются.";
    case Code::network:
        return "Введите адрес подсети, например 10.20.0.0/16. Нулевой префикс и ненулевые биты узла не допускаются.";
    case Code::mask:
        return "Введите маску вида *.corp.example или git-*.corp.example. Две последние части домена должны быть "
               "без масок.";
    case Code::limit:
        return "Можно добавить не более 128 правил.";
    case Code::duplicate:
        return "Такое правило уже добавлено.";
    case Code::saved:
        return "Сохранённые правила сайтов повреждены. Проверьте список и сохраните его заново; VPN не запущен.";
    case Code::config:
        return "Не удалось применить правила сайтов к конфигурации. Действующие настройки не изменены.";
    case Code::sniffing:
        return "Подписка ограничивает распознавание доменов. Используйте IP/подсеть или обратитесь в поддержку; "
               "настройки подписки не изменены.";
    }
    // Reached only with a value outside the enumeration. Having no default case lets a compiler
    // warn when a new code has no sentence.
    return {};
}

} // namespace quenvar

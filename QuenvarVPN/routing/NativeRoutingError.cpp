/*
 * Keeps one compile-time table with a row per error code and reads everything about a code from
 * it: the user's text, the raw name and the application-wide failure code. The exception's
 * constructor and the three lookups all go through caseOf, which uses the enumerator's numeric
 * value as the row index.
 */
#include "QuenvarVPN/routing/NativeRoutingError.h"

#include <array>
#include <string>

namespace quenvar {
namespace {

using Code = NativeRoutingError::Code;

constexpr std::string_view accessText = "Подписка или устройство не прошли проверку доступа. Проверьте подписку; "
                                        "если она активна, отправьте диагностику в поддержку.";

// The views point at string literals, so what the lookups return stays valid for the whole
// process.
struct Case {
    std::string_view raw;
    std::string_view description;
    std::optional<ClientFailureCode> failure;
};

// Rows must stand in the order of the enum, because the position is the key: rateLimited has the
// value 5 and therefore has to be the sixth row.
constexpr std::array<Case, nativeRoutingErrorCodeCount> cases = {{
    {"format", "Данные собственной маршрутизации не прошли проверку.", std::nullopt},
    {"expired", "Данные маршрутов устарели. Повторите подключение.", std::nullopt},
    {"unavailable", "Не удалось проверить маршрут. Повторите подключение через несколько секунд.", std::nullopt},
    {"unauthorized", accessText, std::nullopt},
    {"revoked", accessText, ClientFailureCode::accessDenied},
    {"rateLimited", "Слишком много проверок маршрута. Подождите минуту и повторите подключение.", std::nullopt},
    {"cancelled", "Проверка маршрута отменена.", std::nullopt},
    {"noRoute", "Рабочий маршрут к выбранной стране не найден.", std::nullopt},
    {"automaticUnavailable", "Авто-выбор сейчас недоступен. Выберите страну вручную или повторите попытку позже.",
     std::nullopt},
    {"deviceRevoked", "Это устройство удалено из подписки.", ClientFailureCode::deviceRevoked},
    {"accountExpired", "Срок подписки истёк.", ClientFailureCode::expired},
    {"accountLimited", "Лимит трафика исчерпан.", ClientFailureCode::trafficLimit},
    {"accountDisabled", "Подписка отключена.", ClientFailureCode::subscriptionDisabled},
    {"updateRequired",
     "Эта версия Quenvar больше не поддерживается. Обновите приложение. Подписка и ваши настройки сохранены.",
     ClientFailureCode::updateRequired},
    {"bypassMaintenance",
     "Обход белых списков на техработах. Выключите обход для обычного VPN. В сети с белыми списками подключение пока "
     "недоступно. Подписка и настройки сохранены.",
     ClientFailureCode::bypassMaintenance},
}};

// Ties the row count to the last enumerator: bypassMaintenance is 14, and 14 + 1 = 15. Only the
// count is compared, so the order of rows has to be kept by hand.
static_assert(static_cast<int>(Code::bypassMaintenance) + 1 == nativeRoutingErrorCodeCount);

// Indexes without a range check, so the code must be one of the named enumerators.
const Case& caseOf(Code code) noexcept {
    return cases[static_cast<std::size_t>(code)];
}

} // namespace

NativeRoutingError::NativeRoutingError(Code code)
    : Error(std::string(caseOf(code).description))
    , code_(code) {}

std::string_view NativeRoutingError::errorDescription(Code code) noexcept {
    return caseOf(code).description;
}

std::optional<ClientFailureCode> NativeRoutingError::clientFailure(Code code) noexcept {
    return caseOf(code).failure;
}

std::string_view rawValue(NativeRoutingError::Code code) noexcept {
    return caseOf(code).raw;
}

} // namespace quenvar

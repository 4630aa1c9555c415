/*
 * Maps failure codes to their raw names and user texts, and sorts them by what they mean for the
 * account. One constant table holds name and text for each code, and the numeric value of the
 * enumerator is the row's index, so lookups by code are direct and lookups by name search the
 * rows. The classification functions don't use the table; they list their codes themselves.
 */
#include "QuenvarCore/base/ClientFailure.h"

#include "QuenvarCore/base/Localized.h"

#include <array>

namespace quenvar {
namespace {

// A description is either a sentence shown unchanged or an interface key looked up when the text is needed.
enum class TextKind { sentence, key };

// The views point at string literals, so they stay valid for the whole program and rawValue can
// hand them out without copying.
struct Case {
    std::string_view raw;
    TextKind kind;
    std::string_view text;
};

// Where the subscription refresh, the account gate, the routing errors or the import already say something about
// the same state, the sentence here is theirs, so the user reads one text whichever road reports it.
constexpr std::array<Case, clientFailureCodeCount> cases = {{
    {"address", TextKind::sentence, "Некорректная ссылка подписки."},
    {"format", TextKind::sentence, "Подписка повреждена или имеет неизвестный формат."},
    {"size", TextKind::sentence, "Подписка превышает допустимый размер."},
    {"depth", TextKind::sentence, "Подписка содержит слишком глубоко вложенные данные."},
    {"ambiguousProfile", TextKind::sentence,
     "Подписка содержит неоднозначную конфигурацию: один параметр указан дважды."},
    {"metadata", TextKind::sentence, "Сервер прислал некорректные сведения о подписке."},
    {"deviceLimit", TextKind::key, "ui.deviceLimitReachedEachClientCountsAsASeparate"},
    {"http", TextKind::sentence, "Не удалось загрузить подписку. Повторите позже."},
    {"timeout", TextKind::sentence, "Сервер не ответил вовремя. Повторите позже."},
    {"storage", TextKind::sentence,
     "Не удалось прочитать данные устройства. Откройте диагностику в настройках; существующий HWID не будет "
     "заменён."},
    {"coreUnavailable", TextKind::sentence, "Компонент Xray недоступен. Переустановите приложение."},
    {"vpnPermission", TextKind::sentence, "Нет разрешения на настройку VPN."},
    {"tunnel", TextKind::sentence, "Не удалось создать VPN-туннель."},
    {"unhealthy", TextKind::sentence, "VPN-соединение не отвечает. Подключитесь повторно."},
    {"expired", TextKind::sentence, "Срок подписки закончился. Продлите её в боте."},
    {"accessDenied", TextKind::sentence,
     "Доступ к подписке или этому устройству отозван. Проверьте подписку и устройства в боте, затем добавьте "
     "действующую ссылку."},
    {"automaticUnavailable", TextKind::sentence,
     "Авто-выбор сейчас недоступен. Выберите страну вручную или повторите попытку позже."},
    {"routeUnavailable", TextKind::sentence, "Рабочий маршрут к выбранной стране не найден."},
    {"deviceRemoval", TextKind::sentence, "Не удалось удалить устройство из подписки. Повторите позже."},
    {"deviceRevoked", TextKind::sentence, "Это устройство удалено из подписки."},
    {"trafficLimit", TextKind::sentence, "Лимит трафика исчерпан. Продлите подписку или дождитесь сброса лимита."},
    {"subscriptionDisabled", TextKind::sentence, "Подписка отключена. Обратитесь в поддержку."},
    {"updateRequired", TextKind::key, "ui.clientUpdateRequiredRecovery"},
    {"bypassMaintenance", TextKind::key, "ui.bypassMaintenanceRecovery"},
}};

// Ties the count, and with it the table's size, to the enumeration: the last code has the value
// 23, and 23 + 1 is 24. A code added at the end must take the place of bypassMaintenance here.
static_assert(static_cast<int>(ClientFailureCode::bypassMaintenance) + 1 == clientFailureCodeCount);

// Relies on the rows standing in the order of the enumerators. A row out of place would give a
// code another one's name and text, and the compiler would not notice. The code must be one of the
// declared enumerators, as the index is not checked.
const Case& caseOf(ClientFailureCode code) noexcept {
    return cases[static_cast<std::size_t>(code)];
}

} // namespace

std::string_view rawValue(ClientFailureCode code) noexcept {
    return caseOf(code).raw;
}

// The inverse of rawValue: the index of the matching row is the code. Names compare exactly,
// including case, and an unknown one gives none.
std::optional<ClientFailureCode> clientFailureCode(std::string_view raw) noexcept {
    for (std::size_t index = 0; index < cases.size(); ++index) {
        if (cases[index].raw == raw) {
            return static_cast<ClientFailureCode>(index);
        }
    }
    return std::nullopt;
}

// The text is resolved here, once. For a key row, what() therefore keeps the language in use at
// construction, while a later call of description(code) follows a changed lookup.
ClientFailure::ClientFailure(ClientFailureCode code)
    : Error(description(code))
    , code_(code) {}

std::string ClientFailure::description(ClientFailureCode code) {
    const Case& entry = caseOf(code);
    return entry.kind == TextKind::key ? localized(entry.text) : std::string(entry.text);
}

bool ClientFailure::blocksAccount(ClientFailureCode code) noexcept {
    switch (code) {
    case ClientFailureCode::accessDenied:
    case ClientFailureCode::deviceRevoked:
    case ClientFailureCode::expired:
    case ClientFailureCode::trafficLimit:
    case ClientFailureCode::subscriptionDisabled:
    case ClientFailureCode::deviceLimit:
        return true;
    // A new code doesn't block the account until it is listed above.
    default:
        return false;
    }
}

// Both codes are also in blocksAccount, so revoked access implies a blocked account. The reverse
// does not hold: expired blocks without revoking.
bool ClientFailure::revokesAccess(ClientFailureCode code) noexcept {
    return code == ClientFailureCode::accessDenied || code == ClientFailureCode::deviceRevoked;
}

// These words are not the raw names, so clientFailureCode can't read them: "limited" stands for
// trafficLimit. Each code returned here is one that blocksAccount accepts.
std::optional<ClientFailureCode> ClientFailure::fromAccessState(std::optional<std::string_view> word) noexcept {
    if (!word) {
        return std::nullopt;
    }
    if (*word == "device-revoked") {
        return ClientFailureCode::deviceRevoked;
    }
    if (*word == "expired") {
        return ClientFailureCode::expired;
    }
    if (*word == "limited") {
        return ClientFailureCode::trafficLimit;
    }
    if (*word == "disabled") {
        return ClientFailureCode::subscriptionDisabled;
    }
    if (*word == "access-denied") {
        return ClientFailureCode::accessDenied;
    }
    return std::nullopt;
}

} // namespace quenvar

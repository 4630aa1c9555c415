// The model's read-only queries and the texts the views show.
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/shell/Localization.h"

#include <cstdio>

namespace quenvar {
namespace {

using Phase = ConnectionState::Phase;

// Compares bytes, so case matters: "Маршрут" does not match "маршрут".
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string_view automaticUnavailableText() {
    return NativeRoutingError::errorDescription(NativeRoutingError::Code::automaticUnavailable);
}

} // namespace

// Stricter than the phase alone: while the helper's status is uncertain the phase may still be
// connected, yet this gives false.
bool ClientModel::isConnected() const noexcept {
    return state_.is(Phase::connected) && !helperStatusUncertain_;
}

// The exit preparation counts only for the revision it was made at. Prepared at revision 7, the
// model is no longer ready once the revision is 8, and the preparation has to be done again.
bool ClientModel::isReadyToExit() const noexcept {
    return preparedExitRevision_ && *preparedExitRevision_ == connectionRevision_ && !preparingForExit_ && !isBusy() &&
           !isStarting_ && !isInstallingHelper_ && !isRemovingSubscription_ && !isRefreshing_ && !isTestingLatency_ &&
           !helperStatusUncertain_ && state_.is(Phase::disconnected);
}

// A pending selection comes first, because the connected profile then still names the old
// location. Without one, the profile in use wins while connecting or connected, and the selected
// one is the fallback.
std::optional<ServerProfile> ClientModel::displayedProfile() const {
    if (hasPendingSelection()) {
        return selectedProfile();
    }
    if ((state_.is(Phase::connected) || state_.is(Phase::connecting)) && connectedProfile_) {
        return connectedProfile_;
    }
    return selectedProfile();
}

std::optional<std::string> ClientModel::connectedLocationName() const {
    if (!connectedProfile_) {
        return std::nullopt;
    }
    // Held as a shared pointer for the whole call, since the profile's methods get only the raw
    // pointer.
    const std::shared_ptr<const LocationCatalog> shown = catalog();
    const std::string language = interfaceLanguage();
    // A description made of blanks alone counts as missing, and the location's name is used
    // instead.
    if (connectedProfile_->serverDescription && !unicode::trimmed(*connectedProfile_->serverDescription).empty()) {
        return connectedProfile_->localizedDescription(shown.get(), language);
    }
    return connectedProfile_->localizedName(shown.get(), language);
}

// Uncertainty outranks the rest, so a connected phase that cannot be confirmed is not shown as
// connected. A pending selection then names the location still in use; with no connected profile
// the phase decides.
std::string ClientModel::connectionStatusText() const {
    if (helperStatusUncertain_ && state_.is(Phase::connected)) {
        return "Статус VPN недоступен";
    }
    if (hasPendingSelection()) {
        if (const std::optional<std::string> name = connectedLocationName()) {
            return formatLocalized("ui.connectedToLocation", {*name});
        }
    }
    switch (state_.phase) {
    case Phase::disconnected:
        return "Не подключено";
    case Phase::connecting:
        return "Подключение…";
    case Phase::connected:
        return "Подключено";
    case Phase::disconnecting:
        return "Отключение…";
    case Phase::failed:
        break;
    }
    // Only the failed phase gets this far, as the other cases return inside the switch.
    if (state_.message == automaticUnavailableText()) {
        return failureTitle();
    }
    return "Ошибка подключения";
}

// The first matching rule wins. The required update and the uncertain status are tested before the
// phase, so a title can appear without a failed state; otherwise a phase other than failed gives
// an empty string.
std::string ClientModel::failureTitle() const {
    if (clientUpdateRequired_) {
        return "ui.clientUpdateRequired";
    }
    if (helperStatusUncertain_) {
        return "Не удаётся проверить статус VPN";
    }
    if (!state_.is(Phase::failed)) {
        return {};
    }
    const std::string& message = state_.message;
    if (message == automaticUnavailableText()) {
        return "Авто-выбор недоступен — выберите страну вручную";
    }
    // The titles depend on the wording of the failure message, so a change to that wording must be
    // matched here. This rule has to precede the route rule: its phrase contains "маршрут" and
    // would otherwise get the routing title.
    if (contains(message, "Рабочий маршрут к выбранной стране не найден")) {
        return "Не найден доступный сервер";
    }
    // Before the route rule: a tunnel that came up but carries nothing is no routing fault.
    if (contains(message, "Туннель создан")) {
        return "Нет ответа через VPN";
    }
    if (contains(message, "маршрут") || contains(message, "интерфейс")) {
        return "Не удалось настроить маршруты";
    }
    if (contains(message, "другой активный VPN")) {
        return "Обнаружен другой VPN";
    }
    return "Не удалось подключиться";
}

// The titles mirror toggleConnection(): connecting and connected lead to disconnect(),
// disconnected and failed to connect(). While disconnecting, a click does nothing.
std::string ClientModel::connectButtonTitle() const {
    switch (state_.phase) {
    case Phase::connecting:
        return "Отменить";
    case Phase::connected:
        return "Отключиться";
    case Phase::disconnecting:
        return "Отключение…";
    case Phase::disconnected:
    case Phase::failed:
        break;
    }
    return "Подключиться";
}

// Splits whole seconds: 3725 gives 1 hour, 2 minutes and 5 seconds, shown as "01:02:05". Two
// digits are a minimum, so 360000 seconds show as "100:00:00".
std::string ClientModel::elapsedText() const {
    char text[32] = {};
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", elapsed_ / 3600, (elapsed_ % 3600) / 60, elapsed_ % 60);
    return text;
}

bool ClientModel::bypassToggleDisabled() const noexcept {
    if (isBusy() || isInstallingHelper_ || helperStatusUncertain_ || profiles_.empty() || checkingBypassNetwork_) {
        return true;
    }
    return showingWiFiConfirmation_;
}

// A running operation or network check hides the other texts. Next, outside the preview, a
// connection without an active native route says that the switch applies on reconnect; only then
// does the switch's own position choose the text.
std::string ClientModel::bypassStatusText() const {
    if (isBusy() || checkingBypassNetwork_) {
        return localized("ui.bypassCheckingRoute");
    }
    if (state_.is(Phase::connected) && !nativeActiveRoute_ && !previewMode_) {
        return localized("ui.bypassAppliesOnReconnect");
    }
    return bypassEnabled_ ? localized("ui.bypassDestinationUnchanged") : localized("ui.bypassAlternativePath");
}

bool ClientModel::showsSubscriptionNotice() const noexcept {
    return subscriptionRefreshState_.kind != SubscriptionRefreshState::Kind::idle && !subscriptionNoticeDismissed_;
}

// Without a profile or a function to place it, the map shows the whole world. The second test also
// avoids calling an empty function.
MapScope ClientModel::mapScopeOfLocation(const std::optional<ServerProfile>& profile) const {
    if (!profile || !dependencies_.placeLocation) {
        return MapScope::world;
    }
    return mapScopeOf(dependencies_.placeLocation(*profile));
}

} // namespace quenvar

// The small actions the main window, the menu-bar item and the settings call: the connect button, select and move
// the location, ask for a latency test, and tear the model's watchers down when the main view goes away.
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/protected/NativeDesktopProtectedConnection.h"
#include "QuenvarVPN/shell/AppUpdater.h"

#include <algorithm>

namespace quenvar {

using Phase = ConnectionState::Phase;

void ClientModel::toggleConnection() {
    if (previewMode_) {
        return;
    }
    if (AppUpdater::shared().installing()) {
        setDiagnostics("Дождитесь завершения установки обновления.");
        return;
    }
    if (state_.is(Phase::disconnected) || state_.is(Phase::failed)) {
        ConnectOptions options;
        options.userInitiated = true;
        connect(options);
    } else if (state_.is(Phase::connecting) || state_.is(Phase::connected)) {
        disconnect();
    }
}

void ClientModel::selectProfile(const ServerProfile& profile) {
    if (AppUpdater::shared().installing() || isInstallingHelper_) {
        return;
    }
    if (helperStatusUncertain_) {
        setDiagnostics("Статус системного компонента недоступен. Проверка продолжается; автоматическое "
                       "переподключение приостановлено.");
        return;
    }
    // The map follows a click even on the location already selected.
    publish(mapScope_, mapScopeOfLocation(profile), &ClientModel::mapScopeChanged);
    if (selectedID_ == profile.id) {
        return;
    }
    cancelBypassCheck();
    // The location the running connection was made for, recorded once however often the selection moves.
    if (state_.is(Phase::connected) && !connectedSelectionID_) {
        connectedSelectionID_ = selectedID_;
    }
    setSelectedID(profile.id);
    if (!previewMode_) {
        dependencies_.userDefaults->set("selectedServer", profile.id);
    }
    if (state_.is(Phase::failed)) {
        setState(ConnectionState::disconnected());
    }
    if (state_.is(Phase::connected) || state_.is(Phase::connecting)) {
        pendingLocationSwitch_ = true;
        performPendingLocationSwitch();
    }
}

void ClientModel::moveSelection(int offset) {
    if (profiles_.empty()) {
        return;
    }
    const auto found = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const ServerProfile& profile) { return profile.id == selectedID_; });
    const long long index = found == profiles_.end() ? 0 : found - profiles_.begin();
    const long long last = static_cast<long long>(profiles_.size()) - 1;
    // A copy: the selection may change the list's owner's state while it runs.
    const ServerProfile target = profiles_[static_cast<std::size_t>(std::clamp(index + offset, 0LL, last))];
    selectProfile(target);
}

void ClientModel::requestLatencyTest() {
    if (isTestingLatency_ || isBusy()) {
        publish(latencyNotice_,
                std::optional<std::string>("Дождитесь завершения текущей операции и повторите проверку."),
                &ClientModel::latencyNoticeChanged);
        return;
    }
    startLatencyTest(true);
}

void ClientModel::stop() {
    cancelBypassCheck();
    if (previewMode_) {
        return;
    }
    if (nativeSwitchPermit_) {
        nativeSwitchPermit_->cancel();
        nativeSwitchPermit_.reset();
    }
    if (nativeConnectTask_) {
        nativeConnectTask_->cancel();
    }
    if (const std::shared_ptr<NativeDesktopImportAttempt> attempt =
            NativeDesktopProtectedConnection::shared().retainedAttempt()) {
        attempt->cancel();
    }
    resetNativeRecovery();
    cancelAndClear(wakeRecovery_);
    // The path monitor and the sleep and wake observers join here with their feature.
    refreshTimer_.reset();
    accountTimer_.reset();
    if (accountTask_) {
        accountTask_->cancel();
    }
    // The 1 s connection timer and the helper stay as they are.
}

} // namespace quenvar

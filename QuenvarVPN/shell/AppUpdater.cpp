#include "QuenvarVPN/shell/AppUpdater.h"

#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"

namespace quenvar {
namespace {

QCoro::Task<void> refuseInstall() {
    AppUpdater::throwInstallUnavailable();
    co_return;
}

} // namespace

AppUpdater::AppUpdater()
    : dismissSettings([] {})
    , prepareToInstall(refuseInstall) {}

AppUpdater& AppUpdater::shared() {
    // Never destroyed: views and the model hold on to it until the process ends.
    static AppUpdater* updater = new AppUpdater();
    return *updater;
}

void AppUpdater::throwInstallUnavailable() {
    throw ClientError::message(localized("Установка обновления сейчас недоступна. Откройте приложение заново."));
}

void AppUpdater::start() {
    started_ = true;
}

} // namespace quenvar

#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <qcoro/qcorotask.h>

namespace quenvar {

// The one delegate of the application-update framework (AppUpdater::shared()). The framework itself is not part of
// this build: start() only marks the updater started, and `installing` stays false. The model sets the two hooks at
// its start, before calling start().
class AppUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY canCheckChanged)
    Q_PROPERTY(bool automatic READ automatic NOTIFY automaticChanged)
    Q_PROPERTY(bool pendingInstall READ pendingInstall NOTIFY pendingInstallChanged)
    Q_PROPERTY(bool installing READ installing NOTIFY installingChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)

public:
    // Created on first use on the main thread; lives for the whole process.
    static AppUpdater& shared();

    bool canCheck() const noexcept { return canCheck_; }
    bool automatic() const noexcept { return automatic_; }
    bool pendingInstall() const noexcept { return pendingInstall_; }
    bool installing() const noexcept { return installing_; }
    const QString& status() const noexcept { return status_; }

    // Closes the settings sheet; does nothing until the model sets it.
    std::function<void()> dismissSettings;
    // Stops the VPN before an update installs. Until the model sets it, it throws the ClientError message of
    // `localized` "Установка обновления сейчас недоступна. Откройте приложение заново.".
    std::function<QCoro::Task<void>()> prepareToInstall;

    // The ClientError message of an installation nothing can prepare (no model, or the model gone), in `localized`
    // form.
    [[noreturn]] static void throwInstallUnavailable();

    // Only the first call counts.
    void start();
    bool started() const noexcept { return started_; }

    AppUpdater();

signals:
    void canCheckChanged();
    void automaticChanged();
    void pendingInstallChanged();
    void installingChanged();
    void statusChanged();

private:
    bool canCheck_ = false;
    bool automatic_ = false;
    bool pendingInstall_ = false;
    bool installing_ = false;
    QString status_;
    bool started_ = false;
};

} // namespace quenvar

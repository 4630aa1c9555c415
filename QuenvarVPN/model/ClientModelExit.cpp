// The stop before the application quits or an update replaces it, and the update hooks that lead to it.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/protected/NativeDesktopProtectedConnection.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/shell/AppUpdater.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <qcoro/qcorofuture.h>
#include <system_error>

namespace quenvar {
namespace {

constexpr std::string_view busyExitText = "Дождитесь завершения текущей операции и повторите установку.";

// What the stop request gave: the answer, or the error it threw.
struct StopOutcome {
    std::optional<HelperResponse> response;
    std::exception_ptr error;
};

// Anything at the socket's path, or a path that cannot be looked at, may be a helper to ask.
bool socketFileMayExist(const std::filesystem::path& path) noexcept {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    return status.type() != std::filesystem::file_type::not_found;
}

// The model went away while it waited: the stop is not known to have happened.
[[noreturn]] void throwModelGone() {
    AppUpdater::throwInstallUnavailable();
}

// A coroutine of its own, not a lambda's: the hook may be replaced while an installation waits in it.
QCoro::Task<void> prepareToInstallThrough(QPointer<ClientModel> model) {
    if (!model) {
        AppUpdater::throwInstallUnavailable();
    }
    co_await model->prepareForExit(true);
}

} // namespace

QCoro::Task<> ClientModel::prepareForExit(bool forUpdate, std::stop_token stop) {
    if (previewMode_) {
        co_return;
    }
    if (preparingForExit_ || isBusy() || isStarting_ || isInstallingHelper_ || isRemovingSubscription_ ||
        isRefreshing_ || isTestingLatency_) {
        throw ClientError::message(std::string(busyExitText));
    }
    QPointer self(this);
    preparingForExit_ = true;
    preparedExitRevision_.reset();
    const bool wasConnected = isConnected();

    const ModelTaskHandle tasks[] = {nativeConnectTask_, nativeRecoveryTask_, wakeRecovery_, accountTask_};
    setShowingSettings(false);
    pendingLocationSwitch_ = false;
    cancelBypassCheck();
    if (nativeSwitchPermit_) {
        nativeSwitchPermit_->cancel();
        nativeSwitchPermit_.reset();
    }
    for (const ModelTaskHandle& task : tasks) {
        if (task) {
            task->cancel();
        }
    }
    resetNativeRecovery();
    wakeRecovery_.reset();
    wakeRecoveryRequested_ = false;
    ++connectionRevision_;

    // Connect, route check, wake check, account, in this order.
    for (const ModelTaskHandle& task : tasks) {
        if (task) {
            co_await task->finished();
            if (!self) {
                throwModelGone();
            }
        }
    }

    const bool released = co_await NativeDesktopProtectedConnection::shared().release();
    if (!self) {
        throwModelGone();
    }
    if (!released) {
        setHelperStatusUncertain(true);
        preparingForExit_ = false;
        throw NativeRoutingError(NativeRoutingError::Code::unavailable);
    }

    if (helperInstalled_ || wasConnected || helperStatusUncertain_ || socketFileMayExist(helper_.socketPath())) {
        // Once sent, nothing cancels the stop: it runs to its answer on a worker.
        QFuture<StopOutcome> stopping = QtConcurrent::run([client = helper_]() noexcept {
            StopOutcome outcome;
            try {
                outcome.response = client.helperRequest(HelperCommand::stop);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            return outcome;
        });
        const StopOutcome outcome = co_await stopping;
        if (!self) {
            throwModelGone();
        }
        if (outcome.error) {
            setHelperStatusUncertain(true);
            preparingForExit_ = false;
            std::rethrow_exception(outcome.error);
        }
        if (!outcome.response->ok || outcome.response->running) {
            setHelperStatusUncertain(true);
            preparingForExit_ = false;
            throw NativeRoutingError(NativeRoutingError::Code::unavailable);
        }
    }

    timer_.reset();
    connectedAt_.reset();
    setElapsed(0);
    setState(ConnectionState::disconnected());
    setHelperStatusUncertain(false);
    nativeActiveRoute_.reset();
    nativeActiveRuntime_.reset();
    setConnectedProfile(std::nullopt);
    connectedSelectionID_.reset();
    if (!stop.stop_requested()) {
        preparedExitRevision_ = connectionRevision_;
    }
    if (forUpdate && wasConnected && !subscriptionURL_.empty() && !accountBlockedMessage_ && !isSubscriptionRevoked()) {
        dependencies_.userDefaults->set("reconnectAfterUpdate", true);
    }
    preparingForExit_ = false;
}

void ClientModel::installUpdateHooks() {
    AppUpdater& updater = AppUpdater::shared();
    updater.dismissSettings = [self = QPointer(this)] {
        if (self) {
            self->setShowingSettings(false);
        }
    };
    updater.prepareToInstall = [self = QPointer(this)] {
        return prepareToInstallThrough(self);
    };
    updater.start();
}

} // namespace quenvar

// The model's part of the helper installation: the settings' install action, the installation itself and the
// adoption of a tunnel the helper already runs.
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/HelperStartStep.h"
#include "QuenvarVPN/shell/AppUpdater.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

using Phase = ConnectionState::Phase;

} // namespace

// This flag also makes settings saves, location changes and the exit check refuse while it is set.
// The field is written before the signals, so their receivers read the new value.
void ClientModel::setIsInstallingHelper(bool installing) {
    isInstallingHelper_ = installing;
    emit isInstallingHelperChanged();
    emit modelChanged();
}

void ClientModel::setHelperInstallationFailed(bool failed) {
    helperInstallationFailed_ = failed;
    emit helperInstallationFailedChanged();
    emit modelChanged();
}

// Returns silently when an installation, another operation or an application update is under way.
// The work itself goes to installHelper() in a task.
void ClientModel::requestHelperInstallation() {
    if (previewMode_ || isInstallingHelper_ || isBusy() || AppUpdater::shared().installing()) {
        return;
    }
    // A connected, answering helper is not replaced from the settings; one that stopped answering may be.
    if (state_.is(Phase::connected) && !helperStatusUncertain_) {
        return;
    }
    // Set before the task is started, so a second request meets the guard above instead of
    // starting another installation.
    setIsInstallingHelper(true);
    setHelperInstallationFailed(false);
    setDiagnostics("Устанавливаю системный компонент…");
    ModelTask::start([self = QPointer(this)](std::stop_token) -> QCoro::Task<> {
        if (self) {
            co_await self->installHelper();
        }
    });
}

// Expects the installing flag to be set already and clears it when the gate returns. The worker
// reports through an optional: no value is success, a text is the error, and an empty text is a
// failure without a description.
QCoro::Task<> ClientModel::installHelper() {
    QPointer self(this);
    // The user asked: the gate's record of an earlier failure does not stop this one.
    QFuture<std::optional<std::string>> installing =
        QtConcurrent::run([gate = dependencies_.helperInstallation]() noexcept -> std::optional<std::string> {
            try {
                installThroughGate(gate.get(), true);
                return std::nullopt;
            } catch (const std::exception& error) {
                return std::string(error.what());
            } catch (...) {
                return std::string();
            }
        });
    const std::optional<std::string> failure = co_await installing;
    if (!self) {
        co_return;
    }
    // Cleared ahead of the branch, so success and failure both release the actions that the flag
    // blocks.
    setIsInstallingHelper(false);
    if (failure) {
        setHelperInstalled(false);
        setHelperInstallationFailed(true);
        setDiagnostics(*failure);
        co_return;
    }
    setHelperInstalled(true);
    setDiagnostics("Системный компонент установлен. Следующие подключения не потребуют пароль.");
    // The helper may already be running a tunnel, so its status is asked for and the model's state
    // brought in line.
    adoptRunningTunnel();
}

// Does nothing while the model is connecting, disconnecting, preparing to exit or removing the
// subscription. The revision is captured here and compared once the helper has answered, which
// lets adoptionTask() drop an outdated reply.
void ClientModel::adoptRunningTunnel() {
    if (previewMode_) {
        setHelperInstalled(true);
        return;
    }
    if (preparingForExit_ || isRemovingSubscription_ || state_.is(Phase::connecting) ||
        state_.is(Phase::disconnecting)) {
        return;
    }
    ModelTask::start([self = QPointer(this), revision = connectionRevision_](std::stop_token) -> QCoro::Task<> {
        if (self) {
            co_await self->adoptionTask(revision);
        }
    });
}

// Probes the helper on a worker and then applies the reply to the model, unless the model is gone,
// the revision moved or an operation began during the wait.
QCoro::Task<> ClientModel::adoptionTask(std::int64_t revision) {
    QPointer self(this);
    QFuture<std::optional<HelperResponse>> asking =
        QtConcurrent::run([client = helper_]() noexcept { return helperStatusProbe(client); });
    const std::optional<HelperResponse> reply = co_await asking;
    // A connect or disconnect started meanwhile owns the state now.
    if (!self || connectionRevision_ != revision || isBusy()) {
        co_return;
    }
    // No answer and an answer from another version both count as not installed, even if an
    // installation has just set this to true.
    setHelperInstalled(reply && reply->version == requiredHelperVersion);
    // Only `running` matters here: a live tunnel is adopted whatever the helper's version.
    if (reply && reply->running) {
        setHelperStatusUncertain(false);
        setState(ConnectionState::connected());
        // An existing start time is kept, so probing a connection already known does not restart
        // its clock. A tunnel first found now counts from this moment.
        if (!connectedAt_) {
            connectedAt_ = dependencies_.clock->wallNow();
        }
        startTimer();
        setDiagnostics("Xray TUN уже работает.");
        co_return;
    }
    // The model says connected but no running tunnel was reported. A helper that answers "not
    // running" is told apart from a silent one, and observeHelperLink() gets that difference
    // instead of the state being changed here.
    if (state_.is(Phase::connected)) {
        observeHelperLink(reply ? HelperLinkObservation::stopped : HelperLinkObservation::noAnswer, std::nullopt);
    }
}

} // namespace quenvar

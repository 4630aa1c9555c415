/*
 * Condenses the client model's state into one View snapshot of texts and flags, which the
 * properties of the notices and the refresh button read. viewOf builds the snapshot from the model
 * alone; the constructor takes the first one, and refresh() replaces it on modelChanged, emitting
 * changed() only when something differs. The button methods act on the client model and leave
 * view_ untouched, so what they cause reaches the properties through a later refresh().
 */
#include "QuenvarVPN/ui/WorkspaceNoticesModel.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/model/ModelTask.h"

#include <QDateTime>
#include <QLocale>
#include <algorithm>
#include <cmath>

namespace quenvar {

namespace {

using Kind = SubscriptionRefreshState::Kind;

std::int64_t millisecondsOf(Clock::WallTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The time of day in the language's short form, in the local time zone.
std::string timeOfDay(Clock::WallTime time, const std::string& language) {
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millisecondsOf(time));
    // QLocale falls back to the C locale for a language name it cannot parse, so a time still
    // comes out.
    return QLocale(QString::fromStdString(language)).toString(local.time(), QLocale::ShortFormat).toStdString();
}

} // namespace

WorkspaceNoticesModel::WorkspaceNoticesModel(ClientModel* model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    // Without a model view_ keeps its defaults: both notices hidden, both buttons disabled.
    if (model_) {
        connect(model_, &ClientModel::modelChanged, this, &WorkspaceNoticesModel::refresh);
        view_ = viewOf(*model_);
    }
}

WorkspaceNoticesModel::View WorkspaceNoticesModel::viewOf(const ClientModel& model) {
    View view;
    const SubscriptionRefreshState& state = model.subscriptionRefreshState();
    const bool blocked = model.isBusy() || model.isRefreshing() || model.isRemovingSubscription();
    // The texts stand for the state whether the notice shows or not, so that a notice fading out keeps its lines.
    {
        switch (state.kind) {
        case Kind::updating:
            view.subscriptionKind = "updating";
            view.subscriptionValue = "updating";
            view.subscriptionTitle = localized("ui.refreshingSubscription");
            break;
        case Kind::succeeded:
            view.subscriptionKind = "succeeded";
            // The milliseconds tell apart two successes whose short time reads the same: 5000 and
            // 7000 ms after the epoch give "succeeded:5000" and "succeeded:7000".
            view.subscriptionValue = "succeeded:" + std::to_string(millisecondsOf(state.date));
            view.subscriptionTitle = localized("ui.subscriptionRefreshSucceeded");
            view.subscriptionDetail = timeOfDay(state.date, model.interfaceLanguage());
            break;
        case Kind::failed:
            view.subscriptionKind = "failed";
            // Holds the message before localization, so a repeated failure with the same message
            // keeps the same value.
            view.subscriptionValue = "failed:" + state.message;
            view.subscriptionTitle = localized("ui.subscriptionRefreshFailed");
            view.subscriptionDetail = localized(state.message);
            view.locationsRetained = !model.profiles().empty();
            if (view.locationsRetained) {
                view.locationsRetainedText = localized("ui.savedLocationsRetained");
            }
            view.retryEnabled = !blocked;
            break;
        case Kind::idle:
            break;
        }
        view.closeShown = state.kind != Kind::idle && state.kind != Kind::updating;
        // Has to follow the switch, which would otherwise fill the value again.
        if (!model.showsSubscriptionNotice()) {
            view.subscriptionValue.clear();
        }
    }

    // A bypass error, even an empty one, stands in for the failure title.
    const std::string message = model.bypassError() ? *model.bypassError() : localized(model.failureTitle());
    view.connectionMessage = message;
    // A dismissal empties only the value; connectionMessage keeps its text.
    if (!message.empty() && !model.connectionNoticeDismissed()) {
        view.connectionValue = message;
    }
    view.connectionSeparated = model.showsSubscriptionNotice();
    view.connectionActionText = localized(model.clientUpdateRequired() ? "ui.updateApp" : "ui.openLogs");

    view.refreshing = model.isRefreshing();
    view.refreshEnabled = !blocked;
    view.refreshTooltip = localized(model.isRefreshing() ? "ui.refreshingSubscription" : "ui.refreshSubscription");
    return view;
}

double WorkspaceNoticesModel::countdownRemaining(Clock::WallTime completedAt, Clock::WallTime now) {
    // For a success 2 s ago this is 3 s / 5 s = 0.6. After 6 s it is -0.2, clamped to 0; a wall
    // clock set back can push it above 1, clamped to 1.
    const double left = std::chrono::duration<double>(completedAt + countdown - now).count() /
                        std::chrono::duration<double>(countdown).count();
    return std::clamp(left, 0.0, 1.0);
}

double WorkspaceNoticesModel::countdownRemaining() const {
    if (!model_ || model_->subscriptionRefreshState().kind != Kind::succeeded) {
        return 0;
    }
    // Nothing here signals the passing of time, so a caller must ask repeatedly to see the bar
    // drain.
    return countdownRemaining(model_->subscriptionRefreshState().date, model_->clock().wallNow());
}

void WorkspaceNoticesModel::dismissSubscriptionNotice() {
    if (model_) {
        model_->setSubscriptionNoticeDismissed(true);
    }
}

void WorkspaceNoticesModel::dismissConnectionNotice() {
    if (model_) {
        model_->setConnectionNoticeDismissed(true);
    }
}

void WorkspaceNoticesModel::openConnectionAction() {
    if (!model_) {
        return;
    }
    // Read again at the click: the requirement may have changed since the title was drawn.
    model_->setSettingsSection(model_->clientUpdateRequired() ? "app" : "logs");
    // Comes after the section, so that the settings already have their pane when they show.
    model_->setShowingSettings(true);
}

void WorkspaceNoticesModel::retryRefresh() {
    // Judges a fresh view, since view_ is only as recent as the last refresh().
    if (model_ && model_->subscriptionRefreshState().kind == Kind::failed && viewOf(*model_).retryEnabled) {
        startOrdinaryRefresh();
    }
}

void WorkspaceNoticesModel::refreshSubscription() {
    if (model_ && viewOf(*model_).refreshEnabled) {
        startOrdinaryRefresh();
    }
}

void WorkspaceNoticesModel::startOrdinaryRefresh() {
    // Captures a copy of the QPointer instead of this, so the body does not need this object
    // alive; the pointer reads null if the model was destroyed before the body runs.
    ModelTask::start([model = model_](std::stop_token) -> QCoro::Task<> {
        if (model) {
            co_await model->refreshSubscriptionOrOpenSettings(false);
        }
    });
}

void WorkspaceNoticesModel::refresh() {
    if (!model_) {
        return;
    }
    View view = viewOf(*model_);
    if (view == view_) {
        return;
    }
    // Stored before the signal, because handlers of changed() read the properties from view_.
    view_ = std::move(view);
    emit changed();
}

} // namespace quenvar

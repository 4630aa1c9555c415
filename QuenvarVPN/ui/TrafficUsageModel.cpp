/*
 * Flattens the client model's subscription data into one View of finished texts and numbers. The
 * constructor and refresh both build it with viewOf, and refresh replaces the stored one as a
 * whole when any field differs. The properties share a single changed signal and read the same
 * snapshot, so they agree with one another.
 */
#include "QuenvarVPN/ui/TrafficUsageModel.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/shell/Localization.h"
#include "QuenvarVPN/subscription/SubscriptionSummary.h"

#include <algorithm>

namespace quenvar {

TrafficUsageModel::TrafficUsageModel(ClientModel* model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    if (model_) {
        connect(model_, &ClientModel::modelChanged, this, &TrafficUsageModel::refresh);
        view_ = viewOf(*model_);
    }
}

TrafficUsageModel::View TrafficUsageModel::viewOf(const ClientModel& model) {
    const std::string language = model.interfaceLanguage();
    const SubscriptionSummary& summary = model.subscriptionSummary();
    View view;
    view.usageText = summary.usageText(language);
    view.fraction = usageFraction(summary);
    if (const std::optional<std::string> date = summary.expiryText(language)) {
        view.expiryText = formatLocalized("ui.subscriptionUntilValue", {*date});
    }
    view.bypassEnabled = model.bypassEnabled();
    // The titles belong to the snapshot too, so a refresh that finds them in another language
    // emits changed even when no figure moved.
    view.subscriptionTitle = localized("ui.subscriptionTraffic");
    view.bypassTitle = localized("ui.bypassTraffic");
    view.sharedQuotaText = localized("ui.bypassSharedQuota");
    return view;
}

double TrafficUsageModel::usageFraction(const SubscriptionSummary& summary) {
    if (!summary.usedBytes || !summary.totalBytes || *summary.totalBytes < 1) {
        return 0;
    }
    const double fraction = static_cast<double>(*summary.usedBytes) / static_cast<double>(*summary.totalBytes);
    // Usage past the quota fills the bar and no more: 150 of 100 gives 1.5, cut to 1. A negative
    // used figure gives 0.
    return std::clamp(fraction, 0.0, 1.0);
}

QString TrafficUsageModel::accessibleValue(bool bypassContext) const {
    std::string value = view_.usageText;
    if (bypassContext) {
        value += ". " + view_.sharedQuotaText;
    }
    return text(value);
}

void TrafficUsageModel::refresh() {
    // Once the model is destroyed the last snapshot stays on show.
    if (!model_) {
        return;
    }
    View view = viewOf(*model_);
    if (view == view_) {
        return;
    }
    view_ = std::move(view);
    emit changed();
}

} // namespace quenvar

/*
 * Condenses the client model into one snapshot of texts and flags for the view. viewOf computes it
 * from the model alone; the constructor takes the first one, and each model change rebuilds the
 * whole snapshot and compares it with the stored one before signalling. Actions go the other way,
 * straight to the model, and come back as a later change.
 */
#include "QuenvarVPN/ui/ConnectionAreaModel.h"

#include "QuenvarCore/base/Localized.h"
#include "QuenvarVPN/model/ClientModel.h"

namespace quenvar {

namespace {

using Phase = ConnectionState::Phase;

std::string toneOf(const ClientModel& model) {
    // An uncertain helper status outranks the phase, so even a connected state shows orange.
    if (model.helperStatusUncertain()) {
        return "orange";
    }
    switch (model.state().phase) {
    case Phase::connecting:
    case Phase::disconnecting:
        return "orange";
    case Phase::connected:
        return "green";
    case Phase::failed:
        return "red";
    case Phase::disconnected:
        break;
    }
    return "secondary";
}

} // namespace

ConnectionAreaModel::ConnectionAreaModel(ClientModel* model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    if (model_) {
        connect(model_, &ClientModel::modelChanged, this, &ConnectionAreaModel::refresh);
        view_ = viewOf(*model_);
    }
}

ConnectionAreaModel::View ConnectionAreaModel::viewOf(const ClientModel& model) {
    View view;
    const std::shared_ptr<const LocationCatalog> catalog = model.catalog();
    const std::string language = model.interfaceLanguage();
    const std::optional<ServerProfile> displayed = model.displayedProfile();
    if (!displayed) {
        view.title = localized("ui.yourPrivateConnection");
    } else {
        view.title = displayed->localizedName(catalog.get(), language);
        if (displayed->serverDescription && !displayed->serverDescription->empty()) {
            view.subtitleShown = true;
            view.subtitle = displayed->localizedDescription(catalog.get(), language);
        }
        // Only one warning fits: the allowlist notice wins over a speed warning of the same
        // profile.
        if (displayed->isAllowlistBypass()) {
            view.warningShown = true;
            view.warningText = localized("Только для мобильной сети. Используйте, если другие локации не работают.");
        } else if (displayed->speedWarning) {
            // Present but empty still shows the mark: the service chose to warn.
            view.warningShown = true;
            view.warningText = localized(*displayed->speedWarning);
        }
    }

    view.statusTone = toneOf(model);
    view.statusText = localized(model.connectionStatusText());
    view.powerTitle = localized(model.connectButtonTitle());
    view.detailIsElapsed = model.isConnected();
    // Uses powerTitle, which must be filled before this line.
    view.detailText = view.detailIsElapsed ? model.elapsedText() : view.powerTitle;
    view.busy = model.isBusy();
    view.powerAccented = model.isConnected();
    // A connect in progress can always be cancelled.
    const bool noLocation = model.profiles().empty();
    // While connecting, busy is ignored: with three profiles the button stays enabled. While
    // disconnecting and busy it is disabled, and an empty profile list disables it in either case.
    view.powerEnabled = model.state().is(Phase::connecting) ? !noLocation : !(model.isBusy() || noLocation);

    // With a switch pending but no connected profile, the id is empty; it does not fall back to
    // the displayed profile.
    const std::optional<ServerProfile> mapped = model.hasPendingSelection() ? model.connectedProfile() : displayed;
    view.mapProfileId = mapped ? mapped->id : std::string();

    view.latencyEnabled = !noLocation && !model.isTestingLatency();
    view.latencyText = localized(model.isTestingLatency() ? "ui.checking" : "ui.tcpLatencyToEntryNodes");
    return view;
}

void ConnectionAreaModel::openSettings() {
    if (model_) {
        model_->setSettingsSection("app");
        model_->setShowingSettings(true);
    }
}

void ConnectionAreaModel::refresh() {
    // The pointer clears itself when the model is destroyed; the last view then stays as it was.
    if (!model_) {
        return;
    }
    View view = viewOf(*model_);
    if (view == view_) {
        return;
    }
    // Stored before the signal, because bindings read the getters while it is being delivered.
    view_ = std::move(view);
    emit changed();
}

} // namespace quenvar

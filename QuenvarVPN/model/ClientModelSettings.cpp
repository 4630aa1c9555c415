/*
 * Checks and stores the routing, backend and automation settings, and reconnects when a live
 * connection would otherwise keep running on old ones. The routing and backend saves share one
 * refusal test and report a refusal by throwing a localized ClientError. Routing settings pass
 * every check before the first write, so a refused save leaves the stored values as they were.
 * Both saves write first and then go through one reconnect step, which counts the request and
 * calls connect().
 */
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/config/ExcludedPaths.h"
#include "QuenvarCore/config/RuntimeConfigurationBuilder.h"
#include "QuenvarCore/config/SiteRoutingPolicy.h"
#include "QuenvarCore/platform/KeyValueStore.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/shell/AppUpdater.h"

namespace quenvar {

namespace {

using Phase = ConnectionState::Phase;

[[noreturn]] void refuse(std::string_view key) {
    throw ClientError::message(localized(key));
}

} // namespace

// True in the preview, during an application update or helper installation, and while the model is
// busy. The automation preferences do not consult it.
bool ClientModel::settingsSaveRefused() const {
    return previewMode_ || isBusy() || AppUpdater::shared().installing() || isInstallingHelper_;
}

void ClientModel::saveRoutingSettings(AppRoutingMode mode, const std::vector<std::string>& applicationPaths,
                                      const std::vector<SiteRoutingRule>& siteRules) {
    if (settingsSaveRefused()) {
        refuse("ui.waitForTheCurrentOperationToFinishThenSave");
    }
    if (!validExcludedPaths(applicationPaths)) {
        refuse("ui.invalidApplicationList");
    }
    KeyValueStore& defaults = *dependencies_.userDefaults;
    // A list that was never stored counts as empty, so saving an empty one is no change.
    const SettingStringList storedPaths =
        defaults.get<SettingStringList>(directApplicationPathsKey).value_or(SettingStringList{});
    const bool applicationRoutingChanged = mode != savedAppRoutingMode(defaults) || applicationPaths != storedPaths;
    const ConnectionBackend backend = savedConnectionBackend(defaults);
    // Only a change to the application rules is refused on another backend. With those left as
    // stored, site rules can still be saved there.
    if (applicationRoutingChanged && backend != ConnectionBackend::singBoxTUN) {
        refuse("ui.toSaveAppRulesSelectSingBoxOrDiscard");
    }
    // From here on the validated list is used for the trial builds, the comparison and the store,
    // not the caller's.
    const std::vector<SiteRoutingRule> rules = SiteRoutingPolicy::validate(siteRules);
    // No rule set is stored that would make a location's configuration invalid: built with what is about to be
    // stored, every result dropped.
    const HelperBackendSettings backendSettings{backend, mode, applicationPaths};
    // An exception from any build leaves the method before anything is written. The automatic
    // entry is skipped and gets no trial build.
    for (const ServerProfile& profile : profiles_) {
        if (profile.id != automaticProfileID) {
            static_cast<void>(makeRuntimeConfiguration(profile.configData, backendSettings, rules));
        }
    }
    // This has to be settled before the save below; afterwards loadSaved() would read the new
    // rules and find no difference.
    bool reconnect = applicationRoutingChanged;
    if (!reconnect) {
        try {
            reconnect = SiteRoutingPolicy::loadSaved(defaults) != rules;
        } catch (const std::exception&) {
            // Unreadable stored rules: the running configuration may not match what is stored now.
            reconnect = true;
        }
    }
    SiteRoutingPolicy::save(rules, defaults);
    defaults.set(appRoutingModeKey, std::string(rawValue(mode)));
    defaults.set(directApplicationPathsKey, SettingStringList(applicationPaths));
    // Without a connection the settings are just stored. With one, unchanged settings do not
    // interrupt it.
    if (reconnect && state_.is(Phase::connected)) {
        reconnectForNewSettings();
    }
}

void ClientModel::saveConnectionBackend(ConnectionBackend backend) {
    if (settingsSaveRefused()) {
        refuse("ui.waitForTheCurrentOperationToFinishThenSave");
    }
    KeyValueStore& defaults = *dependencies_.userDefaults;
    // Choosing the backend already in use neither writes nor drops the connection.
    if (backend == savedConnectionBackend(defaults)) {
        return;
    }
    defaults.set(connectionBackendKey, std::string(rawValue(backend)));
    if (state_.is(Phase::connected)) {
        reconnectForNewSettings();
    }
}

// The fields and their signals are updated even in the preview, but only a real model writes to
// the store.
void ClientModel::saveAutomationPreferences(bool autoConnect, bool autoPing) {
    publish(autoConnect_, autoConnect, &ClientModel::autoConnectChanged);
    publish(autoPing_, autoPing, &ClientModel::autoPingChanged);
    if (!previewMode_) {
        dependencies_.userDefaults->set("autoConnect", autoConnect);
        dependencies_.userDefaults->set("autoPing", autoPing);
    }
}

void ClientModel::reconnectForNewSettings() {
    // Raised before connect(), so that call already sees the new count.
    ++reconnectRequests_;
    connect();
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/config/AppRoutingMode.h"
#include "QuenvarCore/config/ConnectionBackend.h"
#include "QuenvarCore/config/SiteRoutingRule.h"
#include "QuenvarCore/diagnostics/ModelDiagnostics.h"
#include "QuenvarCore/helperipc/HelperRecords.h"
#include "QuenvarVPN/model/ClientModelDependencies.h"
#include "QuenvarVPN/model/ConnectionState.h"
#include "QuenvarVPN/model/HelperObservationPolicy.h"
#include "QuenvarVPN/model/HelperSocketClient.h"
#include "QuenvarVPN/model/MapScope.h"
#include "QuenvarVPN/model/ModelTask.h"
#include "QuenvarVPN/model/NativeOperationPermit.h"
#include "QuenvarVPN/model/ServerProfile.h"
#include "QuenvarVPN/model/SettingsNetworkDiagnostics.h"
#include "QuenvarVPN/routing/NativeRebalanceGate.h"
#include "QuenvarVPN/routing/NativeRecoveryGate.h"
#include "QuenvarVPN/routing/NativeRoutingAPI.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/subscription/AccountFollowUp.h"
#include "QuenvarVPN/subscription/SubscriptionSummary.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stop_token>
#include <string>
#include <vector>

namespace quenvar {

class DiagnosticHistory;
class KeychainStore;
struct HTTPSResponse;
enum class ClientFailureCode;
// Defined with the routing API.
struct NativeRoute;
struct NativeAPISession;

// How a connect request was asked for. Each option is off unless its caller needs it.
struct ConnectOptions {
    // The reconnect asked for before an application update: the start may be retried once.
    bool afterUpdate = false;
    // Refresh the stored subscription once connected.
    bool refreshAfterConnect = false;
    // Prefer the location of the active service route.
    bool keepRouteLocation = false;
    // The bypass position to put back when the attempt fails.
    std::optional<bool> restoreBypass;
    // The user asked (the button, a pending location switch): only then may the attempt install the helper.
    bool userInitiated = false;
};

// What the start step gave: the helper's answer to "start" exactly when it succeeded, else the failure's text, and
// the helper's logs fetched after a failure. All absent: the attempt went stale meanwhile.
struct HelperStartOutcome {
    std::optional<HelperResponse> response;
    std::optional<std::string> failure;
    std::optional<std::string> logs;
};

// The application model: one object on the main thread that holds everything the views show and decide, and through
// which every connection, subscription and helper operation runs. Views read its properties and call its actions;
// they keep no state of their own about the connection.
//
// Every published property notifies its own signal and modelChanged() after each change; the setters of `state`,
// `subscriptionRefreshState`, `diagnostics`, `bypassError` and `connectedProfile` run their handlers on every
// assignment, equal values too, so their side effects (the phase log line, the status log, notices, the network
// check) live there and nowhere else.
//
// Tasks of the model run on the main thread (ModelTask, QCoro); blocking work (helper requests, the network check)
// runs on QtConcurrent's workers and is awaited as a QFuture. A task holds the model through a QPointer, checks it
// after every await and drops its result when `connectionRevision` moved on meanwhile.
class ClientModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString phase READ phaseName NOTIFY stateChanged)
    Q_PROPERTY(QString connectionStatusText READ connectionStatusTextForView NOTIFY modelChanged)
    Q_PROPERTY(QString connectButtonTitle READ connectButtonTitleForView NOTIFY modelChanged)
    Q_PROPERTY(QString elapsedText READ elapsedTextForView NOTIFY modelChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY modelChanged)
    Q_PROPERTY(QString diagnostics READ diagnosticsForView NOTIFY diagnosticsChanged)
    Q_PROPERTY(QVariantList locations READ locationsForView NOTIFY modelChanged)
    Q_PROPERTY(QString selectedID READ selectedIDForView NOTIFY selectedIDChanged)
    Q_PROPERTY(bool helperInstalled READ helperInstalled NOTIFY helperInstalledChanged)
    Q_PROPERTY(bool helperStatusUncertain READ helperStatusUncertain NOTIFY helperStatusUncertainChanged)
    Q_PROPERTY(bool isInstallingHelper READ isInstallingHelper NOTIFY isInstallingHelperChanged)
    Q_PROPERTY(bool helperInstallationFailed READ helperInstallationFailed NOTIFY helperInstallationFailedChanged)
    Q_PROPERTY(bool preview READ previewMode CONSTANT)
    // The latency alert: present while the model holds a notice; closing it (any way) clears it.
    Q_PROPERTY(bool hasLatencyNotice READ hasLatencyNotice NOTIFY latencyNoticeChanged)
    Q_PROPERTY(QString latencyNotice READ latencyNoticeForView NOTIFY latencyNoticeChanged)
    Q_PROPERTY(bool showingSettings READ showingSettings WRITE setShowingSettings NOTIFY showingSettingsChanged)
    Q_PROPERTY(QString settingsSection READ settingsSectionForView WRITE setSettingsSectionFromView NOTIFY
                   settingsSectionChanged)
    Q_PROPERTY(bool subscriptionNoticeDismissed READ subscriptionNoticeDismissed WRITE setSubscriptionNoticeDismissed
                   NOTIFY subscriptionNoticeDismissedChanged)
    Q_PROPERTY(bool connectionNoticeDismissed READ connectionNoticeDismissed WRITE setConnectionNoticeDismissed NOTIFY
                   connectionNoticeDismissedChanged)

public:
    // An ordinary-route check of the bypass switch: answers whether the ordinary route works.
    using OrdinaryRouteCheck = std::function<QCoro::Task<bool>(std::stop_token stop)>;

    static constexpr std::size_t logEntryLimit = 200;
    static constexpr std::string_view tunnelAddress = "169.254.77.2";
    static constexpr std::string_view previewInstallationID = "f64e00000000000000000000000076f7";

    // Creation never fails. Not a preview (by `preview` or by the start mode): installs the process's only log sink
    // into the diagnostics history. A preview installs no sink, reads no stored state and talks to no helper.
    explicit ClientModel(ClientModelDependencies dependencies, bool preview = false,
                         OrdinaryRouteCheck checkOrdinaryRoute = {}, QObject* parent = nullptr);
    // Removes the log sink it installed and cancels its tasks.
    ~ClientModel() override;
    ClientModel(const ClientModel&) = delete;
    ClientModel& operator=(const ClientModel&) = delete;

    // The process's model, created on the first call (on the main thread) with these dependencies and never
    // released; later calls ignore their argument. Null before the first call.
    static ClientModel& shared(ClientModelDependencies dependencies);
    static ClientModel* sharedIfCreated() noexcept;

    // Actions.
    // The start-up: runs once, never for a preview. Returns once it is under way; `isStarting` holds until it ends.
    Q_INVOKABLE void start();
    // Ends the connection or the connect attempt in progress; never waits.
    Q_INVOKABLE void disconnect();
    // The one entry of every connection: checks its guards, moves to connecting under a new revision and hands the
    // rest to the connect task. Never talks to the helper itself. Hides QObject::connect inside the model's members.
    void connect(ConnectOptions options = {});
    // The connect button.
    Q_INVOKABLE void toggleConnection();
    // The system goes to sleep: every running attempt is voided, the connection itself left alone.
    void systemWillSleep();
    // Connects the newly selected location once nothing else runs.
    void performPendingLocationSwitch();
    // The settings' install action: the forced installation of the helper, unless it is refused (preview, already
    // installing, busy, an update installing, or connected to a helper that answers).
    Q_INVOKABLE void requestHelperInstallation();
    // After an installation: asks the helper whether it runs a tunnel already and takes it as the connection.
    void adoptRunningTunnel();
    // Measures the TCP latency of every ordinary location, at most four at a time, writing each figure as it comes.
    // Nothing happens for a preview, while a test runs, while the model is busy or without locations. `announce`
    // (the user's own check) puts "ui.latencyUpdated" into the status line when the test ends unspoilt.
    Q_INVOKABLE void startLatencyTest(bool announce);

    // View actions (ClientModelViewActions.cpp). Selects a location (ignored while an update or the helper
    // installs); the map follows even when it is selected already; a running connection moves to it.
    void selectProfile(const ServerProfile& profile);
    // The neighbour `offset` places away, clamped to the list; from the first without a selection.
    Q_INVOKABLE void moveSelection(int offset);
    // The user's latency test, or the notice to wait while another operation runs.
    Q_INVOKABLE void requestLatencyTest();
    // The main view went away: the bypass check, the attempt, recovery, wake check, observers and the refresh and
    // account timers end; the connection timer and the helper stay.
    void stop();

    // The allow-list bypass switch (ClientModelBypass.cpp). The switch's entry: switching off applies at once,
    // switching on checks the ordinary route first; refused silently while the switch is disabled, the position is
    // already the wanted one, the subscription is revoked or blocked, or an update installs.
    Q_INVOKABLE void requestBypassChange(bool enabled);
    // Applies a position (same refusals); while connected it reconnects, and a failed reconnect puts it back.
    void setBypassEnabled(bool enabled);
    // The confirmation's "enable anyway": turns the switch on only while the check still fits the situation. Its
    // "cancel" is cancelBypassCheck.
    Q_INVOKABLE void enableBypassAnyway();
    // The finished check was made for this subscription, connection revision, selection and network.
    bool isBypassCheckCurrent() const;
    // While connected over an ordinary service route: the physical default route stayed the same while the helper
    // confirmed a healthy tunnel. Blocking (two route look-ups and a health request); never throws.
    static bool activeOrdinaryRouteWorks(const RouteInspection& routes, const HelperSocketClient& helper) noexcept;

    // Published properties.
    const std::vector<ServerProfile>& profiles() const noexcept { return profiles_; }
    const std::optional<std::string>& selectedID() const noexcept { return selectedID_; }
    MapScope mapScope() const noexcept { return mapScope_; }
    const ConnectionState& state() const noexcept { return state_; }
    bool helperStatusUncertain() const noexcept { return helperStatusUncertain_; }
    const std::string& subscriptionTitle() const noexcept { return subscriptionTitle_; }
    bool isRefreshing() const noexcept { return isRefreshing_; }
    const SubscriptionRefreshState& subscriptionRefreshState() const noexcept { return subscriptionRefreshState_; }
    bool subscriptionNoticeDismissed() const noexcept { return subscriptionNoticeDismissed_; }
    bool connectionNoticeDismissed() const noexcept { return connectionNoticeDismissed_; }
    bool clientUpdateRequired() const noexcept { return clientUpdateRequired_; }
    const std::optional<Clock::WallTime>& lastSubscriptionRefresh() const noexcept { return lastSubscriptionRefresh_; }
    bool isTestingLatency() const noexcept { return isTestingLatency_; }
    int latencySecondsRemaining() const noexcept { return latencySecondsRemaining_; }
    const std::optional<std::string>& latencyNotice() const noexcept { return latencyNotice_; }
    const std::optional<std::string>& subscriptionError() const noexcept { return subscriptionError_; }
    bool showingSettings() const noexcept { return showingSettings_; }
    const std::string& diagnostics() const noexcept { return diagnostics_; }
    const std::vector<std::string>& logEntries() const noexcept { return logEntries_; }
    const std::string& coreLogs() const noexcept { return coreLogs_.coreLogs; }
    const std::string& failedAttemptLogs() const noexcept { return failedAttemptLogs_; }
    const std::optional<Clock::WallTime>& coreLogsCapturedAt() const noexcept { return coreLogs_.coreLogsCapturedAt; }
    CoreLogFetchState coreLogFetchState() const noexcept { return coreLogs_.coreLogFetchState; }
    bool isLoadingLogs() const noexcept { return coreLogs_.isLoadingLogs; }
    const std::string& settingsSection() const noexcept { return settingsSection_; }
    bool isRemovingSubscription() const noexcept { return isRemovingSubscription_; }
    const std::string& subscriptionURL() const noexcept { return subscriptionURL_; }
    int elapsed() const noexcept { return elapsed_; }
    bool helperInstalled() const noexcept { return helperInstalled_; }
    bool isInstallingHelper() const noexcept { return isInstallingHelper_; }
    bool helperInstallationFailed() const noexcept { return helperInstallationFailed_; }
    const SubscriptionSummary& subscriptionSummary() const noexcept { return subscriptionSummary_; }
    bool autoConnect() const noexcept { return autoConnect_; }
    bool showMenuBarIcon() const noexcept { return showMenuBarIcon_; }
    bool autoPing() const noexcept { return autoPing_; }
    bool bypassEnabled() const noexcept { return bypassEnabled_; }
    bool bypassMaintenance() const noexcept { return bypassMaintenance_; }
    const std::optional<std::string>& bypassError() const noexcept { return bypassError_; }
    bool checkingBypassNetwork() const noexcept { return checkingBypassNetwork_; }
    bool showingWiFiConfirmation() const noexcept { return showingWiFiConfirmation_; }
    int bypassChoiceRevision() const noexcept { return bypassChoiceRevision_; }
    const std::optional<ServerProfile>& connectedProfile() const noexcept { return connectedProfile_; }

    // The setters of the five properties with handlers.
    void setState(ConnectionState state);
    void setSubscriptionRefreshState(SubscriptionRefreshState state);
    void setDiagnostics(std::string text);
    void setBypassError(std::optional<std::string> error);
    void setConnectedProfile(std::optional<ServerProfile> profile);

    // The setters the views use.
    void setShowingSettings(bool showing);
    void setSettingsSection(std::string section);
    void setSubscriptionNoticeDismissed(bool dismissed);
    void setConnectionNoticeDismissed(bool dismissed);
    void setLatencyNotice(std::optional<std::string> notice);
    Q_INVOKABLE void dismissLatencyNotice() { setLatencyNotice(std::nullopt); }
    bool hasLatencyNotice() const noexcept { return latencyNotice_.has_value(); }
    // The first-run screen's: an edit of the link clears the model's error, and its own import may connect at once.
    void clearSubscriptionError() { setSubscriptionError(std::nullopt); }
    bool suppressImportAutoConnect() const noexcept { return suppressImportAutoConnect_; }
    void setSuppressImportAutoConnect(bool suppress) noexcept { suppressImportAutoConnect_ = suppress; }

    // Derived values.
    bool previewMode() const noexcept { return previewMode_; }
    bool isStarting() const noexcept { return isStarting_; }
    std::int64_t connectionRevision() const noexcept { return connectionRevision_; }
    // Preparing for exit, removing the subscription, connecting or disconnecting.
    bool isBusy() const noexcept;
    // SHA-256 of the subscription link, one NUL and the installation identifier, as 64 lower-case digits.
    std::string subscriptionContext() const;
    // Never for a preview; else whether revokedSubscriptionContext holds this subscription's context.
    bool isSubscriptionRevoked() const;
    // The selected location; the first one without a selection; none for a selection no location has.
    std::optional<ServerProfile> selectedProfile() const;
    // Connected to one location while another is selected.
    bool hasPendingSelection() const;
    SettingsNetworkDiagnostics::Context networkDiagnosticsContext() const;
    // Created at the first use and kept: the per-run history with the log sink's lines.
    DiagnosticHistory& diagnosticHistory();
    SettingsNetworkDiagnostics& networkDiagnostics();

    // State operations.
    void refreshNetworkDiagnostics();
    void startLatencyCountdown();
    void startTimer();
    void markHelperStatusUncertain(std::optional<std::string> detail = std::nullopt);
    void resetNativeRecovery();
    // The rebalance gate's next sample and earliest move: 1200 s from now plus a random share of up to 300 s.
    void drawRebalanceDeadline(double now);
    // Also the bypass confirmation's "cancel".
    Q_INVOKABLE void cancelBypassCheck();

    // Queries and display texts.
    bool isConnected() const noexcept;
    bool isReadyToExit() const noexcept;
    std::optional<ServerProfile> displayedProfile() const;
    // Texts for `localized`: a Russian sentence or an interface key.
    std::string connectionStatusText() const;
    std::string failureTitle() const;
    std::string connectButtonTitle() const;
    std::string elapsedText() const;
    // The connected location's city line when it has a description, else its name; none when nothing is connected.
    std::optional<std::string> connectedLocationName() const;
    bool bypassToggleDisabled() const noexcept;
    // Localized already.
    std::string bypassStatusText() const;
    bool showsSubscriptionNotice() const noexcept;
    MapScope mapScopeOfLocation(const std::optional<ServerProfile>& profile) const;
    // What the views build their texts from: the interface language, the catalog of the moment and the clock.
    std::string interfaceLanguage() const;
    std::shared_ptr<const LocationCatalog> catalog() const;
    const Clock& clock() const noexcept { return *dependencies_.clock; }

    // Subscription management (ClientModelSubscription.cpp).
    // The trimmed link of an import, or ClientError with the text to show.
    std::string validateImportLink(std::string_view text) const;
    // Turns a link into the model's locations. Throws CancellationError when refused or overtaken, ClientFailure
    // deviceRevoked for a revoked subscription, or the failed step's error (already shown).
    QCoro::Task<> refreshSubscription(std::string link, bool explicitImport, std::stop_token stop = {});
    // The stored link's refresh, its error dropped; without a link the settings open.
    QCoro::Task<> refreshSubscriptionOrOpenSettings(bool explicitImport);
    // Makes a fetched and parsed subscription the model's; throws with nothing changed.
    void applySubscription(const std::vector<ServerProfile>& parsed, const HTTPSResponse& response,
                           const std::string& link, bool explicitImport, std::stop_token stop = {});
    static std::optional<std::string> resolveSelection(const std::optional<ServerProfile>& previous,
                                                       const std::optional<std::string>& previousID,
                                                       const std::vector<ServerProfile>& profiles);
    void remapConnectedSelection(const std::vector<ServerProfile>& profiles);
    void scheduleSubscriptionRefresh(int hours);
    // Replaces the pending account poll with one after `delay` (none for a preview).
    void scheduleAccountPoll(std::chrono::milliseconds delay);
    // Forgets a subscription the service withdrew; never fails.
    void revokeSubscriptionAccess(const std::string& message);
    void handleClientFailure(ClientFailureCode code);
    // Throws ClientError or the file or credentials error; the settings show its description.
    QCoro::Task<> removeSubscription();
    // The locations and summary of the stored snapshot, at creation.
    void restoreCachedSubscription(std::optional<std::filesystem::path> directory = std::nullopt);
    void persistSubscriptionSummary();
    const std::optional<std::string>& accountBlockedMessage() const noexcept { return accountBlockedMessage_; }

    // Diagnostics (ClientModelDiagnostics.cpp). The report as composed, not redacted: redaction happens where it is
    // written or sent.
    std::string diagnosticsReport();
    // Starts a fetch of the helper's core journal, unless one runs or in a preview.
    void fetchCoreLogs();
    // Marks the panel open and asks for a network check unless another operation owns the network.
    void openNetworkDiagnostics();
    // Shows the save panel; without a text the core journal is fetched first and the report is composed when the
    // user confirms.
    void exportDiagnostics(std::optional<std::string> text = std::nullopt);

    // Settings changes (ClientModelSettings.cpp). Both saves throw ClientError with the interface text of the
    // refusal, or the site-rule and configuration errors unchanged; a change a running VPN must carry reconnects.
    void saveRoutingSettings(AppRoutingMode mode, const std::vector<std::string>& applicationPaths,
                             const std::vector<SiteRoutingRule>& siteRules);
    void saveConnectionBackend(ConnectionBackend backend);
    void saveAutomationPreferences(bool autoConnect, bool autoPing);
    // How many reconnects the settings asked for; the connect request itself joins with the connect.
    int reconnectRequests() const noexcept { return reconnectRequests_; }

    // The stop before exit or an update (ClientModelExit.cpp): ends the model's tasks, releases the protected
    // connection and has the helper stop its tunnel. Throws ClientError while another operation runs,
    // NativeRoutingError unavailable when a release or stop is not confirmed, or the stop request's error; the state is
    // then kept and the helper's status is uncertain. Before an update with a working connection, reconnectAfterUpdate
    // is stored. A stop requested through `stop` leaves the preparation unrecorded for isReadyToExit.
    QCoro::Task<> prepareForExit(bool forUpdate, std::stop_token stop = {});
    // Points the shared updater's hooks at this model (held weakly) and starts the updater.
    void installUpdateHooks();

    // Connected-state monitoring: the body of the 1 s tick, and how a status observation is applied.
    enum class HelperLinkObservation { running, stopped, noAnswer };
    QCoro::Task<> timerTick();
    void observeHelperLink(HelperLinkObservation observation, const std::optional<std::string>& message);
    // Starts a route health check when its conditions hold.
    void scheduleNativeHealthCheck();

signals:
    // After any published property changed.
    void modelChanged();

    void profilesChanged();
    void selectedIDChanged();
    void mapScopeChanged();
    void stateChanged();
    void helperStatusUncertainChanged();
    void subscriptionTitleChanged();
    void isRefreshingChanged();
    void subscriptionRefreshStateChanged();
    void subscriptionNoticeDismissedChanged();
    void connectionNoticeDismissedChanged();
    void clientUpdateRequiredChanged();
    void lastSubscriptionRefreshChanged();
    void isTestingLatencyChanged();
    void latencySecondsRemainingChanged();
    void latencyNoticeChanged();
    void subscriptionErrorChanged();
    void showingSettingsChanged();
    void diagnosticsChanged();
    void logEntriesChanged();
    void coreLogsChanged();
    void failedAttemptLogsChanged();
    void coreLogsCapturedAtChanged();
    void coreLogFetchStateChanged();
    void isLoadingLogsChanged();
    void settingsSectionChanged();
    void isRemovingSubscriptionChanged();
    void subscriptionURLChanged();
    void elapsedChanged();
    void helperInstalledChanged();
    void isInstallingHelperChanged();
    void helperInstallationFailedChanged();
    void subscriptionSummaryChanged();
    void autoConnectChanged();
    void showMenuBarIconChanged();
    void autoPingChanged();
    void bypassEnabledChanged();
    void bypassMaintenanceChanged();
    void bypassErrorChanged();
    void checkingBypassNetworkChanged();
    void showingWiFiConfirmationChanged();
    void bypassChoiceRevisionChanged();
    void connectedProfileChanged();

private:
    friend class ClientModelTestAccess;

    struct BypassCheckContext {
        std::string subscriptionURL;
        std::int64_t revision = 0;
        std::optional<std::string> selection;
        std::string networkSignature;
    };

    // Stores a plain property and notifies it.
    template <typename T>
    void publish(T& field, T value, void (ClientModel::*changed)());

    void stateDidChange(const ConnectionState& old);
    void subscriptionRefreshStateDidChange();
    void diagnosticsDidChange();

    void setHelperStatusUncertain(bool uncertain);
    void setHelperInstalled(bool installed);
    void setElapsed(int elapsed);
    void installLogSink();
    // Replaces a running connection with one built from the settings now stored.
    void reconnectForNewSettings();
    bool settingsSaveRefused() const;
    QCoro::Task<> coreLogsFetch();
    void publishCoreLogs();

    QCoro::Task<> startUp();
    QCoro::Task<> runOrdinaryRouteCheck(std::stop_token stop);
    QCoro::Task<bool> probeOrdinaryRoute(std::stop_token stop);
    void accountTimerFired();
    QCoro::Task<> pollAccount(std::stop_token stop);
    QCoro::Task<> handleAccountState(NativeAccountReading reading, std::string context, std::stop_token stop);
    void handleAccountError(std::optional<NativeRoutingError::Code> code, const std::string& context,
                            std::stop_token stop);
    void scheduleNextAccountPoll();
    std::optional<std::string> cachedRoutingConfiguration() const;
    QCoro::Task<> runLatencyTest(std::int64_t generation, std::vector<ServerProfile> snapshot, bool announce);
    void finishLatencyTest(std::int64_t generation);
    QCoro::Task<> disconnectTask(std::int64_t revision);
    // One connect attempt as its request captured it.
    struct ConnectAttempt {
        std::int64_t revision = 0;
        ServerProfile location;
        std::optional<std::string> configuration; // none for the automatic location
        double requestedAt = 0;
        bool wasConnected = false;
        ConnectOptions options;
    };
    QCoro::Task<> connectTask(ConnectAttempt attempt, std::stop_token stop);
    QCoro::Task<> startConnection(const ConnectAttempt& attempt, std::stop_token stop,
                                  std::shared_ptr<const NativeRoute> route, std::string configuration);
    QCoro::Task<> applyStartOutcome(const ConnectAttempt& attempt, const std::shared_ptr<NativeOperationPermit>& permit,
                                    std::shared_ptr<const NativeRoute> route, const std::string& configuration,
                                    HelperStartOutcome outcome);
    void applyConnectFailure(const ConnectAttempt& attempt, std::exception_ptr error);
    void applyProtectedSuccess(const ConnectAttempt& attempt, NativeDesktopProtectedConnection::Connected result);
    void finishConnectAttempt(std::int64_t revision);
    std::string buildStartConfiguration(const std::string& xrayDocument) const;
    // Puts the bypass switch back after a failed change, in the model and the user defaults.
    void restoreBypassPosition(bool enabled, std::string error);
    QCoro::Task<HelperStartOutcome> startThroughHelper(bool wasConnected, std::int64_t revision,
                                                       std::string configuration,
                                                       std::shared_ptr<NativeOperationPermit> permit, bool afterUpdate);
    QCoro::Task<> installHelper();
    QCoro::Task<> adoptionTask(std::int64_t revision);
    void setIsInstallingHelper(bool installing);
    void setHelperInstallationFailed(bool failed);
    QCoro::Task<> subscriptionNoticeExpiryTask(Clock::WallTime date, Clock::WallTime expiry,
                                               std::chrono::milliseconds delay, std::stop_token stop);
    QCoro::Task<> latencyCountdownTask(Clock::MonotonicTime deadline, std::stop_token stop);

    QCoro::Task<HTTPSResponse> fetchSubscription(std::string link, std::string installationID, bool explicitImport,
                                                 std::stop_token stop);
    std::string storeSubscriptionSnapshot(const std::string& link, const std::string& payload,
                                          const SubscriptionSummary& summary, std::stop_token stop);
    std::optional<std::filesystem::path> applicationSupportDirectory() const;
    void loadCredentials();
    void refreshLocationCatalog();
    void subscriptionRefreshTimerFired();
    void setProfiles(std::vector<ServerProfile> profiles);
    void setSelectedID(std::optional<std::string> id);
    void setSubscriptionURL(std::string url);
    void setSubscriptionError(std::optional<std::string> error);
    void setIsRefreshing(bool refreshing);
    void setSubscriptionTitle(std::string title);
    void setSubscriptionSummary(SubscriptionSummary summary);

    double uptime() const noexcept;

    // QML's forms of the properties.
    QString phaseName() const;
    QString connectionStatusTextForView() const;
    QString connectButtonTitleForView() const;
    QString elapsedTextForView() const;
    QString diagnosticsForView() const;
    QVariantList locationsForView() const;
    QString selectedIDForView() const;
    QString settingsSectionForView() const;
    QString latencyNoticeForView() const;
    void setSettingsSectionFromView(const QString& section);

    ClientModelDependencies dependencies_;
    HelperSocketClient helper_;

    // Published.
    std::vector<ServerProfile> profiles_;
    std::optional<std::string> selectedID_;
    MapScope mapScope_ = MapScope::world;
    ConnectionState state_;
    bool helperStatusUncertain_ = false;
    std::string subscriptionTitle_ = "Подписка не настроена";
    bool isRefreshing_ = false;
    SubscriptionRefreshState subscriptionRefreshState_;
    bool subscriptionNoticeDismissed_ = false;
    bool connectionNoticeDismissed_ = false;
    bool clientUpdateRequired_ = false;
    std::optional<Clock::WallTime> lastSubscriptionRefresh_;
    bool isTestingLatency_ = false;
    int latencySecondsRemaining_ = 0;
    std::optional<std::string> latencyNotice_;
    std::optional<std::string> subscriptionError_;
    bool showingSettings_ = false;
    std::string diagnostics_ = "Готов к настройке.";
    std::vector<std::string> logEntries_;
    CoreLogsState coreLogs_; // coreLogs, coreLogsCapturedAt, coreLogFetchState, isLoadingLogs
    std::string failedAttemptLogs_;
    std::string settingsSection_ = "app";
    bool isRemovingSubscription_ = false;
    std::string subscriptionURL_;
    int elapsed_ = 0;
    bool helperInstalled_ = false;
    bool isInstallingHelper_ = false;
    bool helperInstallationFailed_ = false;
    SubscriptionSummary subscriptionSummary_;
    bool autoConnect_ = false;
    bool showMenuBarIcon_ = false;
    bool autoPing_ = true;
    bool bypassEnabled_ = false;
    bool bypassMaintenance_ = false;
    std::optional<std::string> bypassError_;
    bool checkingBypassNetwork_ = false;
    bool showingWiFiConfirmation_ = false;
    int bypassChoiceRevision_ = 0;
    std::optional<ServerProfile> connectedProfile_;

    // Private. The settings' routing draft, the refresh and account-poll fields and the path and sleep observers
    // join with their features.
    HelperObservationPolicy helperObservation_;
    ModelTaskHandle subscriptionNoticeExpiry_;
    ModelTaskHandle latencyDisplayTask_;
    ModelTaskHandle routeProbeTask_;
    std::int64_t latencyGeneration_ = 0;
    std::shared_ptr<DiagnosticHistory> diagnosticHistory_;
    std::unique_ptr<SettingsNetworkDiagnostics> networkDiagnostics_;
    bool networkDiagnosticsPanelOpen_ = false;
    std::int64_t diagnosticNetworkRevision_ = 0;
    std::optional<std::string> diagnosticConnectionID_;
    std::string summarySubscriptionURL_;
    ModelTaskHandle bypassCheckTask_;
    std::optional<BypassCheckContext> bypassCheckContext_;
    OrdinaryRouteCheck checkOrdinaryRoute_;
    std::string installationID_;
    std::optional<std::string> subscriptionSnapshotID_;
    std::int64_t subscriptionAccessRevision_ = 0;
    bool previewMode_ = false;
    bool installedLogSink_ = false;
    std::unique_ptr<ModelTimer> timer_;
    std::optional<Clock::WallTime> connectedAt_;
    bool startupBegan_ = false;
    bool isStarting_ = false;
    bool preparingForExit_ = false;
    std::optional<std::int64_t> preparedExitRevision_;
    bool suppressImportAutoConnect_ = false;
    bool networkReady_ = false;
    ModelTaskHandle wakeRecovery_;
    bool wakeRecoveryRequested_ = false;
    std::int64_t connectionRevision_ = 0;
    ModelTaskHandle nativeConnectTask_;
    ModelTaskHandle nativeRecoveryTask_;
    std::int64_t nativeRecoveryGeneration_ = 0;
    NativeRecoveryGate nativeRecoveryGate_;
    NativeRebalanceGate nativeRebalanceGate_;
    double nativeLastProbe_ = 0;
    std::shared_ptr<const NativeAPISession> nativeRecoverySession_;
    std::shared_ptr<const NativeRoute> nativeActiveRoute_;
    std::optional<std::string> nativeActiveRuntime_;
    std::string nativeNetworkSignature_;
    std::shared_ptr<NativeOperationPermit> nativeSwitchPermit_;
    std::optional<std::string> connectedSelectionID_;
    bool pendingLocationSwitch_ = false;
    // Subscription management.
    std::unique_ptr<KeychainStore> credentials_;
    std::unique_ptr<ModelTimer> refreshTimer_;
    std::optional<std::string> accountBlockedMessage_;
    std::string accountContext_;
    int reconnectRequests_ = 0;
    ModelTaskHandle coreLogsTask_;
    std::unique_ptr<ModelTimer> accountTimer_;
    ModelTaskHandle accountTask_;
    AccountFollowUp accountFollowUp_;
};

template <typename T>
void ClientModel::publish(T& field, T value, void (ClientModel::*changed)()) {
    field = std::move(value);
    emit(this->*changed)();
    emit modelChanged();
}

} // namespace quenvar

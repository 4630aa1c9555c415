// The model's subscription management: import checks, refresh, fetch, apply, the stored snapshot, revocation,
// client failures and removal.
#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarCore/base/ClientFailure.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarCore/subscription/SubscriptionClient.h"
#include "QuenvarCore/subscription/SubscriptionMetadata.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "QuenvarVPN/shell/AppUpdater.h"
#include "QuenvarVPN/shell/BuildSettings.h"
#include "QuenvarVPN/shell/Localization.h"
#include "QuenvarVPN/subscription/KeychainStore.h"
#include "QuenvarVPN/subscription/SubscriptionDownload.h"
#include "QuenvarVPN/subscription/SubscriptionLink.h"
#include "QuenvarVPN/subscription/SubscriptionSnapshotStore.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;

constexpr auto modelComponent = DebugLog::Component::mac;
constexpr std::string_view busyText = "Дождитесь завершения текущей операции.";
constexpr std::string_view notAFullLink = "Вставьте полную ссылку подписки из бота, а не ссылку на Telegram.";
constexpr std::string_view noSubscriptionTitle = "Подписка не настроена";

// What a worker hands back: the response or the error, since a QFuture carries no std::exception.
struct FetchResult {
    HTTPSResponse response;
    // Null on success. When it is set, the response was never assigned and must not be used.
    std::exception_ptr error;
};

// Rethrowing is the way to learn the type behind an exception_ptr. The pointer must not be null,
// which the caller ensures by testing it first.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Needs a non-null pointer as well. Something thrown that is not a std::exception has no text of
// its own and gets the general one.
std::string descriptionOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Не удалось загрузить подписку. Повторите позже.";
    }
}

void log(std::string_view line) {
    DebugLog::log(modelComponent, [&] { return std::string(line); });
}

// Deletes a file of the application's directory; true when it is gone or was never there.
bool removeFile(const std::filesystem::path& path) noexcept {
    // A missing file counts as success, so a removal that stopped halfway can be repeated. After
    // false, errno still holds the reason, which removeSubscription puts into its message.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Deleted along with the snapshot, both on revocation and on removal.
constexpr std::string_view runtimeFileName = "runtime.json";

// "@" and the last path segment of the bot's link: the handle the texts name.
std::string serviceBotHandle() {
    std::string_view url = buildSettings::botURL;
    // With a trailing slash the last segment would be empty: "host/name/" must first become
    // "host/name" to give "@name". Without a slash rfind returns npos, npos + 1 wraps to 0, and
    // the whole text is taken.
    while (url.ends_with("/")) {
        url.remove_suffix(1);
    }
    return "@" + std::string(url.substr(url.rfind('/') + 1));
}

} // namespace

// Checks.

std::string ClientModel::validateImportLink(std::string_view text) const {
    // Faults of the text are reported before faults of the model's state, so a user with a wrong
    // link hears about the link even while the app is busy. The trimmed text is returned, and it
    // is this form that passed the checks.
    const std::string trimmed(unicode::trimmed(text));
    if (trimmed.empty()) {
        throw ClientError::message("Нужна ссылка подписки из " + serviceBotHandle() +
                                   ". Откройте бота и скопируйте ссылку подписки.");
    }
    const auto url = Url::parse(trimmed);
    if (!url || !isPermittedSubscriptionURL(*url)) {
        throw ClientError::message(std::string(notAFullLink));
    }
    if (previewMode_) {
        throw ClientError::message("Это тест интерфейса: сохранение отключено. Откройте приложение из DMG.");
    }
    if (installationID_.empty()) {
        throw ClientError::message("Не удалось прочитать данные устройства. Откройте диагностику в настройках; "
                                   "существующий HWID не будет заменён.");
    }
    // The same conditions would make the refresh fail later or end as a bare cancellation; testing
    // them here gives the user a readable reason.
    if (isBusy() || isRefreshing_ || isRemovingSubscription_ || preparingForExit_ ||
        AppUpdater::shared().installing()) {
        throw ClientError::message(std::string(busyText));
    }
    return trimmed;
}

// Refresh.

QCoro::Task<> ClientModel::refreshSubscriptionOrOpenSettings(bool explicitImport) {
    if (subscriptionURL_.empty()) {
        setShowingSettings(true);
        co_return;
    }
    try {
        // The link is passed by value, so the coroutine keeps its own copy even when the member is
        // replaced while it waits.
        co_await refreshSubscription(subscriptionURL_, explicitImport);
    } catch (...) {
        // The refresh has shown its outcome.
    }
}

// Runs one refresh from guard to outcome: it remembers what the screen showed, fetches, applies,
// sorts a failure into cancelled or failed, and then settles the refresh state. The guard throws
// before anything is changed, so a refused call leaves no trace on the screen. Failures are
// rethrown at the end, after the model has been brought back in order.
QCoro::Task<> ClientModel::refreshSubscription(std::string link, bool explicitImport, std::stop_token stop) {
    if (stop.stop_requested() || isRefreshing_ || isRemovingSubscription_ || installationID_.empty() || previewMode_ ||
        preparingForExit_ || AppUpdater::shared().installing()) {
        throw CancellationError();
    }
    // A revoked device is refused before any request is sent. An explicit import is the way past
    // this, and applySubscription removes the mark once such an import has worked.
    if (!explicitImport && isSubscriptionRevoked()) {
        const std::string revoked = ClientFailure::description(ClientFailureCode::deviceRevoked);
        setSubscriptionError(revoked);
        setSubscriptionRefreshState(SubscriptionRefreshState::failed(revoked));
        log("subscription.refresh.refused; explicit-import-required");
        throw ClientFailure(ClientFailureCode::deviceRevoked);
    }

    QPointer self(this);
    // No suspension lies between the guard above and this flag, so a second call on the same
    // thread cannot slip in and start a parallel refresh.
    setIsRefreshing(true);
    const std::string attempt = diagnosticHistory().beginAttempt("import", false, bypassEnabled_, false, "unknown");
    // Kept for the case of a cancelled refresh, where the notice, the error and the diagnostics
    // return to what they were before the texts below replaced them.
    const SubscriptionRefreshState previousState = subscriptionRefreshState_;
    const bool previousDismissed = subscriptionNoticeDismissed_;
    const std::optional<std::string> previousError = subscriptionError_;
    const std::string previousDiagnostics = diagnostics_;
    const std::string startLink = subscriptionURL_;
    const std::string startIdentifier = installationID_;
    const std::int64_t startRevision = subscriptionAccessRevision_;
    // Tells whether the result still belongs to the account it was asked for. A block, a
    // revocation or a removal raises subscriptionAccessRevision_, so it is noticed even when link
    // and ID are unchanged. The lambda reads members, so it may be called only after the check
    // that the model still exists.
    const auto isCurrent = [&] {
        return !stop.stop_requested() && !isRemovingSubscription_ && !preparingForExit_ &&
               !AppUpdater::shared().installing() && subscriptionURL_ == startLink &&
               installationID_ == startIdentifier && subscriptionAccessRevision_ == startRevision;
    };

    setSubscriptionRefreshState(SubscriptionRefreshState::updating());
    setSubscriptionError(std::nullopt);
    log("subscription.refresh.begin");
    setDiagnostics("Обновляю подписку…");

    std::exception_ptr failure;
    try {
        const HTTPSResponse response = co_await fetchSubscription(link, installationID_, explicitImport, stop);
        // The model can be destroyed during the wait. This test must come before the first use of
        // a member, and isCurrent uses several.
        if (!self) {
            co_return;
        }
        if (!isCurrent()) {
            throw CancellationError();
        }
        const auto userInfo = response.headers.first("subscription-userinfo");
        const auto refill = response.headers.first("subscription-refill-date");
        if (const auto metadata =
                SubscriptionMetadata::fromHeaders(userInfo ? std::optional<std::string_view>(*userInfo) : std::nullopt,
                                                  refill ? std::optional<std::string_view>(*refill) : std::nullopt)) {
            // The headers can report a blocked account although the download itself succeeded.
            // Throwing here keeps such a response from being applied and sends it through the same
            // failure path as an error from the service.
            if (const auto blocked = SubscriptionMetadata::accessFailure(*metadata, dependencies_.clock->wallNow())) {
                throw ClientFailure(*blocked);
            }
        }
        // Parsed before anything is applied, so a body that cannot be read leaves the stored
        // snapshot, the link and the current list as they are.
        const std::vector<ServerProfile> parsed = ServerProfile::parseSubscription(response.body);
        applySubscription(parsed, response, link, explicitImport, stop);
        const Clock::WallTime now = dependencies_.clock->wallNow();
        publish(lastSubscriptionRefresh_, std::optional(now), &ClientModel::lastSubscriptionRefreshChanged);
        setSubscriptionRefreshState(SubscriptionRefreshState::succeeded(now));
        log("subscription.refresh.succeeded");
        refreshLocationCatalog();
    } catch (...) {
        // The exception is only kept here. Handling it needs members, so the check for a living
        // model has to come first.
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }

    std::string outcome = "succeeded";
    if (failure) {
        // A refresh that is out of date counts as cancelled whatever its real error was, and the
        // caller then sees a CancellationError. Otherwise a late failure of an old link would be
        // shown as the state of the present one.
        if (!isCurrent() || isCancellation(failure)) {
            outcome = "cancelled";
            failure = std::make_exception_ptr(CancellationError());
        } else {
            outcome = "failed";
            // Acts on the account only if the failed link is the one in use. A failed import of
            // another link just shows its text and leaves the present subscription alone.
            if (link == startLink) {
                try {
                    std::rethrow_exception(failure);
                } catch (const ClientFailure& caught) {
                    const ClientFailureCode code = caught.code();
                    // These codes change more than the refresh notice: they can end the connection
                    // or take the access away. Other codes are merely shown below.
                    if (code == ClientFailureCode::updateRequired || code == ClientFailureCode::bypassMaintenance ||
                        ClientFailure::blocksAccount(code)) {
                        handleClientFailure(code);
                    }
                } catch (const ClientError& caught) {
                    // Older-style errors without a failure code: both kinds cost the device its
                    // access, so the local subscription is dropped.
                    if (caught.kind() == ClientError::Kind::deviceLimit ||
                        caught.kind() == ClientError::Kind::accessDenied) {
                        revokeSubscriptionAccess(caught.what());
                    }
                } catch (...) {
                }
            }
            // Written after the handlers above, which set diagnostics and errors too, so the
            // refresh's own text is what remains.
            const std::string description = descriptionOf(failure);
            setDiagnostics("Ошибка подписки: " + description);
            setSubscriptionError(description);
            setSubscriptionRefreshState(SubscriptionRefreshState::failed(description));
            log("subscription.refresh.failed");
            DebugLog::error(modelComponent, "subscription.refresh", failure);
            // With profiles still loaded the user can go on connecting, so the connection state is
            // left alone. Without them there is nothing to connect to, and the failure becomes the
            // main state.
            if (profiles_.empty()) {
                setState(ConnectionState::failed(description));
            }
        }
    }

    setIsRefreshing(false);
    // Still updating means the refresh was cancelled, since success and failure have each set
    // another state. With an unchanged revision the old notice returns. If a client failure raised
    // it from 4 to 5 meanwhile, the old texts are outdated: an error set by then becomes the
    // failed state, and without one the state goes to idle.
    if (subscriptionRefreshState_.kind == SubscriptionRefreshState::Kind::updating) {
        if (subscriptionAccessRevision_ == startRevision) {
            setSubscriptionRefreshState(previousState);
            setSubscriptionNoticeDismissed(previousDismissed);
            setSubscriptionError(previousError);
            setDiagnostics(previousDiagnostics);
        } else if (subscriptionError_) {
            setSubscriptionRefreshState(SubscriptionRefreshState::failed(*subscriptionError_));
        } else {
            setSubscriptionRefreshState(SubscriptionRefreshState::idle());
        }
    }
    diagnosticHistory().finishAttempt(attempt, outcome);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<HTTPSResponse> ClientModel::fetchSubscription(std::string link, std::string installationID,
                                                          bool explicitImport, std::stop_token stop) {
    // Checked here again because a link from storage arrives without having passed
    // validateImportLink.
    const auto url = Url::parse(link);
    if (!url || !isPermittedSubscriptionURL(*url)) {
        throw ClientError::message(std::string(notAFullLink));
    }
    // The job is put together on the calling thread from copies and run on a worker, so the worker
    // needs nothing from the model.
    std::function<HTTPSResponse()> work;
    if (explicitImport) {
        // Worked out now, since the worker must not read the model's state. It is false while a
        // connection is up, the helper's status is uncertain, or something else is being installed
        // or carried out.
        const bool mayStart = !state_.is(ConnectionState::Phase::connected) && !helperStatusUncertain_ && !isBusy() &&
                              !isInstallingHelper_ && !AppUpdater::shared().installing();
        work = [importer = dependencies_.protectedImport, url = *url, installationID, mayStart, stop] {
            // Thrown inside the job, so it comes back through FetchResult like a failed import.
            if (!importer) {
                throw NativeRoutingError(NativeRoutingError::Code::unavailable);
            }
            return importer(url, installationID, mayStart, stop);
        };
    } else {
        // The hook may alter the request, and it does so here, before the job is handed to the
        // worker.
        const auto prepare = [hook = dependencies_.prepareServiceRequest](HTTPSRequest request) {
            if (hook) {
                hook(request);
            }
            return request;
        };
        const std::shared_ptr<HTTPSTransport> transport = dependencies_.https;
        if (!transport) {
            throw SubscriptionDownloadFailure::transport(TransportError::notConnected);
        }
        // A link that yields a native request is downloaded that way, with a log line for an entry
        // point that could not be reached. Other links get a plain GET that carries the device's
        // identity.
        if (auto native = SubscriptionClient::nativeSubscriptionRequest(
                *url, installationID, dependencies_.bundle.appShortVersion(), "macOS")) {
            work = [transport, request = prepare(std::move(*native)), stop] {
                return SubscriptionDownload::download(*transport, request, stop, [](std::size_t candidate) {
                    DebugLog::log(modelComponent, [&] {
                        return "subscription.ingress-unavailable; candidate=" + std::to_string(candidate);
                    });
                });
            };
        } else {
            const SubscriptionIdentity identity = dependencies_.subscriptionIdentity.value_or(
                SubscriptionIdentity::system(dependencies_.bundle.appShortVersion()));
            work = [transport, request = prepare(SubscriptionDownload::getRequest(*url, installationID, identity)),
                    stop] {
                return SubscriptionDownload::run(*transport, request, stop);
            };
        }
    }
    QFuture<FetchResult> fetched = QtConcurrent::run([work = std::move(work)]() noexcept {
        FetchResult result;
        try {
            result.response = work();
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
    // From here on only locals are used, so this coroutine needs no check for a living model;
    // refreshSubscription makes it once the result arrives.
    FetchResult result = co_await fetched;
    if (result.error) {
        std::rethrow_exception(result.error);
    }
    co_return std::move(result.response);
}

// Apply.

void ClientModel::applySubscription(const std::vector<ServerProfile>& parsed, const HTTPSResponse& response,
                                    const std::string& link, bool explicitImport, std::stop_token stop) {
    // Runs without suspension, so what refreshSubscription has just checked still holds
    // throughout. The new list and the summary are built in locals and the snapshot is stored
    // before the link changes: if storing throws, the model keeps its old link and list.
    std::vector<ServerProfile> countries = countryLocationProfiles(parsed);
    // Counted now because the next statement moves the list away.
    const std::size_t countryCount = countries.size();
    std::vector<ServerProfile> list =
        ServerProfile::automaticSelection(std::move(countries), dependencies_.bundle.nativeRoutingEnabled);
    // The headers are laid over the known summary only if it belongs to this same link. For a new
    // link it starts empty, or figures missing from the headers would show another subscription's
    // values.
    const SubscriptionSummary base = summarySubscriptionURL_ == link ? subscriptionSummary_ : SubscriptionSummary();
    const SubscriptionSummary summary = base.applyingHeaders(response.headers);
    storeSubscriptionSnapshot(link, response.body, summary, stop);

    // The account poll follows the new link from its next run; its task and gate join with it.
    if (subscriptionURL_ != link) {
        // An empty context never equals one built by pollAccount, which contains at least the NUL,
        // so the next poll restarts the gate.
        accountContext_.clear();
    }
    setSubscriptionURL(link);
    // Only an explicit import lifts the revocation. Scheduled refreshes are turned away earlier,
    // so they cannot lift it by themselves.
    if (explicitImport && !previewMode_) {
        dependencies_.userDefaults->remove("revokedSubscriptionContext");
    }
    accountBlockedMessage_.reset();

    // Taken before the list is replaced, because the match compares the old profile's name, flag
    // and description with the new entries.
    const std::optional<ServerProfile> previous = selectedProfile();
    const std::optional<std::string> next = resolveSelection(previous, selectedID_, list);
    // Has to come before setProfiles: it looks up the connected profile in the old profiles_.
    remapConnectedSelection(list);
    setProfiles(std::move(list));
    if (next != selectedID_) {
        setSelectedID(next);
        if (next && !previewMode_) {
            dependencies_.userDefaults->set("selectedServer", *next);
        }
    }
    // The map is moved only when nothing was selected before. A routine refresh leaves the scope
    // as it is.
    if (!previous) {
        publish(mapScope_, mapScopeOfLocation(selectedProfile()), &ClientModel::mapScopeChanged);
    }
    if (nativeActiveRoute_) {
        // The route's own display profile comes with the routing road; until then the connected one stays.
        setConnectedProfile(connectedProfile_);
    }
    setSubscriptionTitle(quenvar::subscriptionTitle(response.headers));
    setSubscriptionSummary(summary);
    // Records whose figures the summary holds; the next refresh compares this with its link before
    // building on them.
    summarySubscriptionURL_ = subscriptionURL_;
    const auto described = std::count_if(parsed.begin(), parsed.end(), [](const ServerProfile& profile) {
        return profile.serverDescription.has_value();
    });
    setDiagnostics("Загружено конфигураций: " + std::to_string(parsed.size()) +
                   ", обычных стран: " + std::to_string(countryCount) +
                   ", описаний серверов: " + std::to_string(described) + ". Формат: Xray JSON.");
    // Starts the interval anew with the hours from this response and books an account poll soon
    // after.
    scheduleSubscriptionRefresh(subscriptionSummary_.updateIntervalHours);
    if (isStarting_ || previewMode_) {
        return;
    }
    if (autoConnect_ && !suppressImportAutoConnect_ && helperInstalled_ &&
        state_.is(ConnectionState::Phase::disconnected)) {
        // The connect request comes with the connect road; this branch ends here until then.
        return;
    }
    if (autoPing_) {
        startLatencyTest(false);
    }
}

// Finds the entry of a new list that stands for the old selection. The same ID wins; next comes a
// single profile with the same name, flag and automatic kind; then the description decides among
// several. With two namesakes described "A" and "B" and an old description "B", the second is
// taken. If both say "B", the choice is open and the first entry of the list is used.
std::optional<std::string> ClientModel::resolveSelection(const std::optional<ServerProfile>& previous,
                                                         const std::optional<std::string>& previousID,
                                                         const std::vector<ServerProfile>& profiles) {
    const auto has = [&](const std::string& id) {
        return std::any_of(profiles.begin(), profiles.end(), [&](const ServerProfile& p) { return p.id == id; });
    };
    if (previousID && has(*previousID)) {
        return previousID;
    }
    if (previous) {
        std::vector<const ServerProfile*> alike;
        for (const auto& profile : profiles) {
            if (profile.name == previous->name && profile.flag == previous->flag &&
                profile.isAutomaticSelection() == previous->isAutomaticSelection()) {
                alike.push_back(&profile);
            }
        }
        // Exactly one is required. With two or more, taking the first would be a guess while the
        // description may still tell them apart.
        if (alike.size() == 1) {
            return alike.front()->id;
        }
        std::vector<const ServerProfile*> described;
        for (const ServerProfile* profile : alike) {
            if (profile->serverDescription == previous->serverDescription) {
                described.push_back(profile);
            }
        }
        if (described.size() == 1) {
            return described.front()->id;
        }
    }
    // An empty list is the one case without a selection, and it keeps front() from being called on
    // nothing.
    if (profiles.empty()) {
        return std::nullopt;
    }
    return profiles.front().id;
}

// Keeps connectedSelectionID_ pointing at the running connection's entry when a refresh gives the
// profiles new IDs. Unlike resolveSelection it never falls back to the first entry, since that
// would present a different server as the connected one. With no match or two matches the old ID
// stays.
void ClientModel::remapConnectedSelection(const std::vector<ServerProfile>& profiles) {
    if (!connectedSelectionID_) {
        return;
    }
    // The returned predicate refers to the ID without copying it, so the string must outlive the
    // search. The member passed in does, as it is changed only after both searches.
    const auto same = [](const std::string& id) {
        return [&id](const ServerProfile& profile) {
            return profile.id == id;
        };
    };
    if (std::any_of(profiles.begin(), profiles.end(), same(*connectedSelectionID_))) {
        return;
    }
    const auto old = std::find_if(profiles_.begin(), profiles_.end(), same(*connectedSelectionID_));
    if (old == profiles_.end()) {
        return;
    }
    const ServerProfile* match = nullptr;
    int matches = 0;
    for (const auto& profile : profiles) {
        if (profile.name == old->name && profile.flag == old->flag &&
            profile.serverDescription == old->serverDescription) {
            match = &profile;
            ++matches;
        }
    }
    if (matches == 1) {
        connectedSelectionID_ = match->id;
    }
}

void ClientModel::scheduleSubscriptionRefresh(int hours) {
    if (previewMode_) {
        return;
    }
    refreshTimer_.reset();
    // At least one hour: a value of 0 or -3 gives 1, while 12 stays 12. A zero interval would
    // otherwise make the timer fire without pause.
    refreshTimer_ = dependencies_.timers->repeating(std::chrono::hours(std::max(hours, 1)), [self = QPointer(this)] {
        if (self) {
            self->subscriptionRefreshTimerFired();
        }
    });
    // Replaces a pending account poll, so the account state is asked for shortly after the
    // subscription was applied.
    scheduleAccountPoll(5s);
}

void ClientModel::subscriptionRefreshTimerFired() {
    ModelTask::start([self = QPointer(this)](std::stop_token) -> QCoro::Task<> {
        if (self) {
            // If another refresh is running, this one ends at the guard of refreshSubscription,
            // and the resulting CancellationError is swallowed on the way back.
            co_await self->refreshSubscriptionOrOpenSettings(false);
        }
    });
}

void ClientModel::refreshLocationCatalog() {
    if (!dependencies_.refreshLocationCatalog) {
        return;
    }
    ModelTask::start(
        [self = QPointer(this), refresh = dependencies_.refreshLocationCatalog](std::stop_token) -> QCoro::Task<> {
            // The hook is copied into the task, so it can finish even when the model is gone. The
            // lambda is noexcept, so an exception leaving the hook would end the process: the hook
            // must not throw.
            QFuture<void> done = QtConcurrent::run([refresh]() noexcept { refresh(); });
            co_await done;
            if (self) {
                emit self->modelChanged(); // the views read the catalog again
            }
        });
}

// Storage.

std::optional<std::filesystem::path> ClientModel::applicationSupportDirectory() const {
    if (!dependencies_.paths) {
        return std::nullopt;
    }
    const std::filesystem::path directory = dependencies_.paths->applicationSupportDirectory();
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        return std::nullopt;
    }
    return directory;
}

// Reads link, device ID and snapshot ID, then shows the cached list. The three fields must be set
// first, because loading the snapshot takes them as arguments. After a failure nothing is
// restored, and while installationID_ is empty both import and refresh refuse to run.
void ClientModel::loadCredentials() {
    const auto directory =
        dependencies_.paths ? std::optional(dependencies_.paths->applicationSupportDirectory()) : std::nullopt;
    try {
        if (!directory) {
            throw ClientError::message(localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck"));
        }
        credentials_ = std::make_unique<KeychainStore>(*directory, dependencies_.keychain, dependencies_.random);
        const KeychainStore::Credentials credentials = credentials_->loadCredentials();
        subscriptionURL_ = credentials.subscriptionURL;
        installationID_ = credentials.installationID;
        subscriptionSnapshotID_ = credentials.snapshotID;
    } catch (const std::exception& error) {
        setDiagnostics(error.what());
        setState(ConnectionState::failed(error.what()));
        return;
    }
    restoreCachedSubscription();
}

std::string ClientModel::storeSubscriptionSnapshot(const std::string& link, const std::string& payload,
                                                   const SubscriptionSummary& summary, std::stop_token stop) {
    if (previewMode_) {
        return {};
    }
    const auto directory = applicationSupportDirectory();
    if (!directory || !credentials_) {
        throw ClientError::message(localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck"));
    }
    // The new ID is assigned only when the store has returned. If it throws, the member keeps the
    // previous ID and the error travels up to the refresh.
    subscriptionSnapshotID_ =
        SubscriptionSnapshotStore(*directory)
            .store(link, payload, summary, subscriptionSnapshotID_, *credentials_, *dependencies_.random, stop);
    return *subscriptionSnapshotID_;
}

void ClientModel::persistSubscriptionSummary() {
    if (previewMode_) {
        return;
    }
    // Without a directory the summary simply stays in memory. Saving it is no reason to fail,
    // unlike the snapshot above.
    if (const auto directory = applicationSupportDirectory()) {
        SubscriptionSnapshotStore(*directory)
            .persistSummary(subscriptionSnapshotID_, subscriptionURL_, installationID_, subscriptionSummary_);
    }
}

void ClientModel::restoreCachedSubscription(std::optional<std::filesystem::path> directory) {
    // Without a link there is nothing to restore. A preview goes on regardless, as it may be given
    // a directory of its own.
    if (!previewMode_ && subscriptionURL_.empty()) {
        return;
    }
    // A revoked device must not get its old list back from the cache, so this comes before the
    // file is read.
    if (isSubscriptionRevoked()) {
        setSubscriptionError(ClientError::accessDenied().what());
        return;
    }
    // Reading needs no directory made: a preview restores without writing anything.
    if (!directory && dependencies_.paths) {
        directory = dependencies_.paths->applicationSupportDirectory();
    }
    if (!directory) {
        return;
    }
    // Filled completely before the first setter runs, so a damaged snapshot leaves the model
    // untouched instead of half restored.
    std::vector<ServerProfile> parsed;
    std::vector<ServerProfile> countries;
    SubscriptionSnapshotStore::Snapshot snapshot;
    try {
        snapshot = SubscriptionSnapshotStore(*directory)
                       .loadStored(subscriptionSnapshotID_, subscriptionURL_, installationID_);
        parsed = ServerProfile::parseSubscription(snapshot.payload);
        countries = countryLocationProfiles(parsed);
    } catch (...) {
        return; // the start-up refresh downloads it again
    }
    setProfiles(ServerProfile::automaticSelection(countries, dependencies_.bundle.nativeRoutingEnabled));
    setSubscriptionSummary(snapshot.summary);
    summarySubscriptionURL_ = subscriptionURL_;
    // The remembered server may have left the list since, so its ID counts only if a restored
    // profile still carries it.
    const auto stored = dependencies_.userDefaults->get<std::string>("selectedServer");
    const bool known = stored && std::any_of(profiles_.begin(), profiles_.end(),
                                             [&](const ServerProfile& profile) { return profile.id == *stored; });
    setSelectedID(known ? stored : std::optional(countries.front().id));
    publish(mapScope_, selectedProfile() ? mapScopeOfLocation(selectedProfile()) : MapScope::world,
            &ClientModel::mapScopeChanged);
    setSubscriptionTitle("Сохранённая подписка");
    setDiagnostics("Загружен локальный кэш: " + std::to_string(parsed.size()) +
                   " конфигураций, обычных стран: " + std::to_string(countries.size()) + ".");
}

// Revocation, failures and removal.

void ClientModel::revokeSubscriptionAccess(const std::string& message) {
    // Raised before the early return and before anything else, so a request still waiting sees
    // that its result is out of date.
    ++subscriptionAccessRevision_;
    if (previewMode_) {
        return;
    }
    // Written while subscriptionURL_ still holds the link, since the member is emptied further
    // down. The mark is what later makes refresh and restore refuse.
    dependencies_.userDefaults->set("revokedSubscriptionContext", subscriptionContext());
    dependencies_.userDefaults->remove("reconnectAfterUpdate");
    accountContext_ = subscriptionURL_ + std::string(1, '\0') + installationID_;
    accountBlockedMessage_ = message;
    setSubscriptionError(message);
    cancelAndClear(routeProbeTask_);
    ++latencyGeneration_;
    publish(isTestingLatency_, false, &ClientModel::isTestingLatencyChanged);
    if (!preparingForExit_) {
        disconnect();
    }
    setProfiles({});
    setSelectedID(std::nullopt);
    setConnectedProfile(std::nullopt);
    nativeActiveRoute_.reset();
    nativeActiveRuntime_.reset();
    // Stops the refreshes of the dropped link. The account polls need no reset here, as
    // scheduleNextAccountPoll books nothing once the link is empty.
    refreshTimer_.reset();
    // Results of the deletions are ignored, unlike in removeSubscription: a file that cannot be
    // deleted must not hold up the revocation.
    if (const auto directory = applicationSupportDirectory()) {
        const SubscriptionSnapshotStore store(*directory);
        if (subscriptionSnapshotID_) {
            store.remove(*subscriptionSnapshotID_);
        }
        removeFile(*directory / SubscriptionSnapshotStore::legacyCacheName);
        removeFile(*directory / runtimeFileName);
        removeFile(*directory / SubscriptionSummary::legacyFileName);
    }
    try {
        if (!credentials_) {
            throw ClientError::message(localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck"));
        }
        // Empties the link and the snapshot ID but keeps the device ID, so a later import runs
        // under the same one. A failure here is only logged, because the mark set above still
        // blocks the link after a restart.
        credentials_->saveCredentials({"", installationID_, std::nullopt});
    } catch (...) {
        log("subscription.revoke-credentials-failed");
    }
    setSubscriptionURL("");
    subscriptionSnapshotID_.reset();
    pendingLocationSwitch_ = false;
    setDiagnostics(message);
}

// Turns a failure code into one of three outcomes. A required update or maintenance leaves the
// subscription in place and shows a notice, a revoking code drops the subscription, and other
// codes keep it but show it as blocked.
void ClientModel::handleClientFailure(ClientFailureCode code) {
    ++subscriptionAccessRevision_;
    // Asks for a disconnect when a connection is up and the helper's status is certain, or when a
    // start is under way. In other cases there is nothing to take down by request, so the failure
    // is shown as the state.
    const auto endConnection = [this](const std::string& text) {
        if (!helperStatusUncertain_ && state_.is(ConnectionState::Phase::connected)) {
            disconnect();
        } else if (isStarting_) {
            disconnect();
        } else {
            setState(ConnectionState::failed(text));
        }
    };
    if (code == ClientFailureCode::updateRequired || code == ClientFailureCode::bypassMaintenance) {
        std::string text;
        if (code == ClientFailureCode::updateRequired) {
            publish(clientUpdateRequired_, true, &ClientModel::clientUpdateRequiredChanged);
            text = localized("ui.clientUpdateRequiredRecovery");
        } else {
            publish(bypassMaintenance_, true, &ClientModel::bypassMaintenanceChanged);
            if (!previewMode_) {
                // Saved so that the maintenance is remembered beyond this run of the app.
                dependencies_.userDefaults->set("macHelperBypassMaintenance", true);
            }
            text = localized("ui.bypassMaintenanceRecovery");
        }
        // A notice the user closed earlier must appear again for this new failure.
        setConnectionNoticeDismissed(false);
        setDiagnostics(text);
        if (!preparingForExit_) {
            endConnection(text);
        }
        return;
    }
    const std::string description = ClientFailure::description(code);
    // The revision is raised a second time in there, say from 5 to 6. That does no harm, as
    // readers only compare it with the value they started from.
    if (ClientFailure::revokesAccess(code)) {
        revokeSubscriptionAccess(description);
        return;
    }
    // Remembered as the block's text so that handleAccountState can recognise it and clear the
    // error once the service lifts the block.
    accountBlockedMessage_ = description;
    setSubscriptionError(description);
    if (!preparingForExit_) {
        endConnection(description);
    }
    setDiagnostics(description);
}

// Deletes from the outside in: first the helper's data, then the files, then the stored
// credentials, and the model's own state last. A failure along the way throws with the link still
// in the model, so the user can try again.
QCoro::Task<> ClientModel::removeSubscription() {
    if (previewMode_) {
        throw ClientError::message("В тестовом окне удаление отключено.");
    }
    if (isBusy() || isRefreshing_ || isRemovingSubscription_) {
        throw ClientError::message(std::string(busyText));
    }
    QPointer self(this);
    // Set before the wait, so refreshes, imports, polls and a second removal are refused until it
    // ends.
    publish(isRemovingSubscription_, true, &ClientModel::isRemovingSubscriptionChanged);
    ++subscriptionAccessRevision_;
    // Failures after this point must lower the flag before they throw, or the model would count as
    // busy removing until a restart.
    const auto fail = [this](std::string text) {
        publish(isRemovingSubscription_, false, &ClientModel::isRemovingSubscriptionChanged);
        throw ClientError::message(std::move(text));
    };

    // Shared, and held here too: its last owner frees it after an atomic hand-over the sanitizer can see, whichever
    // thread that is (Qt's own hand-off to the worker is invisible to it).
    const auto shared = std::make_shared<const HelperSocketClient>(helper_);
    QFuture<std::optional<std::string>> forgotten = QtConcurrent::run([shared]() noexcept {
        const HelperSocketClient& client = *shared;
        return [&]() -> std::optional<std::string> {
            struct stat status {};
            // No socket at the path means no helper to hold data, and that counts as success.
            if (::lstat(client.socketPath().c_str(), &status) != 0) {
                return std::nullopt; // no helper to ask
            }
            const HelperRequestOutcome answer = helperRequestOutcome(client, "status");
            if (!answer.response) {
                return answer.failure;
            }
            // Asked before "forget", and a helper of a different version is not sent that request.
            // The user is told to update it first, and nothing local has been deleted yet.
            if (answer.response->version != requiredHelperVersion) {
                return "Для полного удаления данных сначала обновите системный компонент в разделе «Приложение».";
            }
            const HelperRequestOutcome forget = helperRequestOutcome(client, "forget");
            if (!forget.response) {
                return forget.failure;
            }
            return std::nullopt;
        }();
    });
    const std::optional<std::string> refusal = co_await forgotten;
    if (!self) {
        co_return;
    }
    // An empty result stands for success, a text for the reason to stop.
    if (refusal) {
        fail(*refusal);
    }
    const auto directory = applicationSupportDirectory();
    // The call throws, so the directory and the credentials can be used without further tests
    // below.
    if (!directory || !credentials_) {
        fail(localized("ui.couldNotSafelyReadOrSaveTheSubscriptionCheck"));
    }
    if (subscriptionSnapshotID_) {
        SubscriptionSnapshotStore(*directory).remove(*subscriptionSnapshotID_);
    }
    for (const std::string_view name :
         {SubscriptionSnapshotStore::legacyCacheName, runtimeFileName, SubscriptionSummary::legacyFileName}) {
        // Stops at the first file that stays. Those deleted before it are no obstacle to a second
        // try, since a missing file counts as removed.
        if (!removeFile(*directory / name)) {
            fail(std::string("Не удалось удалить ") + std::string(name) + ": " + std::strerror(errno));
        }
    }
    try {
        // The device ID is written back unchanged; only the link and the snapshot ID go.
        credentials_->saveCredentials({"", installationID_, std::nullopt});
    } catch (...) {
        // Lowers the flag by hand instead of calling fail, so that the original exception goes on
        // to the caller.
        publish(isRemovingSubscription_, false, &ClientModel::isRemovingSubscriptionChanged);
        throw;
    }

    setSubscriptionURL("");
    subscriptionSnapshotID_.reset();
    setSubscriptionRefreshState(SubscriptionRefreshState::idle());
    publish(lastSubscriptionRefresh_, std::optional<Clock::WallTime>(), &ClientModel::lastSubscriptionRefreshChanged);
    setSubscriptionError(std::nullopt);
    setProfiles({});
    setSelectedID(std::nullopt);
    setSubscriptionSummary(SubscriptionSummary());
    setSubscriptionTitle(std::string(noSubscriptionTitle));
    dependencies_.userDefaults->remove("selectedServer");
    // The timers go together with the link, so nothing fires later for a subscription that no
    // longer exists.
    refreshTimer_.reset();
    timer_.reset();
    accountTimer_.reset();
    cancelAndClear(accountTask_);
    accountBlockedMessage_.reset();
    accountContext_.clear();
    connectedAt_.reset();
    setElapsed(0);
    setState(ConnectionState::disconnected());
    setDiagnostics("Подписка удалена с этого Mac. Данные устройства и подписка в боте сохранены.");
    // Lowered last, after the fields are reset, so nothing that waits on this flag can start on a
    // half-cleared model.
    publish(isRemovingSubscription_, false, &ClientModel::isRemovingSubscriptionChanged);
}

// Plain setters.

void ClientModel::setProfiles(std::vector<ServerProfile> profiles) {
    publish(profiles_, std::move(profiles), &ClientModel::profilesChanged);
}

void ClientModel::setSelectedID(std::optional<std::string> id) {
    publish(selectedID_, std::move(id), &ClientModel::selectedIDChanged);
}

// A change here also makes waiting work out of date: the refresh and the account poll compare this
// member with the link they began with.
void ClientModel::setSubscriptionURL(std::string url) {
    publish(subscriptionURL_, std::move(url), &ClientModel::subscriptionURLChanged);
}

// Nullopt means no error. The exact text matters, because handleAccountState compares it with the
// block's message before clearing it.
void ClientModel::setSubscriptionError(std::optional<std::string> error) {
    publish(subscriptionError_, std::move(error), &ClientModel::subscriptionErrorChanged);
}

void ClientModel::setIsRefreshing(bool refreshing) {
    publish(isRefreshing_, refreshing, &ClientModel::isRefreshingChanged);
}

void ClientModel::setSubscriptionTitle(std::string title) {
    publish(subscriptionTitle_, std::move(title), &ClientModel::subscriptionTitleChanged);
}

// Does not record whose figures these are. A caller that sets values for a link must update
// summarySubscriptionURL_ itself, or applySubscription will judge them wrongly.
void ClientModel::setSubscriptionSummary(SubscriptionSummary summary) {
    publish(subscriptionSummary_, std::move(summary), &ClientModel::subscriptionSummaryChanged);
}

} // namespace quenvar

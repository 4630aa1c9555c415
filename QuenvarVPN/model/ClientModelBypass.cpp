// The allow-list bypass switch: its entry, the ordinary-route check that comes before switching on, and the
// operation that applies a position.
#include "QuenvarCore/base/Url.h"
#include "QuenvarCore/config/CDNTransportPolicy.h"
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/routing/NativeRoute.h"
#include "QuenvarVPN/shell/AppUpdater.h"

#include <QPointer>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <mutex>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

using Phase = ConnectionState::Phase;
using namespace std::chrono_literals;

// A slow routing API never keeps the switch checking longer than this.
constexpr std::chrono::milliseconds ordinaryRouteProbeLimit = 12s;

// The default route's interface when it is a physical one; none for no route, a loopback or a tunnel.
std::optional<std::string> physicalDefaultInterface(const RouteInspection& routes) {
    if (!routes.routeInterface) {
        return std::nullopt;
    }
    std::optional<std::string> name = routes.routeInterface("default");
    if (!name || name->starts_with("lo")) {
        return std::nullopt;
    }
    const std::vector<std::string> ppp =
        routes.physicalPPPInterfaceNames ? routes.physicalPPPInterfaceNames() : std::vector<std::string>();
    if (routes.isTunnelInterface && routes.isTunnelInterface(*name, ppp)) {
        return std::nullopt;
    }
    return name;
}

// The two children of the route probe; the first to settle wins, later ones are dropped. Settled from a worker, a
// timer or a canceller.
class RouteRace {
public:
    RouteRace() { done_.start(); }

    void settle(bool result, std::exception_ptr failure) {
        {
            const std::lock_guard guard(mutex_);
            if (settled_) {
                return;
            }
            settled_ = true;
            works = result;
            error = std::move(failure);
        }
        done_.finish();
    }
    QFuture<void> settled() { return done_.future(); }

    // Read once settled.
    bool works = false;
    std::exception_ptr error;

private:
    std::mutex mutex_;
    bool settled_ = false;
    QPromise<void> done_;
};

} // namespace

void ClientModel::requestBypassChange(bool enabled) {
    if (bypassToggleDisabled() || enabled == bypassEnabled_ || isSubscriptionRevoked() || accountBlockedMessage_ ||
        AppUpdater::shared().installing()) {
        return;
    }
    if (!enabled) {
        setBypassEnabled(false);
        return;
    }
    publish(checkingBypassNetwork_, true, &ClientModel::checkingBypassNetworkChanged);
    bypassCheckContext_ =
        BypassCheckContext{subscriptionURL_, connectionRevision_, selectedID_, nativeNetworkSignature_};
    // An earlier handle is replaced, not cancelled: its task finds its context gone or changed.
    bypassCheckTask_ = ModelTask::start([self = QPointer(this)](std::stop_token stop) -> QCoro::Task<> {
        if (self) {
            QCoro::Task<> checking = self->runOrdinaryRouteCheck(std::move(stop));
            co_await std::move(checking);
        }
    });
}

QCoro::Task<> ClientModel::runOrdinaryRouteCheck(std::stop_token stop) {
    QPointer self(this);
    bool works = false;
    std::exception_ptr failure;
    if (checkOrdinaryRoute_) {
        QCoro::Task<bool> checking = checkOrdinaryRoute_(stop);
        works = co_await std::move(checking);
    } else if (!previewMode_) {
        if (state_.is(Phase::connected) && nativeActiveRoute_ &&
            nativeActiveRoute_->role == NativeRoute::Role::ordinary) {
            // Two route look-ups and a blocking helper exchange: on a worker.
            QFuture<bool> looked = QtConcurrent::run([routes = dependencies_.routeInspection, client = helper_] {
                return activeOrdinaryRouteWorks(routes, client);
            });
            works = co_await looked;
        } else if (state_.is(Phase::disconnected) || state_.is(Phase::failed)) {
            try {
                QCoro::Task<bool> probing = probeOrdinaryRoute(stop);
                works = co_await std::move(probing);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // Connecting, connected over the location's own configuration or disconnecting: the route is taken as not
        // working.
    }
    if (!self || stop.stop_requested()) {
        // Whoever cancelled has cleared the check's fields already.
        co_return;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const NativeRoutingError& error) {
            if (const std::optional<ClientFailureCode> code = error.clientFailure()) {
                cancelBypassCheck();
                handleClientFailure(*code);
                co_return;
            }
        } catch (...) {
        }
        // Any other failure: the route does not work.
    }
    publish(checkingBypassNetwork_, false, &ClientModel::checkingBypassNetworkChanged);
    bypassCheckTask_.reset();
    if (!isBypassCheckCurrent() || bypassToggleDisabled()) {
        cancelBypassCheck();
        co_return;
    }
    if (works) {
        // The context stays for the confirmation's buttons.
        publish(showingWiFiConfirmation_, true, &ClientModel::showingWiFiConfirmationChanged);
        co_return;
    }
    cancelBypassCheck();
    setBypassEnabled(true);
}

QCoro::Task<bool> ClientModel::probeOrdinaryRoute(std::stop_token stop) {
    const std::optional<ServerProfile> location = selectedProfile();
    const std::filesystem::path core = dependencies_.bundle.resourcesDirectory() / "xray";
    std::error_code missing;
    if (!dependencies_.bundle.nativeRoutingEnabled || !location ||
        CDNTransportPolicy::isCDNConfiguration(location->configData) || !Url::parse(subscriptionURL_) ||
        !std::filesystem::exists(core, missing)) {
        co_return false;
    }
    NativeRouteRequest request;
    request.subscriptionURL = subscriptionURL_;
    request.installationID = installationID_;
    if (location->id != automaticProfileID) {
        request.location = location->configData;
    }
    NativeRoutingAPI api;
    api.bootstrapConfiguration = cachedRoutingConfiguration();
    api.core = core;
    api.environment = {dependencies_.https, dependencies_.bundle, dependencies_.clock,
                       dependencies_.prepareServiceRequest};

    // The route child on a worker against the 12 s timer; the first to finish decides, and the route child is told
    // to stop and awaited either way.
    auto race = std::make_shared<RouteRace>();
    auto routeStop = std::make_shared<std::stop_source>();
    const std::stop_callback forward(stop, [race, routeStop] {
        routeStop->request_stop();
        race->settle(false, nullptr);
    });
    QFuture<void> route = QtConcurrent::run(
        [resolve = dependencies_.resolveRoute, api, request, race, token = routeStop->get_token()]() noexcept {
            try {
                if (!resolve) {
                    throw NativeRoutingError(NativeRoutingError::Code::unavailable);
                }
                race->settle(resolve(api, request, token).role == NativeRoute::Role::ordinary, nullptr);
            } catch (...) {
                race->settle(false, std::current_exception());
            }
        });
    std::unique_ptr<ModelTimer> limit =
        dependencies_.timers->singleShot(ordinaryRouteProbeLimit, [race] { race->settle(false, nullptr); });
    QFuture<void> settled = race->settled();
    co_await settled;
    limit.reset();
    routeStop->request_stop();
    co_await route;
    if (race->error) {
        std::rethrow_exception(race->error);
    }
    co_return race->works;
}

bool ClientModel::activeOrdinaryRouteWorks(const RouteInspection& routes, const HelperSocketClient& helper) noexcept {
    try {
        const std::optional<std::string> before = physicalDefaultInterface(routes);
        const HelperRequestOutcome health = helperRequestOutcome(helper, HelperCommand::health);
        if (!before) {
            return false;
        }
        // The answer counts only for the path it was asked over.
        if (physicalDefaultInterface(routes) != before) {
            return false;
        }
        return health.response && health.response->ok && health.response->running;
    } catch (...) {
        return false;
    }
}

bool ClientModel::isBypassCheckCurrent() const {
    return bypassCheckContext_ && bypassCheckContext_->subscriptionURL == subscriptionURL_ &&
           bypassCheckContext_->revision == connectionRevision_ && bypassCheckContext_->selection == selectedID_ &&
           bypassCheckContext_->networkSignature == nativeNetworkSignature_;
}

void ClientModel::enableBypassAnyway() {
    const bool current = isBypassCheckCurrent();
    cancelBypassCheck();
    if (current) {
        setBypassEnabled(true);
    }
}

void ClientModel::setBypassEnabled(bool enabled) {
    if (bypassToggleDisabled() || enabled == bypassEnabled_ || isSubscriptionRevoked() || accountBlockedMessage_ ||
        AppUpdater::shared().installing()) {
        return;
    }
    const bool previous = bypassEnabled_;
    publish(bypassEnabled_, enabled, &ClientModel::bypassEnabledChanged);
    setBypassError(std::nullopt);
    publish(bypassChoiceRevision_, bypassChoiceRevision_ + 1, &ClientModel::bypassChoiceRevisionChanged);
    if (previewMode_) {
        return;
    }
    dependencies_.userDefaults->set("bypassEnabled", enabled);
    if (state_.is(Phase::connected)) {
        ConnectOptions options;
        options.keepRouteLocation = true;
        options.restoreBypass = previous;
        connect(options);
    }
}

} // namespace quenvar

// The allow-list bypass switch: its entry, the ordinary-route check that comes before switching on, and the
// operation that applies a position.
#include "QuenvarVPN/model/ClientModel.h"
#include "QuenvarVPN/shell/AppUpdater.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace quenvar {
namespace {

using Phase = ConnectionState::Phase;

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
            co_await self->runOrdinaryRouteCheck(std::move(stop));
        }
    });
}

QCoro::Task<> ClientModel::runOrdinaryRouteCheck(std::stop_token stop) {
    QPointer self(this);
    bool works = false;
    std::exception_ptr failure;
    if (checkOrdinaryRoute_) {
        works = co_await checkOrdinaryRoute_(stop);
    } else if (!previewMode_) {
        if (state_.is(Phase::disconnected) || state_.is(Phase::failed)) {
            try {
                works = co_await probeOrdinaryRoute(stop);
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

QCoro::Task<bool> ClientModel::probeOrdinaryRoute(std::stop_token) {
    co_return false;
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
    publish(bypassEnabled_, enabled, &ClientModel::bypassEnabledChanged);
    setBypassError(std::nullopt);
    publish(bypassChoiceRevision_, bypassChoiceRevision_ + 1, &ClientModel::bypassChoiceRevisionChanged);
    if (previewMode_) {
        return;
    }
    dependencies_.userDefaults->set("bypassEnabled", enabled);
    // The reconnect with the new position comes with the connect request.
}

} // namespace quenvar

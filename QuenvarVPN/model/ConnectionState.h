#pragma once

#include "QuenvarCore/base/Clock.h"

#include <string>
#include <string_view>

namespace quenvar {

// The connection phase the model shows. `failed` carries the text shown as the failure.
struct ConnectionState {
    enum class Phase {
        disconnected, // no tunnel; the initial value
        connecting,   // a connect request runs
        connected,    // a tunnel runs: possibly adopted, possibly with the helper's status uncertain
        disconnecting,
        failed, // the last attempt failed
    };

    Phase phase = Phase::disconnected;
    std::string message; // only for failed

    static ConnectionState disconnected() { return {Phase::disconnected, {}}; }
    static ConnectionState connecting() { return {Phase::connecting, {}}; }
    static ConnectionState connected() { return {Phase::connected, {}}; }
    static ConnectionState disconnecting() { return {Phase::disconnecting, {}}; }
    static ConnectionState failed(std::string message) { return {Phase::failed, std::move(message)}; }

    // The name log lines and contexts use: "disconnected", "connecting", "connected", "disconnecting", "failed".
    std::string_view caseName() const noexcept;
    // Two states are the same phase when their names are: failed states with other messages are too.
    bool samePhase(const ConnectionState& other) const noexcept { return phase == other.phase; }
    bool is(Phase other) const noexcept { return phase == other; }

    friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// The state of the subscription refresh notice.
struct SubscriptionRefreshState {
    enum class Kind { idle, updating, succeeded, failed };

    Kind kind = Kind::idle;
    Clock::WallTime date{}; // succeeded: the moment of the refresh
    std::string message;    // failed: the error text

    static SubscriptionRefreshState idle() { return {}; }
    static SubscriptionRefreshState updating() { return {Kind::updating, {}, {}}; }
    static SubscriptionRefreshState succeeded(Clock::WallTime date) { return {Kind::succeeded, date, {}}; }
    static SubscriptionRefreshState failed(std::string message) { return {Kind::failed, {}, std::move(message)}; }

    friend bool operator==(const SubscriptionRefreshState&, const SubscriptionRefreshState&) = default;
};

} // namespace quenvar

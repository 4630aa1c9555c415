#pragma once

#include "QuenvarCore/base/Clock.h"
#include "QuenvarCore/diagnostics/NetworkDiagnosticsSummary.h"
#include "QuenvarVPN/model/ModelTask.h"

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stop_token>
#include <string>
#include <string_view>

namespace quenvar {

// The cached network check of the settings: one check at a time, one result per context kept for 30 s, at most one
// request parked behind a check being cancelled, and no result published that no longer belongs to the current
// context. Main thread only; the checks run wherever `collect` sends them.
class SettingsNetworkDiagnostics : public QObject {
    Q_OBJECT

public:
    static constexpr double cacheSeconds = 30.0;

    // What a result belongs to: the subscription, the connection phase and attempt, the connected location and the
    // network path.
    struct Context {
        std::string account;                 // the subscription context digest
        std::string phase;                   // the connection phase's name
        std::int64_t attempt = 0;            // the model's connection revision
        std::optional<std::string> activeID; // the connected location
        std::int64_t networkRevision = 0;

        friend bool operator==(const Context&, const Context&) = default;
    };

    enum class Source { connected, panel };

    // Runs one check and gives its text; it never fails (a failing probe shows in the text).
    using Collector = std::function<QCoro::Task<std::string>(std::stop_token stop)>;
    // A monotonic reading in seconds.
    using Uptime = std::function<double()>;
    // Writes one log line.
    using Recorder = std::function<void(std::string_view line)>;

    SettingsNetworkDiagnostics(Collector collect, Uptime clock, Recorder record, const Clock& wallClock,
                               QObject* parent = nullptr);
    // Cancels a running check.
    ~SettingsNetworkDiagnostics() override;

    // Asks for a check of `context` on behalf of `source`; returns at once.
    void refresh(const Context& context, Source source);
    // Drops the result and any parked request and cancels the running check.
    void invalidate();
    // Withdraws what the diagnostics pane asked for.
    void closePanel();

    const std::string& report() const noexcept { return report_; }
    bool checking() const noexcept { return checking_; }
    const std::optional<Clock::WallTime>& checkedAt() const noexcept { return checkedAt_; }
    const std::optional<NetworkDiagnosticsSummary>& summary() const noexcept { return summary_; }

signals:
    void reportChanged();
    void checkingChanged();
    void checkedAtChanged();
    void summaryChanged();

private:
    struct Parked {
        Context context;
        Source source;
    };

    void startCheck(const Context& context, Source source);
    void setChecking(bool checking);
    void publish(std::string report, std::optional<NetworkDiagnosticsSummary> summary,
                 std::optional<Clock::WallTime> checkedAt);

    Collector collect_;
    Uptime clock_;
    Recorder record_;
    const Clock& wallClock_;

    std::string report_;
    bool checking_ = false;
    std::optional<Clock::WallTime> checkedAt_;
    std::optional<NetworkDiagnosticsSummary> summary_;

    std::optional<Context> currentContext_;
    std::optional<Context> cachedContext_;
    double checkedUptime_;
    // Replaced by every invalidate(): a check started under another value publishes nothing.
    std::uint64_t revision_ = 0;
    ModelTaskHandle task_; // the newest check, kept until it has ended even when cancelled
    std::optional<Source> source_;
    std::optional<Parked> pending_;
};

} // namespace quenvar

/*
 * Runs a network check as a coroutine and keeps its text, summary and time for one context. A
 * refresh is answered from the cached result, joins the running check, is parked behind a
 * cancelled one, or starts a new check. When a check ends it first clears task_, then publishes if
 * it still counts, and last feeds the parked request back into refresh. revision_, currentContext_
 * and the stop token together decide whether a result still counts.
 */
#include "QuenvarVPN/model/SettingsNetworkDiagnostics.h"

#include <QPointer>
#include <limits>

namespace quenvar {

// wallClock is held by reference and must outlive this object. The uptime of minus infinity makes
// the first elapsed time infinite, so nothing looks fresh before a check has completed.
SettingsNetworkDiagnostics::SettingsNetworkDiagnostics(Collector collect, Uptime clock, Recorder record,
                                                       const Clock& wallClock, QObject* parent)
    : QObject(parent)
    , collect_(std::move(collect))
    , clock_(std::move(clock))
    , record_(std::move(record))
    , wallClock_(wallClock)
    , checkedUptime_(-std::numeric_limits<double>::infinity()) {}

SettingsNetworkDiagnostics::~SettingsNetworkDiagnostics() {
    if (task_) {
        task_->cancel();
    }
}

void SettingsNetworkDiagnostics::refresh(const Context& context, Source source) {
    if (currentContext_ != context) {
        invalidate();
        currentContext_ = context;
    }
    if (task_) {
        if (!task_->isCancelled()) {
            // A connected request upgrades a check the pane started; the running check is not restarted.
            if (source == Source::connected) {
                source_ = Source::connected;
            }
            return;
        }
        // A panel request must not downgrade a connected one already parked for the same context,
        // or closePanel would drop it.
        const bool keepConnected = pending_ && pending_->context == context && pending_->source == Source::connected;
        pending_ = Parked{context, keepConnected ? Source::connected : source};
        setChecking(true);
        return;
    }
    const double elapsed = clock_() - checkedUptime_;
    // A result stamped at 100 s still serves at 129.9 s, while at 130 s a new check starts. A
    // negative elapsed time also counts as stale.
    if (cachedContext_ == context && elapsed >= 0 && elapsed < cacheSeconds) {
        return;
    }
    startCheck(context, source);
}

void SettingsNetworkDiagnostics::startCheck(const Context& context, Source source) {
    const std::uint64_t revision = revision_;
    setChecking(true);
    source_ = source;
    task_ = ModelTask::start(
        [self = QPointer(this), collect = collect_, revision, context](std::stop_token stop) -> QCoro::Task<> {
            const std::string text = co_await collect(stop);
            if (!self) {
                co_return;
            }
            self->task_.reset();
            self->setChecking(false);
            // The revision catches what the context alone would miss: a change from A to B and
            // back to A leaves the contexts equal, but the older check must not publish.
            if (!stop.stop_requested() && self->revision_ == revision && self->currentContext_ == context) {
                self->checkedUptime_ = self->clock_();
                self->cachedContext_ = context;
                self->publish(text, summarizeNetworkDiagnostics(text), self->wallClock_.wallNow());
                // source_ is read at the end, so a check that was upgraded while running is logged
                // as connected.
                const char* trigger = self->source_ == Source::connected ? "connected" : "diagnostics-open";
                self->record_("network.diagnostics.completed; trigger=" + std::string(trigger) + "\n" + text);
            }
            self->source_.reset();
            if (self->pending_) {
                // pending_ is emptied and copied first, because refresh takes references and may
                // itself replace or reset pending_.
                const Parked parked = *std::exchange(self->pending_, std::nullopt);
                self->refresh(parked.context, parked.source);
            }
        });
}

void SettingsNetworkDiagnostics::invalidate() {
    ++revision_;
    pending_.reset();
    currentContext_.reset();
    cachedContext_.reset();
    // task_ stays set after the cancel, which makes the next refresh park its request instead of
    // running two checks side by side.
    if (task_) {
        task_->cancel();
    }
    setChecking(false);
    publish({}, std::nullopt, std::nullopt);
    checkedUptime_ = -std::numeric_limits<double>::infinity();
}

void SettingsNetworkDiagnostics::closePanel() {
    if (pending_ && pending_->source == Source::panel) {
        pending_.reset();
    }
    // source_ is set only while a check has not ended, so closing the panel leaves a finished
    // result in place. A parked connected request also prevents the invalidation, which would
    // discard it.
    if ((!pending_ || pending_->source != Source::connected) && source_ == Source::panel) {
        invalidate();
    }
}

void SettingsNetworkDiagnostics::setChecking(bool checking) {
    if (checking_ != checking) {
        checking_ = checking;
        emit checkingChanged();
    }
}

void SettingsNetworkDiagnostics::publish(std::string report, std::optional<NetworkDiagnosticsSummary> summary,
                                         std::optional<Clock::WallTime> checkedAt) {
    if (report_ != report) {
        report_ = std::move(report);
        emit reportChanged();
    }
    if (summary_ != summary) {
        summary_ = summary;
        emit summaryChanged();
    }
    if (checkedAt_ != checkedAt) {
        checkedAt_ = checkedAt;
        emit checkedAtChanged();
    }
}

} // namespace quenvar

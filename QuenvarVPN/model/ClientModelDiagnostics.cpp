// The model's side of diagnostics: the report, the core-journal fetch, the network panel and the export.
#include "QuenvarCore/base/Iso8601.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/diagnostics/DiagnosticHistory.h"
#include "QuenvarVPN/model/ClientModel.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace quenvar {

using Phase = ConnectionState::Phase;

// Composes the report from what the model holds at this moment and fetches nothing, so a fresh
// helper journal needs fetchCoreLogs to have finished before. It reads model state without a lock
// and belongs on the model's thread.
std::string ClientModel::diagnosticsReport() {
    const BundleInfo& bundle = dependencies_.bundle;
    std::vector<std::string> elements;
    // An empty kernelRelease is replaced by an empty string, because calling an empty
    // std::function throws. The installation ID goes in only through diagnosticInstallationID, not
    // as it is stored.
    elements.push_back(
        "Quenvar VPN " + bundle.appShortVersion() + " (" + bundle.version.value_or("dev") + ")\nmacOS=" +
        kernelVersionNumbers(dependencies_.kernelRelease ? dependencies_.kernelRelease() : std::string()) +
        "; required-helper=" + std::string(requiredHelperVersion) +
        "\nnative-routing=" + (bundle.nativeRoutingEnabled ? "enabled" : "disabled") +
        "; device=" + diagnosticInstallationID(installationID_));
    if (previewMode_) {
        // A preview keeps no history of its own.
        elements.insert(elements.end(), logEntries_.begin(), logEntries_.end());
    } else {
        elements.push_back(diagnosticHistory().report());
    }
    // Written even when no journal was fetched, so the reader can tell a missing journal from an
    // empty one by the fetch state and by captured-at=none.
    elements.push_back("diagnostics.source; name=helper; fetch=" + std::string(rawValue(coreLogs_.coreLogFetchState)) +
                       "; captured-at=" +
                       (coreLogs_.coreLogsCapturedAt ? iso8601(*coreLogs_.coreLogsCapturedAt) : std::string("none")) +
                       "; content=historical-tail-not-current-attempt-proof");
    // The leading newline adds to the one the join puts in, which leaves a blank line above the
    // heading.
    if (!failedAttemptLogs_.empty()) {
        elements.push_back("\n— " + localized("ui.lastFailedAttempt") + " —\n" + failedAttemptLogs_);
    }
    if (!coreLogs_.coreLogs.empty()) {
        elements.push_back("\n— Helper/core historical evidence —\n" + coreLogs_.coreLogs);
    }
    const SettingsNetworkDiagnostics& check = networkDiagnostics();
    for (std::string& element : networkDiagnosticsSection(check.checking(), check.report())) {
        elements.push_back(std::move(element));
    }
    std::string report;
    // The separator goes before every element but the first: A, B and C become "A\nB\nC" with no
    // newline at the end.
    for (std::size_t index = 0; index < elements.size(); ++index) {
        report += (index == 0 ? "" : "\n") + elements[index];
    }
    return report;
}

// Emits all the journal signals together, whichever value changed, so coreLogs_ must be fully
// updated before the call.
void ClientModel::publishCoreLogs() {
    emit coreLogsChanged();
    emit coreLogsCapturedAtChanged();
    emit coreLogFetchStateChanged();
    emit isLoadingLogsChanged();
    emit modelChanged();
}

// A call during a running fetch is dropped, not queued. The loading flag is set before the task
// starts, so that a repeated call already meets it.
void ClientModel::fetchCoreLogs() {
    if (coreLogs_.isLoadingLogs || previewMode_) {
        return;
    }
    coreLogs_.isLoadingLogs = true;
    coreLogs_.coreLogFetchState = CoreLogFetchState::inProgress;
    publishCoreLogs();
    coreLogsTask_ = ModelTask::start([self = QPointer(this)](std::stop_token) -> QCoro::Task<> {
        if (self) {
            co_await self->coreLogsFetch();
        }
    });
}

QCoro::Task<> ClientModel::coreLogsFetch() {
    QPointer self(this);
    // The worker gets its own copy of the helper client and never touches the model, which may be
    // destroyed during the wait. The lambda is noexcept, so an exception leaving it would end the
    // process: requestCoreLogs has to turn a failed request into a reply.
    QFuture<CoreLogsReply> asking = QtConcurrent::run([client = helper_]() noexcept {
        return requestCoreLogs([&client] { return client.helperRequest("logs").message; });
    });
    CoreLogsReply reply = co_await asking;
    if (!self) {
        co_return;
    }
    // The time passed is that of the reply's arrival, not of the request.
    applyCoreLogsReply(coreLogs_, std::move(reply), dependencies_.clock->wallNow());
    publishCoreLogs();
}

void ClientModel::openNetworkDiagnostics() {
    // Set before the checks below, so the panel counts as open even when no new check starts, for
    // example while a connection is being made.
    networkDiagnosticsPanelOpen_ = true;
    if (previewMode_ || preparingForExit_ || isRemovingSubscription_ || state_.is(Phase::connecting) ||
        state_.is(Phase::disconnecting)) {
        return;
    }
    networkDiagnostics().refresh(networkDiagnosticsContext(), SettingsNetworkDiagnostics::Source::panel);
}

// Without a text, the journal fetch starts and the save panel opens without waiting for it. If the
// user answers first, the report still shows the fetch as in progress. A given text is saved as it
// is and needs neither the fetch nor the model.
void ClientModel::exportDiagnostics(std::optional<std::string> text) {
    if (!text) {
        fetchCoreLogs();
    }
    // The local pointer keeps the chooser alive through the call, even if the model goes away
    // meanwhile.
    const std::shared_ptr<DiagnosticsFileChooser> chooser = dependencies_.diagnosticsFileChooser;
    if (!chooser) {
        return;
    }
    chooser->choose(std::string(diagnosticsExportFileName),
                    [self = QPointer(this), text = std::move(text), alert = dependencies_.showAlert](
                        SavePanelResponse response, std::optional<std::filesystem::path> path) {
                        if (!text && !self) {
                            return; // nothing left to compose the report from
                        }
                        // Composed only now, so that a journal fetched meanwhile is in it.
                        saveDiagnosticsReport(
                            response, path, text, [self] { return self ? self->diagnosticsReport() : std::string(); },
                            [&alert](const std::exception& error) {
                                // showAlert has no default and may be empty; the failed write then
                                // goes unreported.
                                if (alert) {
                                    alert(error.what());
                                }
                            });
                    });
}

} // namespace quenvar

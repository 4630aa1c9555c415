/*
 * Prepares what the application model shows and saves as diagnostics, and keeps no state of its
 * own. A journal fetch has two steps: requestCoreLogs makes the blocking call and packs its
 * outcome into a CoreLogsReply, then applyCoreLogsReply writes that reply into the caller's
 * CoreLogsState, so the slow step never touches the state. Neither step marks a fetch as running;
 * that is left to the caller. The export is separate: it picks a text, redacts and repairs it, and
 * writes it to the chosen path.
 */
#include "QuenvarCore/diagnostics/ModelDiagnostics.h"

#include "QuenvarCore/base/Unicode.h"
#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/diagnostics/Redaction.h"
#include "QuenvarCore/platform/PrivateFile.h"

#include <utility>

namespace quenvar {
namespace {

constexpr std::string_view exportTemporaryPrefix = ".Quenvar-diagnostics-";

} // namespace

std::string diagnosticInstallationID(std::string_view installationID) {
    const std::vector<std::string_view> characters = unicode::graphemeClusters(installationID);
    // Four and four characters would already show all of eight, so shortening starts at nine:
    // "abcdefghi" becomes "abcd…fghi". The bound also keeps size() - 4 below from wrapping.
    if (characters.size() < 9) {
        return std::string(installationID);
    }
    std::string shortened;
    for (std::size_t index = 0; index < 4; ++index) {
        shortened += characters[index];
    }
    shortened += "…";
    for (std::size_t index = characters.size() - 4; index < characters.size(); ++index) {
        shortened += characters[index];
    }
    return shortened;
}

std::vector<std::string> networkDiagnosticsSection(bool checking, std::string_view report) {
    // A report passed in while a check runs is ignored.
    if (checking) {
        return {std::string(networkDiagnosticsInProgressElement)};
    }
    if (report.empty()) {
        return {};
    }
    return {"\n" + std::string(report)};
}

std::string_view rawValue(CoreLogFetchState state) noexcept {
    switch (state) {
    case CoreLogFetchState::notRequested:
        return "not-requested";
    case CoreLogFetchState::inProgress:
        return "in-progress";
    case CoreLogFetchState::captured:
        return "captured";
    case CoreLogFetchState::unavailable:
        return "unavailable";
    }
    return "not-requested";
}

CoreLogsReply requestCoreLogs(const std::function<std::string()>& requestLogs) noexcept {
    CoreLogsReply reply;
    try {
        // Redaction is inside the try too: an exception from it would otherwise end the program,
        // since the function is noexcept.
        reply.redactedLogs = redactDiagnosticText(requestLogs());
    } catch (...) {
        reply.failure = std::current_exception();
    }
    return reply;
}

void applyCoreLogsReply(CoreLogsState& state, CoreLogsReply reply, Clock::WallTime now) noexcept {
    // The test is on the optional, so an empty journal still counts as captured.
    if (reply.redactedLogs) {
        state.coreLogs = std::move(*reply.redactedLogs);
        state.coreLogsCapturedAt = now;
        state.coreLogFetchState = CoreLogFetchState::captured;
    } else {
        // coreLogs and coreLogsCapturedAt are left as they are, so a journal captured earlier
        // survives a failed fetch.
        DebugLog::log(DebugLog::Component::helper,
                      [&] { return "helper.logs-unavailable; " + DebugLog::describe(reply.failure); });
        state.coreLogFetchState = CoreLogFetchState::unavailable;
    }
    state.isLoadingLogs = false;
}

void refreshCoreLogs(CoreLogsState& state, const std::function<std::string()>& requestLogs,
                     const Clock& clock) noexcept {
    CoreLogsReply reply = requestCoreLogs(requestLogs);
    // The clock is read after the request has returned, so the stored time is that of the reply.
    applyCoreLogsReply(state, std::move(reply), clock.wallNow());
}

void saveDiagnosticsReport(SavePanelResponse response, const std::optional<std::filesystem::path>& chosenPath,
                           const std::optional<std::string>& preparedText,
                           const std::function<std::string()>& composeReport,
                           const std::function<void(const std::exception&)>& showAlert) {
    if (response != SavePanelResponse::ok || !chosenPath) {
        return;
    }
    try {
        // A prepared text is used even when empty. composeReport runs inside the try, so a
        // std::exception from it reaches showAlert like a failed write.
        const std::string text = preparedText ? *preparedText : composeReport();
        // Redaction keeps bytes that are not UTF-8; the file is promised as UTF-8.
        const std::string bytes = unicode::repairedUtf8(redactDiagnosticText(text));
        writePrivateFileAtomically(*chosenPath, bytes, exportTemporaryPrefix);
    } catch (const std::exception& error) {
        showAlert(error);
    }
}

} // namespace quenvar

#pragma once

#include "QuenvarCore/base/Clock.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The logic of the application model's diagnostics members, free of the model: it passes in what it holds.
namespace quenvar {

// The installation identifier as the report shows it: unchanged below 9 characters (grapheme clusters), otherwise
// its first 4 characters, "…" and its last 4.
std::string diagnosticInstallationID(std::string_view installationID);

inline constexpr std::string_view networkDiagnosticsInProgressElement = "\nnetwork.diagnostics; result=in-progress";

// The elements the diagnostics report ends with, from the model's network check: the in-progress element while it
// runs, nothing without a report, else a line feed followed by the report.
std::vector<std::string> networkDiagnosticsSection(bool checking, std::string_view report);

// Where fetching the helper's core journal stands. notRequested until the first fetch; inProgress from the start
// of a fetch until its reply is stored; then captured or unavailable, as the last reply went, until the next one.
enum class CoreLogFetchState { notRequested, inProgress, captured, unavailable };

// The form the report's source line shows: "not-requested", "in-progress", "captured", "unavailable".
std::string_view rawValue(CoreLogFetchState state) noexcept;

// The model's record of the helper's core journal.
struct CoreLogsState {
    std::string coreLogs;
    std::optional<Clock::WallTime> coreLogsCapturedAt;
    CoreLogFetchState coreLogFetchState = CoreLogFetchState::notRequested;
    bool isLoadingLogs = false;
};

// What asking the helper gave: the redacted journal, or the failure.
struct CoreLogsReply {
    std::optional<std::string> redactedLogs;
    std::exception_ptr failure;
};

// Sends the helper's "logs" command through `requestLogs` (which returns the reply's message or throws) and
// redacts the journal. Blocking: the model calls it off its main thread. Never throws.
CoreLogsReply requestCoreLogs(const std::function<std::string()>& requestLogs) noexcept;

// Stores a reply on the main thread: the journal, `now` and "captured"; or, on failure, the line
// "helper.logs-unavailable; " + the error's description under the helper component and "unavailable". Clears
// isLoadingLogs either way. Never throws.
void applyCoreLogsReply(CoreLogsState& state, CoreLogsReply reply, Clock::WallTime now) noexcept;

// Both steps in one call, for callers that need no thread hop.
void refreshCoreLogs(CoreLogsState& state, const std::function<std::string()>& requestLogs,
                     const Clock& clock) noexcept;

enum class SavePanelResponse { ok, cancel };

// The export chosen in a save panel. On ok with a chosen path it writes the redacted text (the prepared one, else
// `composeReport()` called now) as UTF-8 through an atomic private write: the file is 0600 from its creation, the
// directory's mode is not touched and a symbolic link at the path is refused. A failure goes to `showAlert`.
// Any other response, or no path, does nothing.
void saveDiagnosticsReport(SavePanelResponse response, const std::optional<std::filesystem::path>& chosenPath,
                           const std::optional<std::string>& preparedText,
                           const std::function<std::string()>& composeReport,
                           const std::function<void(const std::exception&)>& showAlert);

} // namespace quenvar

/*
 * Exercises what goes into a diagnostics report and how the report is saved: the shortened
 * installation ID, the network section, the fetched logs and the file on disk. The first tests
 * call free functions with plain values. The log and save tests use fixtures that own the state,
 * and pass lambdas that return text or throw, so success and failure are steered from the test.
 * Both fixtures then check what is left behind: state fields and log lines in one, file content,
 * modes and the reported error in the other.
 */
#include "QuenvarCore/diagnostics/ModelDiagnostics.h"

#include "QuenvarCore/diagnostics/DebugLog.h"
#include "QuenvarCore/platform/PrivateFile.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDirectory.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::TempDirectory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The cut keeps the first four and last four characters around an ellipsis. At 9 characters just
// the middle one goes: "abcdefghi" loses "e", and the nine flags lose the fifth, although each
// flag is two scalars.
TEST(DiagnosticInstallationIDTest, ShortensFromNineCharacters) {
    struct Row {
        const char* name;
        std::string id;
        std::string shown;
    };
    const Row rows[] = {
        {"empty", "", ""},
        {"8 characters", "abcdefgh", "abcdefgh"},
        {"9 characters", "abcdefghi", "abcd…fghi"},
        {"32 hexadecimal digits", "0123456789abcdef0123456789abcdef", "0123…cdef"},
        // Characters, not bytes or scalars: 8 accented letters of 2 scalars each stay whole.
        {"8 characters of 16 scalars", "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301",
         "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"},
        {"9 flags", "🇩🇪🇫🇷🇮🇹🇪🇸🇳🇱🇧🇪🇦🇹🇨🇭🇵🇱", "🇩🇪🇫🇷🇮🇹🇪🇸…🇧🇪🇦🇹🇨🇭🇵🇱"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(diagnosticInstallationID(row.id), row.shown);
    }
}

TEST(NetworkDiagnosticsSectionTest, FollowsTheStateOfTheCheck) {
    // A running check wins over the text passed along with it, which does not appear in the
    // result.
    EXPECT_THAT(networkDiagnosticsSection(true, "network.diagnostics; route=system-default"),
                ElementsAre("\nnetwork.diagnostics; result=in-progress"));
    // With no check running and no text there is no element at all, not an empty one. Text with
    // several lines stays a single element behind one leading line feed.
    EXPECT_THAT(networkDiagnosticsSection(false, ""), IsEmpty());
    EXPECT_THAT(networkDiagnosticsSection(false, "line one\nline two"), ElementsAre("\nline one\nline two"));
}

// The failure test below expects this message word for word in its log line, so the two texts must
// change together.
class HelperUnreachable : public Error {
public:
    HelperUnreachable()
        : Error("Could not reach the helper: connection refused") {}
};

TEST(CoreLogFetchState, StartsNotRequestedAndShowsTheReportsTexts) {
    EXPECT_EQ(CoreLogsState{}.coreLogFetchState, CoreLogFetchState::notRequested);
    const std::vector<std::pair<CoreLogFetchState, std::string_view>> rows = {
        {CoreLogFetchState::notRequested, "not-requested"},
        {CoreLogFetchState::inProgress, "in-progress"},
        {CoreLogFetchState::captured, "captured"},
        {CoreLogFetchState::unavailable, "unavailable"},
    };
    for (const auto& [state, text] : rows) {
        EXPECT_EQ(rawValue(state), text);
    }
}

// The debug log's sink is process-wide: each test installs its own and removes it.
class RefreshCoreLogsTest : public ::testing::Test {
protected:
    // The sink keeps a pointer to this fixture and appends under the mutex. Each entry is the
    // component's raw value, a space and the message.
    RefreshCoreLogsTest() {
        DebugLog::setSink([this](DebugLog::Component component, std::string_view message) {
            std::lock_guard lock(mutex);
            lines.push_back(std::string(rawValue(component)) + " " + std::string(message));
        });
        // Starts as if a request were already under way, so the later checks prove that
        // refreshCoreLogs itself clears the flag and moves the fetch state on.
        state.isLoadingLogs = true;
        state.coreLogFetchState = CoreLogFetchState::inProgress;
    }
    // A destructor's body runs before the members are destroyed, so the sink is gone while the
    // mutex and lines it uses still exist.
    ~RefreshCoreLogsTest() override { DebugLog::setSink(nullptr); }

    // No test here moves the clock, so the capture time can be compared exactly with wallNow().
    test::ManualClock clock{Clock::WallTime(1'700'000'000s), Clock::MonotonicTime(5s)};
    CoreLogsState state;
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST_F(RefreshCoreLogsTest, ACapturedJournalIsStoredRedacted) {
    refreshCoreLogs(
        state, [] { return std::string("xray started; token=abc123secret\nconnect 198.51.100.7:443"); }, clock);

    // Redaction takes the token's value and the IP address but leaves the key, the port and the
    // line break, so the journal stays readable.
    EXPECT_EQ(state.coreLogs, "xray started; token=[redacted]\nconnect [redacted]:443");
    EXPECT_EQ(state.coreLogsCapturedAt, clock.wallNow());
    EXPECT_EQ(state.coreLogFetchState, CoreLogFetchState::captured);
    EXPECT_FALSE(state.isLoadingLogs);
    EXPECT_THAT(lines, IsEmpty());
}

TEST_F(RefreshCoreLogsTest, AFailureIsLoggedAndKeepsTheEarlierJournal) {
    state.coreLogs = "earlier journal";
    // Lies before the clock's wall time, so a capture time overwritten on failure would show.
    const auto earlier = Clock::WallTime(1'600'000'000s);
    state.coreLogsCapturedAt = earlier;

    // The exception must not leave refreshCoreLogs; it ends as the unavailable state and one log
    // line.
    refreshCoreLogs(
        state, []() -> std::string { throw HelperUnreachable(); }, clock);

    EXPECT_EQ(state.coreLogs, "earlier journal");
    EXPECT_EQ(state.coreLogsCapturedAt, earlier);
    EXPECT_EQ(state.coreLogFetchState, CoreLogFetchState::unavailable);
    EXPECT_FALSE(state.isLoadingLogs);
    EXPECT_THAT(lines,
                ElementsAre("HelperIPC helper.logs-unavailable; Could not reach the helper: connection refused"));
}

TEST_F(RefreshCoreLogsTest, TheRequestHalfCarriesTheFailureAcrossThreads) {
    // Needs neither state nor clock: the exception is caught and travels in the reply, with no
    // logs set. A plain std::runtime_error shows that the failure need not derive from Error.
    const CoreLogsReply reply = requestCoreLogs([]() -> std::string { throw std::runtime_error("socket closed"); });
    EXPECT_FALSE(reply.redactedLogs);
    EXPECT_EQ(DebugLog::describe(reply.failure), "socket closed");
}

class SaveDiagnosticsReportTest : public ::testing::Test {
protected:
    // Runs the export and returns the alert's error, if one was shown.
    std::optional<std::string> save(SavePanelResponse response, std::optional<std::filesystem::path> path,
                                    std::optional<std::string> prepared = std::nullopt) {
        // The callbacks capture this local by reference, so they have to run before
        // saveDiagnosticsReport returns.
        std::optional<std::string> alert;
        saveDiagnosticsReport(
            response, path, prepared,
            [this] {
                ++composed;
                return composedReport;
            },
            [&](const std::exception& error) {
                alert = error.what();
                // For another type of exception alertErrno keeps its previous value, which is why
                // a test that saves repeatedly resets it first.
                if (const auto* failure = dynamic_cast<const PrivateFileError*>(&error)) {
                    alertErrno = failure->errorNumber();
                }
            });
        return alert;
    }

    // A wide umask of 0 would show any step that creates the file with wider bits before narrowing them.
    TempDirectory temp{0};
    std::string composedReport = "Quenvar VPN 1.0 (7)\nsubscription=https://sub.example.test/s/abc\n";
    int composed = 0;
    int alertErrno = 0;
};

TEST_F(SaveDiagnosticsReportTest, WritesThePrivateRedactedReportAndLeavesTheDirectoryMode) {
    for (mode_t directoryMode : {0700, 0755, 0775, 01777}) {
        SCOPED_TRACE(directoryMode);
        // std::to_string writes the mode in decimal, so 0700 gives "chosen-448". The four names
        // differ, which keeps each listing below to one run's files.
        const std::string folder = "chosen-" + std::to_string(directoryMode);
        temp.makeDirectory(folder, directoryMode);
        const std::string relative = folder + "/Quenvar-macOS-diagnostics.txt";

        EXPECT_EQ(save(SavePanelResponse::ok, temp.path(relative)), std::nullopt);

        EXPECT_EQ(temp.readFile(relative), "Quenvar VPN 1.0 (7)\nsubscription=[redacted]\n");
        EXPECT_EQ(temp.readMode(relative), 0600u);
        EXPECT_EQ(temp.readMode(folder), directoryMode);
        // Finding just the report also proves that no temporary file stays in the chosen folder.
        EXPECT_THAT(temp.list(folder), ElementsAre("Quenvar-macOS-diagnostics.txt"));
    }
    // The fixture lives through the whole loop, so four saves that each compose once add up to 4.
    EXPECT_EQ(composed, 4);
}

TEST_F(SaveDiagnosticsReportTest, AWiderExistingFileIsReplacedByAPrivateOne) {
    const auto path = temp.writeFile("report.txt", "old", 0644);

    EXPECT_EQ(save(SavePanelResponse::ok, path, std::string("prepared run; hwid=0123456789\n\xff")), std::nullopt);

    // The prepared text wins over composing, and what is written is valid UTF-8.
    EXPECT_EQ(composed, 0);
    // Redaction stops at the line feed. The byte FF cannot occur in UTF-8 and comes out as the
    // replacement character U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(temp.readFile("report.txt"), "prepared run; hwid=[redacted]\n\xEF\xBF\xBD");
    EXPECT_EQ(temp.readMode("report.txt"), 0600u);
}

// Either condition is enough to stop: a cancelled panel wins even with a path present. The zero
// count shows that the report is not composed first.
TEST_F(SaveDiagnosticsReportTest, ACancelledPanelOrNoPathDoesNothing) {
    EXPECT_EQ(save(SavePanelResponse::cancel, temp.path("report.txt")), std::nullopt);
    EXPECT_EQ(save(SavePanelResponse::ok, std::nullopt), std::nullopt);
    EXPECT_EQ(composed, 0);
    EXPECT_THAT(temp.list(), IsEmpty());
}

TEST_F(SaveDiagnosticsReportTest, AFailedWriteShowsTheError) {
    struct Row {
        const char* name;
        std::string relative;
        int errorNumber;
    };
    // The link's target has known content and mode, so a write or mode change that followed the
    // link would be caught at the end.
    temp.writeFile("elsewhere.txt", "keep", 0644);
    temp.plantSymlink(temp.path("elsewhere.txt"), "linked.txt");
    const Row rows[] = {
        {"missing directory", "missing/report.txt", ENOENT},
        {"symbolic link at the chosen name", "linked.txt", ELOOP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        alertErrno = 0;
        const std::optional<std::string> alert = save(SavePanelResponse::ok, temp.path(row.relative));
        // Must be an ASSERT, because the next check dereferences the optional.
        ASSERT_TRUE(alert);
        EXPECT_THAT(*alert, ::testing::StartsWith("Could not write a private file: "));
        EXPECT_EQ(alertErrno, row.errorNumber);
    }
    EXPECT_EQ(temp.readFile("elsewhere.txt"), "keep");
    EXPECT_EQ(temp.readMode("elsewhere.txt"), 0644u);
}

} // namespace
} // namespace quenvar

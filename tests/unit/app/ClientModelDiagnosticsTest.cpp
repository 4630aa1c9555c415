// The model's diagnostics report and its export: the report's elements in order, the core-journal fetch, the
// network panel and the save panel's outcomes.
#include "QuenvarCore/base/Iso8601.h"
#include "QuenvarCore/base/Localized.h"
#include "QuenvarCore/diagnostics/Redaction.h"
#include "QuenvarVPN/model/DiagnosticsExport.h"
#include "tests/unit/app/ModelFixture.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::FakeHelper;
using test::helperAnswer;
using test::ModelFixture;
using Access = ClientModelTestAccess;

// The source line of a report for which no journal was fetched. The expected reports without a
// journal end with it.
constexpr std::string_view noneSource = "diagnostics.source; name=helper; fetch=not-requested; captured-at=none; "
                                        "content=historical-tail-not-current-attempt-proof";

// A save panel the test answers.
class ChooserDouble final : public DiagnosticsFileChooser {
public:
    // Keeps the completion instead of calling it, so a test decides when and how the panel is
    // answered.
    void choose(const std::string& proposedFileName, Completion done) override {
        proposed.push_back(proposedFileName);
        pending = std::move(done);
    }
    void answer(SavePanelResponse response, std::optional<std::filesystem::path> path) {
        // Moved out and cleared before the call, so a completion that opens the panel again can
        // store its successor without it being wiped afterwards. There must be a pending
        // completion: calling an empty std::function throws.
        Completion done = std::move(pending);
        pending = nullptr;
        done(response, std::move(path));
    }
    std::vector<std::string> proposed;
    Completion pending;
};

// A file that cannot be opened reads as an empty string, so a missing export shows up as a text
// mismatch.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ClientModelDiagnosticsTest : public ModelFixture {
protected:
    // Builds a model whose kernel release, save panel and alerts are under the test's control. The
    // alert callback points to the fixture, so the model must not outlive it.
    std::unique_ptr<ClientModel> model(std::string kernel = "6.1.0-18-amd64", bool preview = false) {
        ClientModelDependencies deps = dependencies();
        deps.kernelRelease = [kernel] {
            return kernel;
        };
        deps.diagnosticsFileChooser = chooser_;
        deps.showAlert = [this](const std::string& message) {
            alerts_.push_back(message);
        };
        auto made = std::make_unique<ClientModel>(std::move(deps), preview);
        // A fixed ID makes the device field predictable: the report shows its first and last four
        // characters, 0123…CDEF.
        Access::setInstallationID(*made, "0123456789ABCDEF");
        return made;
    }

    std::shared_ptr<ChooserDouble> chooser_ = std::make_shared<ChooserDouble>();
    // Gathers the alerts of all models made in one test, not of the latest alone.
    std::vector<std::string> alerts_;
};

// Shows the fallbacks of the header: a missing build number becomes "dev" and a missing version
// 0.0.0-dev. The kernel release is cut to three numbers, so 6.12.9+bpo-amd64 gives 6.12.9, 6.8-rc3
// is filled up to 6.8.0 and an empty string gives 0.0.0.
TEST_F(ClientModelDiagnosticsTest, TheHeaderNamesTheBuildTheKernelAndTheDevice) {
    struct Case {
        const char* name;
        std::optional<std::string> shortVersion, version;
        bool nativeRouting;
        std::string kernel;
        std::string header;
    };
    const std::vector<Case> cases = {
        {"a release build", "2.5.0", "42", false, "6.1.0-18-amd64",
         "Quenvar VPN 2.5.0 (42)\nmacOS=6.1.0; required-helper=1.0.0-app14\nnative-routing=disabled; "
         "device=0123…CDEF"},
        {"no build number", "2.5.0", std::nullopt, true, "6.12.9+bpo-amd64",
         "Quenvar VPN 2.5.0 (dev)\nmacOS=6.12.9; required-helper=1.0.0-app14\nnative-routing=enabled; "
         "device=0123…CDEF"},
        {"no version either", std::nullopt, std::nullopt, false, "6.8-rc3",
         "Quenvar VPN 0.0.0-dev (dev)\nmacOS=6.8.0; required-helper=1.0.0-app14\nnative-routing=disabled; "
         "device=0123…CDEF"},
        {"an unreadable release", "2.5.0", "42", false, "",
         "Quenvar VPN 2.5.0 (42)\nmacOS=0.0.0; required-helper=1.0.0-app14\nnative-routing=disabled; "
         "device=0123…CDEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bundle_.shortVersion = c.shortVersion;
        bundle_.version = c.version;
        bundle_.nativeRoutingEnabled = c.nativeRouting;
        auto subject = model(c.kernel);
        // Without a failed attempt, a journal or a network report: the header, the history and the source line.
        EXPECT_EQ(subject->diagnosticsReport(),
                  c.header + "\n" + subject->diagnosticHistory().report() + "\n" + std::string(noneSource));
    }
}

TEST_F(ClientModelDiagnosticsTest, TheFailedAttemptTheJournalAndTheNetworkCheckFollowInOrder) {
    FakeHelper helper(socketPath(), FakeHelper::answering(helperAnswer(true, "xray: started\nxray: stopped")));
    auto subject = model();
    Access::failedAttemptLogs(*subject) = "helper: start failed";
    subject->fetchCoreLogs();
    // The state changes inside the call, which is what lets the repeated fetch on the next line be
    // ignored. The single recorded request further down proves that it was.
    EXPECT_EQ(subject->coreLogFetchState(), CoreLogFetchState::inProgress);
    subject->fetchCoreLogs(); // one fetch at a time
    ASSERT_TRUE(test::pumpUntil([&] { return !subject->isLoadingLogs(); }));
    ASSERT_EQ(helper.requests().size(), 1U);
    subject->openNetworkDiagnostics();
    ASSERT_TRUE(test::pumpUntil([&] { return !subject->networkDiagnostics().checking(); }));
    ASSERT_FALSE(subject->networkDiagnostics().report().empty());

    // The history, the capture time and the network report vary from run to run, so they are taken
    // from the model itself. What the test fixes is their order, the headings and the blank lines
    // between them.
    const std::string expected =
        "Quenvar VPN 2.5.0 (42)\nmacOS=6.1.0; required-helper=1.0.0-app14\n"
        "native-routing=disabled; device=0123…CDEF\n" +
        subject->diagnosticHistory().report() +
        "\ndiagnostics.source; name=helper; fetch=captured; captured-at=" + iso8601(*subject->coreLogsCapturedAt()) +
        "; content=historical-tail-not-current-attempt-proof\n\n— " + localized("ui.lastFailedAttempt") +
        " —\nhelper: start failed\n\n— Helper/core "
        "historical evidence —\n" +
        subject->coreLogs() + "\n\n" + subject->networkDiagnostics().report();
    EXPECT_EQ(subject->diagnosticsReport(), expected);
    // Without this check an empty journal would pass, since the expected text is built from the
    // same coreLogs() value.
    EXPECT_NE(subject->coreLogs().find("xray: started"), std::string::npos);
}

TEST_F(ClientModelDiagnosticsTest, APreviewShowsItsOwnLinesAndFetchesNothing) {
    FakeHelper helper(socketPath());
    auto subject = model("6.1.0", true);
    // In a preview these entries take the place of the history in the report. Composing it must
    // not create the history, which is checked below.
    Access::logEntries(*subject) = {"[12:00:00] one", "[12:00:01] two"};
    subject->fetchCoreLogs();
    EXPECT_FALSE(subject->isLoadingLogs());
    EXPECT_EQ(subject->diagnosticsReport(),
              "Quenvar VPN 2.5.0 (42)\nmacOS=6.1.0; required-helper=1.0.0-app14\nnative-routing=disabled; "
              "device=0123…CDEF\n[12:00:00] one\n[12:00:01] two\n" +
                  std::string(noneSource));
    EXPECT_FALSE(Access::historyCreated(*subject));
    EXPECT_TRUE(helper.requests().empty());
}

TEST_F(ClientModelDiagnosticsTest, TheNetworkPanelOpensAlwaysButChecksOnlyWhenNothingElseRuns) {
    struct Case {
        const char* name;
        std::function<void(ClientModel&)> setup;
        bool checks;
    };
    const std::vector<Case> cases = {
        {"idle", [](ClientModel&) {}, true},
        {"connecting", [](ClientModel& m) { m.setState(ConnectionState::connecting()); }, false},
        {"disconnecting", [](ClientModel& m) { m.setState(ConnectionState::disconnecting()); }, false},
        {"preparing to exit", [](ClientModel& m) { Access::setPreparingForExit(m, true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto subject = model();
        c.setup(*subject);
        test::drainEvents();
        // The counter is shared by all rows, so each row compares the difference and not the
        // total.
        const int before = *networkChecks_;
        subject->openNetworkDiagnostics();
        EXPECT_TRUE(Access::networkDiagnosticsPanelOpen(*subject));
        EXPECT_EQ(subject->networkDiagnostics().checking(), c.checks);
        ASSERT_TRUE(test::pumpUntil([&] { return !subject->networkDiagnostics().checking(); }));
        // The panel no longer checking does not by itself show that no background work was
        // started. Waiting for the thread pool and delivering its events makes sure a stray check
        // would be counted.
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
        EXPECT_EQ(*networkChecks_ - before, c.checks ? 1 : 0);
    }
}

TEST_F(ClientModelDiagnosticsTest, ExportWritesTheRedactedTextOnlyOnConfirmation) {
    FakeHelper helper(socketPath(), FakeHelper::answering(helperAnswer(true, "core journal line")));
    const std::filesystem::path target = directory_.path("report.txt");
    // The UUID inside the link is what must not reach the file. Its beginning is searched for
    // separately, so the test does not rest on the redaction function alone.
    const std::string secret = "vless://8B6F3C1E-2E61-4F55-9B1B-1D2C3E4F5A6B@198.51.100.30:443?security=reality";
    {
        SCOPED_TRACE("a given text");
        auto subject = model();
        subject->exportDiagnostics("given " + secret);
        EXPECT_EQ(chooser_->proposed, std::vector<std::string>{"Quenvar-macOS-diagnostics.txt"});
        EXPECT_EQ(subject->coreLogFetchState(), CoreLogFetchState::notRequested) << "a given text fetches nothing";
        // The file is written within this call, so it can be read on the next line.
        chooser_->answer(SavePanelResponse::ok, target);
        EXPECT_EQ(fileText(target), redactDiagnosticText("given " + secret));
        EXPECT_EQ(fileText(target).find("8B6F3C1E-2E61"), std::string::npos);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // Readable and writable by the owner alone, as the report may hold private details even
        // after redaction.
        EXPECT_EQ(info.st_mode & 0777, 0600);
        EXPECT_TRUE(helper.requests().empty());
    }
    // Removed so that the cancelled case below can tell "nothing written" from a file left by the
    // case before.
    std::filesystem::remove(target);
    {
        SCOPED_TRACE("cancelled");
        auto subject = model();
        subject->exportDiagnostics("given");
        chooser_->answer(SavePanelResponse::cancel, std::nullopt);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    {
        SCOPED_TRACE("the report, composed after the fetch it started");
        auto subject = model();
        // Placed in the failed attempt's log so that the composed report contains the secret and
        // the redaction has something to remove.
        Access::failedAttemptLogs(*subject) = secret;
        subject->exportDiagnostics();
        EXPECT_EQ(subject->coreLogFetchState(), CoreLogFetchState::inProgress);
        // The panel is answered after the fetch has ended, so the journal line is expected in the
        // file.
        ASSERT_TRUE(test::pumpUntil([&] { return !subject->isLoadingLogs(); }));
        chooser_->answer(SavePanelResponse::ok, target);
        const std::string written = fileText(target);
        EXPECT_EQ(written, redactDiagnosticText(subject->diagnosticsReport()));
        EXPECT_NE(written.find("core journal line"), std::string::npos);
        EXPECT_EQ(written.find("8B6F3C1E-2E61"), std::string::npos);
    }
    {
        SCOPED_TRACE("a failed write");
        auto subject = model();
        subject->exportDiagnostics("given");
        // The parent directory does not exist, so the write fails. The alert list spans the whole
        // test, so a size of one also shows that the earlier exports raised none.
        chooser_->answer(SavePanelResponse::ok, directory_.path("missing/report.txt"));
        EXPECT_EQ(alerts_.size(), 1U);
    }
}

} // namespace
} // namespace quenvar

// The helper installer: the application's own check of its bundle, the privileged run's outcome and texts, the wait
// for the new helper, the installation gate across builds and ensureHelperReady.
#include "QuenvarVPN/model/HelperInstaller.h"

#include "QuenvarCore/base/CancellationError.h"
#include "QuenvarCore/base/ClientError.h"
#include "QuenvarVPN/model/HelperInstallationGate.h"
#include "QuenvarVPN/routing/NativeRoutingError.h"
#include "tests/support/FakeHelper.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/SignedBundle.h"
#include "tests/support/TempDirectory.h"

#include <atomic>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::FakeHelperConnection;
using test::helperAnswer;
using test::LogRecorder;
using test::TempDirectory;
using test::TestSigningKey;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The literal is split because a hex escape takes in as many hex digits as follow, and the E of
// ELF is one: joined, it would read as \x7fE instead of the byte 7f followed by ELF.
constexpr std::string_view program = "\x7f"
                                     "ELF QuenvarVPN";

// Debian 12's pkexec (polkit 122), byte for byte: no agent and a refusal recorded against a private system bus with
// polkitd (a rule answering no for the refusal); the dismissal, which needs an agent, as polkit's source prints it.
constexpr std::string_view pkexecDismissed = "Error executing command as another user: Request dismissed\n";
// Paired with status 127 in the rows below, as is the missing agent. The dismissal comes with 126.
constexpr std::string_view pkexecNotAuthorized =
    "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n";
constexpr std::string_view pkexecNoAgent = "Error executing command as another user: No authentication agent found.\n";

// A runner double that replays one recorded outcome and counts its runs.
class ReplayingRunner final : public AdminRunner {
public:
    // The effect is optional. When given, it runs inside run, before the result is handed back.
    explicit ReplayingRunner(AdminRunResult result, std::function<void()> effect = {})
        : result_(std::move(result))
        , effect_(std::move(effect)) {}

    // Counts and records its arguments before the effect, so they are there to inspect even if the
    // effect throws. The outcome is the same for every call.
    AdminRunResult run(std::string_view bootstrap, const std::filesystem::path& bundle) override {
        ++runs;
        lastBootstrap = std::string(bootstrap);
        lastBundle = bundle;
        if (effect_) {
            effect_();
        }
        return result_;
    }

    std::atomic<int> runs{0};
    std::string lastBootstrap;
    std::filesystem::path lastBundle;

private:
    AdminRunResult result_;
    std::function<void()> effect_;
};

// Turns a thrown error into its text, so that success and failure can be compared in one
// expectation. Anything not derived from std::exception passes through and fails the test.
std::string errorText(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// The failure text is chosen by status and output together: pkexec's own messages become the
// cancellation text, while output of the script is shown to the user after trimming.
TEST(InstallerFailureTextTest, PkexecsOwnLinesAreNotTheInstallersOutput) {
    struct Row {
        const char* name;
        AdminRunResult result;
        std::string text;
    };
    // Status 127 is also what a shell gives for an unknown command, so the status alone cannot
    // tell pkexec from the installer; the prefix decides. The reverse holds too: the same prefix
    // at status 1 is kept as ordinary output. The byte ff cannot occur in UTF-8, and one such byte
    // discards the whole output, including its readable end.
    const Row rows[] = {
        {"prompt dismissed", {126, std::string(pkexecDismissed)}, "Установка системного компонента отменена."},
        {"not authorized", {127, std::string(pkexecNotAuthorized)}, "Установка системного компонента отменена."},
        {"no authentication agent", {127, std::string(pkexecNoAgent)}, "Установка системного компонента отменена."},
        {"a bootstrap's text", {1, "\n  [Quenvar] Проверка не пройдена.\n\n"}, "[Quenvar] Проверка не пройдена."},
        {"the installer's own 127 keeps its text",
         {127, "install-helper.sh: line 3: nothing: command not found\n"},
         "install-helper.sh: line 3: nothing: command not found"},
        {"pkexec's prefix counts only at 126 and 127",
         {1, std::string(pkexecDismissed)},
         "Error executing command as another user: Request dismissed"},
        {"no output", {1, ""}, "Установка системного компонента отменена."},
        {"undecodable output counts as empty", {1, "\xff\xfe broken"}, "Установка системного компонента отменена."},
        {"killed by a signal", {-1, ""}, "Установка системного компонента отменена."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(installerFailureText(row.result), row.text) << row.name;
    }
}

TEST(BootstrapCommandTest, RunsBashUnderAnEmptyEnvironmentWithTheBundleAsItsOneArgument) {
    // With bash -c, the first argument after the script becomes $0 and the next one $1. The name
    // in front of the path is therefore needed: without it the bundle path would land in $0 and
    // the script would have no argument. The -i drops the caller's environment, and the two --no
    // options keep bash from reading startup files.
    EXPECT_THAT(bootstrapCommand("BOOT", "/opt/QuenvarVPN"),
                ElementsAre("/usr/bin/env", "-i", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "/bin/bash", "--noprofile",
                            "--norc", "-c", "BOOT", "quenvar-helper-bootstrap", "/opt/QuenvarVPN"));
    // The key is written into the text at build time, never read from the bundle.
    EXPECT_THAT(std::string(helperBootstrapScript()), HasSubstr("-----BEGIN PUBLIC KEY-----"));
    // A marker left in the text would mean that the build did not fill in its template.
    EXPECT_THAT(std::string(helperBootstrapScript()), ::testing::Not(HasSubstr("@QUENVAR")));
}

TEST(MergedOutputTest, StandardOutputAndErrorArriveInOnePipeWithTheStatus) {
    // The shell writes in turn to both streams, so the order out, err, more survives only if they
    // share one pipe. Two pipes read separately could give the lines in another order. The exit
    // status 3 must come through unchanged.
    const AdminRunResult result =
        runWithMergedOutput({"/bin/sh", "-c", "echo out; echo err >&2; echo more; exit 3"}, {});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.output, "out\nerr\nmore\n");
}

// Gives each test a signed bundle in a temporary directory and a setup that points the installer
// at it. The administrator's run, the running executable and the pauses are replaced, so no prompt
// appears and no pause takes real time.
class HelperInstallerTest : public ::testing::Test {
protected:
    // Signing comes last because the signature covers the files: one written or altered afterwards
    // would make the check fail, which a row below uses on purpose.
    HelperInstallerTest() {
        directory_.writeFile("bundle/QuenvarVPN", program, 0755);
        directory_.writeFile("bundle/Info.plist", "<plist/>", 0644);
        directory_.writeFile("bundle/resources/install-helper.sh", "echo install", 0644);
        test::signBundle(bundle(), key_);
    }

    std::filesystem::path bundle() const { return directory_.path("bundle"); }
    // Nothing listens here until a test creates a FakeHelper on this path. Without one, each
    // status request fails.
    std::filesystem::path socketPath() const { return directory_.path("helper.sock"); }

    // The callbacks hold a pointer to the fixture, so the setup must not outlive it.
    HelperInstallerSetup setup(std::shared_ptr<AdminRunner> runner) {
        HelperInstallerSetup result;
        result.bundle = bundle();
        result.runner = std::move(runner);
        result.helperSocket = socketPath();
        result.makerPublicKey = key_.publicKey();
        // Reads the member when called, not when the setup is built, so a test can alter the
        // executable at any time before the installation.
        result.runningExecutable = [this] {
            return std::optional<std::string>(executable_);
        };
        // Records the requested pause and returns at once. A full wait of thirty attempts thus
        // costs no pause time, and its length can still be checked exactly.
        result.pause = [this](std::chrono::milliseconds duration) {
            std::lock_guard lock(mutex_);
            pauses_.push_back(duration);
        };
        return result;
    }

    std::chrono::milliseconds pausedInAll() {
        std::lock_guard lock(mutex_);
        std::chrono::milliseconds sum{0};
        for (const auto pause : pauses_) {
            sum += pause;
        }
        return sum;
    }

    static std::shared_ptr<ReplayingRunner> succeeding() {
        return std::make_shared<ReplayingRunner>(AdminRunResult{0, ""});
    }

    TempDirectory directory_;
    TestSigningKey key_;
    // The bytes of the running program as the installer sees them, at first equal to the bundle's
    // QuenvarVPN file. Changing them leaves the file and its signature intact.
    std::string executable_ = std::string(program);
    // Guards pauses_, which the pause callback writes.
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
    LogRecorder log_;
};

TEST_F(HelperInstallerTest, ABundleThatFailsItsOwnCheckNeverStartsTheRunner) {
    // Each change spoils one thing in a bundle that was valid a moment before, so the expected
    // text can be tied to that change.
    struct Row {
        const char* name;
        std::function<void()> change;
        std::string text;
    };
    const std::string unsignedText(unsignedApplicationText);
    // Removing the installer script breaks the signed contents as well, but the expected text
    // names the missing installer, so that finding takes precedence over the signature's.
    const Row rows[] = {
        {"no installer resource", [this] { std::filesystem::remove(bundle() / "resources/install-helper.sh"); },
         "Установщик системного компонента не найден."},
        {"unsigned", [this] { std::filesystem::remove_all(bundle() / "signature"); }, unsignedText},
        {"a bad signature", [this] { directory_.writeFile("bundle/signature/manifest.sig", std::string(64, 'x')); },
         unsignedText},
        {"signed by another key",
         [this] {
             // The bundle is consistent in itself, but the setup still carries the public key of
             // key_, which did not make this signature.
             const TestSigningKey other;
             test::signBundle(bundle(), other);
         },
         unsignedText},
        {"the running executable differs from the manifest's",
         [this] {
             // Split for the same reason as program above. Only the bytes in memory change; the
             // file in the bundle still matches its manifest.
             executable_ = "\x7f"
                           "ELF a copy with one byte more!";
         },
         unsignedText},
        {"a file changed after signing", [this] { directory_.writeFile("bundle/Info.plist", "<plist>"); },
         unsignedText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rebuilds everything, since the previous row damaged it. Removing the directory first
        // clears leftovers, and the change has to follow the signing or it would be signed along
        // with the rest.
        std::filesystem::remove_all(bundle());
        directory_.writeFile("bundle/QuenvarVPN", program, 0755);
        directory_.writeFile("bundle/Info.plist", "<plist/>", 0644);
        directory_.writeFile("bundle/resources/install-helper.sh", "echo install", 0644);
        test::signBundle(bundle(), key_);
        executable_ = std::string(program);
        row.change();
        const auto runner = succeeding();
        EXPECT_EQ(errorText([&] { installHelperTool(setup(runner)); }), row.text);
        // The check must come before the privileged step: a bundle that fails it may not lead to
        // any run.
        EXPECT_EQ(runner->runs, 0);
    }
}

// The helper already listens before the run, so the first status request is answered with the
// right version and the wait ends after one request.
TEST_F(HelperInstallerTest, ASucceedingRunWaitsForTheHelperOfThisVersion) {
    FakeHelper helper(socketPath());
    const auto runner = succeeding();
    installHelperTool(setup(runner));
    EXPECT_EQ(runner->runs, 1);
    EXPECT_EQ(runner->lastBundle, bundle());
    EXPECT_EQ(runner->lastBootstrap, helperBootstrapScript());
    EXPECT_EQ(helper.requests().size(), 1u);
    // The match is exact: an accepted status request adds no line of its own, and the request to
    // install is logged before its outcome.
    EXPECT_THAT(log_.lines(), ElementsAre("HelperIPC: install.requested", "HelperIPC: install.finished; exit=0"));
}

TEST_F(HelperInstallerTest, AFailedRunGivesItsTextAndNoStatusIsAsked) {
    // A helper is listening although the run fails. Zero connections then means that nobody asked,
    // not that nobody could be reached.
    FakeHelper helper(socketPath());
    const auto runner = std::make_shared<ReplayingRunner>(AdminRunResult{126, std::string(pkexecDismissed)});
    EXPECT_EQ(errorText([&] { installHelperTool(setup(runner)); }), "Установка системного компонента отменена.");
    EXPECT_EQ(helper.connectionCount(), 0u);
    EXPECT_THAT(log_.lines(), Contains("HelperIPC: install.finished; exit=126"));
}

// A wrong version and a refusal are treated alike: each costs one attempt and one pause of 100 ms,
// up to thirty attempts.
TEST_F(HelperInstallerTest, TheWaitAcceptsTheRequiredVersionWithinThirtyAttempts) {
    struct Row {
        const char* name;
        int answersBeforeRight; // wrong or failing answers before the helper of this version answers
        bool fail;              // the wrong answers are refusals rather than another version
        bool accepted;
    };
    // With 29 wrong answers the thirtieth request succeeds, after 29 pauses or 2900 ms. With 30
    // wrong answers there are still 30 requests, but 30 pauses or 3000 ms, because the last failed
    // attempt is followed by a pause too.
    const Row rows[] = {
        {"at once", 0, false, true},
        {"after an older helper for a while", 5, false, true},
        {"at the thirtieth attempt", 29, true, true},
        {"still older at the thirtieth", 30, false, false},
        {"still failing at the thirtieth", 30, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The fixture lives through all rows, so the pauses of the previous one have to go
            // before the sum is checked.
            std::lock_guard lock(mutex_);
            pauses_.clear();
        }
        std::atomic<int> answered{0};
        FakeHelper helper(socketPath(), [&](FakeHelperConnection& connection) {
            // Reads the count before the next statement raises it, so both use the same number for
            // one request. Rows that do not fail get a positive answer here and differ in the
            // version alone.
            HelperResponse response = helperAnswer(!row.fail || answered >= row.answersBeforeRight);
            // The increment stands on the left of the && so that it runs for each request. With
            // the operands swapped, the refusing rows would never count, and their helper would go
            // on refusing forever.
            if (answered++ < row.answersBeforeRight && !row.fail) {
                response.version = "1.0.0-app13";
            }
            connection.reply(response);
        });
        const std::string text = errorText([&] { installHelperTool(setup(succeeding())); });
        EXPECT_EQ(text, row.accepted ? "(no error)" : std::string(helperLateText));
        // The requests are the wrong answers plus the right one, capped at thirty: 5 wrong answers
        // make 6 requests.
        EXPECT_EQ(answered, std::min(row.answersBeforeRight + 1, 30));
        EXPECT_EQ(pausedInAll(), std::min(row.answersBeforeRight, 30) * 100ms);
    }
}

// No helper listens in this test, so every attempt fails to connect. Each failure is logged, and
// the wait still runs to its end before the late text is given.
TEST_F(HelperInstallerTest, ThirtyFailedAttemptsPauseThreeSecondsAndLogEachFailure) {
    const auto runner = succeeding();
    EXPECT_EQ(errorText([&] { installHelperTool(setup(runner)); }), helperLateText);
    EXPECT_EQ(pausedInAll(), 3000ms);
    int failures = 0;
    for (const std::string& line : log_.lines()) {
        // Compares the start of the line only, since the elapsed time after it varies.
        failures += line.starts_with("HelperIPC: request.failed; command=status; elapsed-ms=") ? 1 : 0;
    }
    EXPECT_EQ(failures, 30);
}

TEST_F(HelperInstallerTest, AHelperThatAcceptsAndNeverAnswersCostsOneSecondPerAttempt) {
    FakeHelper helper(socketPath(), [](FakeHelperConnection& connection) { connection.stallUntilClosed(); });
    HelperInstallerSetup silent = setup(succeeding());
    // Three attempts instead of thirty, because these time-outs take real time.
    silent.attempts = 3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorText([&] { installHelperTool(silent); }), helperLateText);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The pauses are recorded and not slept, so the measured time is that of three exchanges of
    // about one second each. The lower bound leaves a little room for timer rounding, and the
    // upper one for a slow machine.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 6s) << "each exchange must end at its own 1 s time-out, not the command's 30 s";
    // Each attempt opens a connection of its own and does not wait on the stalled one.
    EXPECT_EQ(helper.connectionCount(), 3u);
}

// The gate with an installer double and in-memory defaults.
class HelperInstallationGateTest : public ::testing::Test {
protected:
    // Gates made here share one store, so a second gate with another revision acts like a newer
    // build that finds the older one's record.
    HelperInstallationGate gate(std::string revision) {
        return HelperInstallationGate(defaults_, std::move(revision), [this] {
            ++installs_;
            // What the record holds while the installer runs.
            during_ = defaults_->get<std::string>(HelperInstallationGate::key);
            // Read when the installer runs, so a test can turn failure into success after the gate
            // has been made.
            if (failure_) {
                throw ClientError::message(*failure_);
            }
        });
    }
    std::optional<std::string> stored() const { return defaults_->get<std::string>(HelperInstallationGate::key); }
    std::optional<std::string> storedRevision() const {
        return defaults_->get<std::string>(HelperInstallationGate::revisionKey);
    }

    std::shared_ptr<InMemoryKeyValueStore> defaults_ = std::make_shared<InMemoryKeyValueStore>();
    int installs_ = 0;
    std::optional<std::string> during_;
    // When set, the installer double throws this text; when empty, the installation succeeds.
    std::optional<std::string> failure_;
};

// The revision joins the helper's version and the bundle's with a colon. A bundle without a
// version counts as "development", so such builds share one revision.
TEST_F(HelperInstallationGateTest, TheRevisionTiesAFailureToOneBuild) {
    BundleInfo bundle;
    EXPECT_EQ(helperInstallationRevision(bundle), "1.0.0-app14:development");
    bundle.version = "42";
    EXPECT_EQ(helperInstallationRevision(bundle), "1.0.0-app14:42");
}

TEST_F(HelperInstallationGateTest, AFailureOfThisBuildRefusesTheNextUnforcedInstallOnly) {
    HelperInstallationGate build42 = gate("1.0.0-app14:42");
    failure_ = "Установка системного компонента отменена.";
    EXPECT_EQ(errorText([&] { build42.install(false); }), *failure_);
    // The interrupted marker is written before the installer starts and replaced by the real error
    // once it returns. If the process dies in between, the marker stays as the record.
    EXPECT_EQ(during_, "Предыдущая установка была прервана.");
    EXPECT_EQ(stored(), *failure_);
    EXPECT_EQ(storedRevision(), "1.0.0-app14:42");

    // From here on the installer would succeed, so the next error can come only from the stored
    // record.
    failure_.reset();
    // The refusal carries the stored failure on a second line, so the user still learns what went
    // wrong the first time.
    EXPECT_EQ(errorText([&] { build42.install(false); }),
              std::string(installationRefusedText) + "\nУстановка системного компонента отменена.");
    EXPECT_EQ(installs_, 1) << "a refused install starts nothing";

    // Another build is not held back by this one's failure.
    HelperInstallationGate build43 = gate("1.0.0-app14:43");
    build43.install(false);
    EXPECT_EQ(installs_, 2);
    // Success removes both entries, the failure and its revision, even though another build had
    // written them.
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(storedRevision(), std::nullopt);
}

// Forcing skips the look at the record, not the recording: a forced run that fails is stored like
// any other, and one that succeeds clears the entry.
TEST_F(HelperInstallationGateTest, TheForcedInstallRunsOverARecordedFailureAndClearsIt) {
    HelperInstallationGate build = gate("1.0.0-app14:42");
    failure_ = "first";
    EXPECT_ANY_THROW(build.install(true));
    failure_.reset();
    build.install(true);
    EXPECT_EQ(installs_, 2);
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(HelperInstallationGateTest, AnInstallationThatNeverReturnedLeavesTheInterruptedMarker) {
    // What a process killed at the prompt leaves behind: the record written before the installer ran.
    defaults_->set(HelperInstallationGate::key, interruptedInstallationText);
    // The revision has to match as well. The marker alone would not hold back this build if it
    // belonged to another one.
    defaults_->set(HelperInstallationGate::revisionKey, "1.0.0-app14:42");
    HelperInstallationGate build = gate("1.0.0-app14:42");
    EXPECT_EQ(errorText([&] { build.install(false); }),
              std::string(installationRefusedText) + "\nПредыдущая установка была прервана.");
    EXPECT_EQ(installs_, 0);
}

// The limit counts characters and not bytes. The letter used takes two bytes in UTF-8, so the 5000
// letters are 10000 bytes and the stored 4096 are 8192; a limit of 4096 bytes would keep only 2048
// letters.
TEST_F(HelperInstallationGateTest, TheStoredFailureIsCutAt4096Characters) {
    HelperInstallationGate build = gate("1.0.0-app14:42");
    std::string longText;
    for (int i = 0; i < 5000; ++i) {
        longText += "ж";
    }
    failure_ = longText;
    EXPECT_EQ(errorText([&] { build.install(true); }), longText) << "the caller gets the whole error";
    std::string cut;
    for (int i = 0; i < 4096; ++i) {
        cut += "ж";
    }
    EXPECT_EQ(stored(), cut);
}

// ensureHelperReady against a scripted helper whose answer the installer double changes.
class EnsureHelperReadyTest : public ::testing::Test {
protected:
    // One release behind the required app14. The answer is positive otherwise, so the version is
    // the sole reason to reject it.
    EnsureHelperReadyTest() {
        HelperResponse older = helperAnswer(true);
        older.version = "1.0.0-app13";
        olderVersion_ = older;
    }

    // Replaces the helper on the socket path; with no answer, no helper is left there.
    void serve(std::optional<HelperResponse> answer) {
        // Done before the lock is taken, because the helper's handler takes the same mutex:
        // stopping the helper with the lock held could wait on a handler that waits on the lock.
        // It also frees the path for the next helper.
        helper_.reset();
        std::lock_guard lock(mutex_);
        answer_ = answer;
        if (answer) {
            helper_ = std::make_unique<FakeHelper>(directory_.path("helper.sock"), [this](FakeHelperConnection& c) {
                std::lock_guard lock(mutex_);
                // The dereference holds because a helper is created only when there is an answer,
                // and the old one is gone before the answer changes.
                c.reply(*answer_);
            });
        }
    }

    // An installation here means swapping the helper behind the socket. The during callback runs
    // first, while the old situation still stands. Both arguments are copied into the installer,
    // so it can run after this call has returned.
    HelperInstallationGate gate(std::optional<HelperResponse> afterInstall, std::function<void()> during = {}) {
        return HelperInstallationGate(defaults_, "1.0.0-app14:42", [this, afterInstall, during] {
            ++installs_;
            if (during) {
                during();
            }
            serve(afterInstall);
        });
    }

    HelperSocketClient client() const { return HelperSocketClient(directory_.path("helper.sock")); }

    TempDirectory directory_;
    std::mutex mutex_;
    std::optional<HelperResponse> answer_;
    std::unique_ptr<FakeHelper> helper_;
    std::shared_ptr<InMemoryKeyValueStore> defaults_ = std::make_shared<InMemoryKeyValueStore>();
    std::atomic<int> installs_{0};
    HelperResponse olderVersion_;
};

TEST_F(EnsureHelperReadyTest, InstallsOnlyWhenAllowedAndNeeded) {
    // The three ways a call can end: a returned reply, a failed connection and a routing error.
    enum class Outcome { reply, noSocket, unavailable };
    struct Row {
        const char* name;
        std::optional<HelperResponse> before; // none: no socket
        bool allowed;
        std::optional<HelperResponse> after;
        Outcome outcome;
        int installs;
    };
    // A running tunnel blocks the installation even when it is allowed, so its count stays 0.
    // After an installation the helper is judged once more by the same rules: an older version or
    // a running tunnel is still refused, now with a count of 1, and no second installation is
    // tried.
    const Row rows[] = {
        {"ready", helperAnswer(true), false, std::nullopt, Outcome::reply, 0},
        {"no socket, no install allowed", std::nullopt, false, std::nullopt, Outcome::noSocket, 0},
        {"no socket, installed", std::nullopt, true, helperAnswer(true), Outcome::reply, 1},
        {"a running tunnel", helperAnswer(true, "", true), true, std::nullopt, Outcome::unavailable, 0},
        {"another version, no install allowed", olderVersion_, false, std::nullopt, Outcome::unavailable, 0},
        {"another version, installed", olderVersion_, true, helperAnswer(true), Outcome::reply, 1},
        {"still another version after installing", olderVersion_, true, olderVersion_, Outcome::unavailable, 1},
        {"running after installing", std::nullopt, true, helperAnswer(true, "", true), Outcome::unavailable, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        installs_ = 0;
        // A new store per row, so no earlier record can refuse an installation. It must be in
        // place before gate is called, as the gate takes the store it finds then.
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        serve(row.before);
        HelperInstallationGate installation = gate(row.after);
        const NativeOperationPermit permit;
        try {
            const HelperResponse response = ensureHelperReady(row.allowed, permit, client(), installation);
            // Each branch checks the expected outcome, so a call that ends in the wrong way fails
            // whichever way it takes.
            EXPECT_EQ(row.outcome, Outcome::reply);
            EXPECT_EQ(response.version, "1.0.0-app14");
        } catch (const HelperSocketConnectionFailure& failure) {
            EXPECT_EQ(row.outcome, Outcome::noSocket);
            EXPECT_EQ(failure.code(), 2);
        } catch (const NativeRoutingError& error) {
            EXPECT_EQ(row.outcome, Outcome::unavailable);
            EXPECT_EQ(error.code(), NativeRoutingError::Code::unavailable);
        }
        EXPECT_EQ(installs_, row.installs);
    }
}

// Permission to install does not force the gate: ensureHelperReady goes through the unforced path,
// so a recorded failure of the same build stops it.
TEST_F(EnsureHelperReadyTest, AFailureOfThisBuildIsNotRetriedBehindTheUsersBack) {
    defaults_->set(HelperInstallationGate::key, "Установка системного компонента отменена.");
    defaults_->set(HelperInstallationGate::revisionKey, "1.0.0-app14:42");
    serve(std::nullopt);
    // This installer would succeed, so the error can come only from the record.
    HelperInstallationGate installation = gate(helperAnswer(true));
    const NativeOperationPermit permit;
    EXPECT_THAT(errorText([&] { ensureHelperReady(true, permit, client(), installation); }),
                HasSubstr(std::string(installationRefusedText)));
    EXPECT_EQ(installs_, 0);
}

TEST_F(EnsureHelperReadyTest, APermitCancelledBetweenStepsEndsItWithTheCancellation) {
    serve(std::nullopt);
    NativeOperationPermit before;
    // Cancelled before the call, so it must end before the gate is reached, although the missing
    // socket would call for an installation.
    before.cancel();
    HelperInstallationGate untouched = gate(helperAnswer(true));
    EXPECT_THROW(ensureHelperReady(true, before, client(), untouched), CancellationError);
    EXPECT_EQ(installs_, 0);

    // Cancelled while the installation runs: the second status is never asked.
    NativeOperationPermit during;
    // The permit is cancelled inside the installer, which then still finishes and brings up a good
    // helper.
    HelperInstallationGate cancelling = gate(helperAnswer(true), [&] { during.cancel(); });
    EXPECT_THROW(ensureHelperReady(true, during, client(), cancelling), CancellationError);
    EXPECT_EQ(installs_, 1);
    // This is the helper started by the installation, so its count covers just the requests made
    // afterwards.
    EXPECT_EQ(helper_->connectionCount(), 0u);

    std::stop_source stop;
    stop.request_stop();
    const NativeOperationPermit open;
    // The helper from the step above still answers with the right version and the permit is open,
    // so the call would succeed but for the stop request. A stop token thus ends it with the same
    // error as a cancelled permit.
    EXPECT_THROW(ensureHelperReady(false, open, client(), untouched, stop.get_token()), CancellationError);
}

} // namespace
} // namespace quenvar

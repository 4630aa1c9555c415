// The model's state: the handlers of its properties, its derived values and its creation.
#include "tests/support/LogRecorder.h"
#include "tests/unit/app/ModelFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ModelFixture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Access = ClientModelTestAccess;

// Drives ClientModel through its setters and actions and reads back its flags, history lines,
// status log and gates. Delays run on timers_, which a test advances by hand, so their limits are
// checked to the millisecond; work that ends on the event loop is awaited with pumpUntil, or given
// its chance with drainEvents where nothing is expected to happen. Access writes private state
// directly, which sets up a case without the operation that would lead to it. Counts taken before
// a step serve as the base, since setting up a state leaves traces of its own.
class ClientModelStateTest : public ModelFixture {};

// Begins an attempt in the history and makes it the model's open one, so that a following setState
// finds something to close. The id returned picks this attempt's lines out of the history.
std::string openAttempt(ClientModel& model) {
    const std::string id = model.diagnosticHistory().beginAttempt("connect", false, false, false, "DE");
    Access::diagnosticConnectionID(model) = id;
    return id;
}

TEST_F(ClientModelStateTest, APhaseChangeIsLoggedOnceAndTheSamePhaseOnlyBringsTheNoticeBack) {
    struct Row {
        const char* name;
        ConnectionState from;
        ConnectionState to;
        bool noticeBack; // connectionNoticeDismissed cleared
        bool logged;     // a session.phase line and a network check
    };
    // The message counts as part of a failure: failed a to failed b is the same phase but brings
    // the notice back, while failed a to failed a leaves it dismissed. Connected to connected and
    // connecting to connecting are equal states too and still bring it back, so among these rows
    // equality keeps the notice away for a failure alone.
    const Row rows[] = {
        {"failed to failed with another message", ConnectionState::failed("a"), ConnectionState::failed("b"), true,
         false},
        {"failed to the same failure", ConnectionState::failed("a"), ConnectionState::failed("a"), false, false},
        {"connected to connected", ConnectionState::connected(), ConnectionState::connected(), true, false},
        {"connecting to connecting", ConnectionState::connecting(), ConnectionState::connecting(), true, false},
        {"disconnected to connecting", ConnectionState::disconnected(), ConnectionState::connecting(), true, true},
        {"connected to failed", ConnectionState::connected(), ConnectionState::failed("a"), true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto model = makeModel();
        model->setState(row.from);
        // Opened after the first state is set: failed and connected close an open attempt when the
        // phase changes to them.
        const std::string attempt = openAttempt(*model);
        const std::size_t phaseLines = historyLines(*model, "session.phase;").size();
        // The first state may have started a check of its own; it has to end before the count can
        // serve as a base.
        ASSERT_TRUE(test::pumpUntil([&] { return !model->networkDiagnostics().checking(); }));
        const int checks = *networkChecks_;
        model->setConnectionNoticeDismissed(true);

        model->setState(row.to);
        // Lets a check that should not have been started run, so that it would show in the count.
        test::drainEvents();
        EXPECT_EQ(model->connectionNoticeDismissed(), !row.noticeBack);
        EXPECT_EQ(historyLines(*model, "session.phase;").size(), phaseLines + (row.logged ? 1 : 0));
        if (!row.logged) {
            EXPECT_EQ(*networkChecks_, checks) << "the same phase runs no network check";
            EXPECT_EQ(Access::diagnosticConnectionID(*model), attempt) << "the attempt stays open";
        }
    }
}

TEST_F(ClientModelStateTest, TheTerminalPhasesCloseTheOpenAttemptAndDisconnectingDoesNot) {
    struct Row {
        ConnectionState to;
        std::optional<std::string> outcome; // none: the attempt stays open
    };
    const Row rows[] = {
        {ConnectionState::disconnecting(), std::nullopt},
        {ConnectionState::disconnected(), "cancelled"},
        {ConnectionState::connected(), "connected"},
        {ConnectionState::failed("x"), "failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.to.caseName()));
        const auto model = makeModel();
        // Connecting first makes each row a change of phase, since a repeated phase leaves the
        // attempt alone.
        model->setState(ConnectionState::connecting());
        const std::string attempt = openAttempt(*model);
        model->setState(row.to);
        // Filtered by the attempt's id, so ElementsAre also proves that the attempt was closed
        // exactly once.
        const auto results = historyLines(*model, "attempt.result; id=" + attempt);
        if (row.outcome) {
            EXPECT_THAT(results, ElementsAre(EndsWith("outcome=" + *row.outcome)));
            EXPECT_EQ(Access::diagnosticConnectionID(*model), std::nullopt);
        } else {
            EXPECT_THAT(results, IsEmpty());
            EXPECT_EQ(Access::diagnosticConnectionID(*model), attempt);
        }
    }
}

TEST_F(ClientModelStateTest, ThePhaseLineGoesThroughTheSinkIntoTheHistory) {
    const auto model = makeModel();
    model->setState(ConnectionState::connecting());
    // The message stays out of the history line: the expected text ends at the phase's name.
    model->setState(ConnectionState::failed("Туннель создан"));
    EXPECT_THAT(historyLines(*model, "session.phase;"),
                ElementsAre(EndsWith("] [macOS] session.phase; from=disconnected; to=connecting"),
                            EndsWith("] [macOS] session.phase; from=connecting; to=failed")));
}

TEST_F(ClientModelStateTest, ASuccessNoticeHidesAfterFourPointEightSecondsUnlessTheStateChanges) {
    const auto model = makeModel();
    // Dismissed beforehand, so the new state has something to clear.
    model->setSubscriptionNoticeDismissed(true);
    model->setSubscriptionRefreshState(SubscriptionRefreshState::succeeded(clock_.wallNow()));
    EXPECT_FALSE(model->subscriptionNoticeDismissed());
    EXPECT_TRUE(model->showsSubscriptionNotice());
    // 4799 ms is the last moment before the limit of 4.8 s, and one more millisecond reaches it.
    timers_.advance(4799ms);
    EXPECT_FALSE(model->subscriptionNoticeDismissed());
    timers_.advance(1ms);
    EXPECT_TRUE(model->subscriptionNoticeDismissed());
    EXPECT_FALSE(model->showsSubscriptionNotice());

    // A new state in between cancels the pending hide and shows its own notice.
    model->setSubscriptionRefreshState(SubscriptionRefreshState::succeeded(clock_.wallNow()));
    // The hide of this success would be due after 4.8 s. The state changes at 2 s, and the 10 s
    // that follow run past that point, so a hide that was not cancelled would show.
    timers_.advance(2s);
    model->setSubscriptionRefreshState(SubscriptionRefreshState::failed("нет сети"));
    timers_.advance(10s);
    EXPECT_FALSE(model->subscriptionNoticeDismissed()) << "a failure notice stays";
    EXPECT_EQ(timers_.pending(), 0u) << "the cancelled hide left no timer behind";

    // A success dated in the past hides at once; one whose state moved on to another date is not hidden.
    model->setSubscriptionRefreshState(SubscriptionRefreshState::succeeded(clock_.wallNow() - 10s));
    test::drainEvents();
    // No time passes here: 10 s ago is already more than the 4.8 s a success notice lasts, so the
    // hide is due at once.
    timers_.advance(0ms);
    EXPECT_TRUE(model->subscriptionNoticeDismissed());
}

TEST_F(ClientModelStateTest, TheStatusLogKeepsTheLast200RedactedEntries) {
    const auto model = makeModel();
    // Fills the log exactly, entries 0 to 199, so the next one has to push out entry 0.
    for (int index = 0; index < 200; ++index) {
        model->setDiagnostics("шаг " + std::to_string(index));
    }
    EXPECT_THAT(model->logEntries(), SizeIs(200));
    EXPECT_THAT(model->logEntries().front(), EndsWith("] шаг 0"));
    // A link with its query and an identifier in one text: both are replaced whole, and the words
    // around them stay.
    model->setDiagnostics("Загружаю https://sub.example.net/abc?token=secret для 5058F28D-1E1E-45CB-A03A-91851633999D");
    ASSERT_THAT(model->logEntries(), SizeIs(200));
    EXPECT_THAT(model->logEntries().front(), EndsWith("] шаг 1"));
    EXPECT_THAT(model->logEntries().back(), EndsWith("] Загружаю [URL скрыт] для [ID скрыт]"));
    EXPECT_THAT(model->logEntries().back(), ::testing::StartsWith("["));
    // The status line itself is shown as it is; only the log is redacted.
    EXPECT_THAT(model->diagnostics(), HasSubstr("token=secret"));
    // An equal text is one more entry: every assignment counts.
    model->setDiagnostics(model->diagnostics());
    // The 202nd assignment pushes out entry 1.
    EXPECT_THAT(model->logEntries().front(), EndsWith("] шаг 2"));
}

TEST_F(ClientModelStateTest, BypassErrorAndConnectedProfileActOnlyOnAChange) {
    const auto model = makeModel();
    model->setConnectionNoticeDismissed(true);
    // No error to no error is not a change, so the dismissed notice stays dismissed.
    model->setBypassError(std::nullopt);
    EXPECT_TRUE(model->connectionNoticeDismissed());
    model->setBypassError("не удалось");
    EXPECT_FALSE(model->connectionNoticeDismissed());
    model->setConnectionNoticeDismissed(true);
    model->setBypassError("не удалось");
    EXPECT_TRUE(model->connectionNoticeDismissed());

    // The network check follows the connected location's identity only.
    model->setState(ConnectionState::connected());
    // The check begun by connecting has to end first; otherwise the base count could still move.
    ASSERT_TRUE(test::pumpUntil([&] { return !model->networkDiagnostics().checking(); }));
    const int checks = *networkChecks_;
    const ServerProfile germany = test::location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D");
    model->setConnectedProfile(germany);
    ASSERT_TRUE(test::pumpUntil([&] { return !model->networkDiagnostics().checking(); }));
    EXPECT_EQ(*networkChecks_, checks + 1);
    // Same id, other name: a check started by comparing whole profiles would run again here.
    ServerProfile renamed = germany;
    renamed.name = "Германия 2";
    model->setConnectedProfile(renamed);
    test::drainEvents();
    EXPECT_FALSE(model->networkDiagnostics().checking());
    EXPECT_EQ(*networkChecks_, checks + 1);
}

TEST_F(ClientModelStateTest, TheNetworkCheckRunsWhenConnectedAndForThePanelOnlyWhenIdle) {
    const auto model = makeModel();
    model->setState(ConnectionState::connected());
    ASSERT_TRUE(test::pumpUntil([&] { return !model->networkDiagnostics().report().empty(); }));
    EXPECT_EQ(model->networkDiagnostics().summary(), NetworkDiagnosticsSummary::available);
    EXPECT_THAT(
        historyLines(*model, "network.diagnostics.completed;"),
        ElementsAre(HasSubstr("[Native] network.diagnostics.completed; trigger=connected network.diagnostics;")));

    // Not connected: only with the panel open, and not while busy.
    model->setState(ConnectionState::disconnected());
    test::drainEvents();
    EXPECT_TRUE(model->networkDiagnostics().report().empty()) << "the connected result was dropped";
    // The panel is still closed, so no new check takes the place of the dropped one.
    EXPECT_FALSE(model->networkDiagnostics().checking());
    Access::networkDiagnosticsPanelOpen(*model) = true;
    model->setState(ConnectionState::disconnecting());
    test::drainEvents();
    EXPECT_FALSE(model->networkDiagnostics().checking()) << "busy";
    // Failed is neither connected nor busy, so the open panel is what triggers this check. The
    // line of the connected check is in the history already, which is why the last one is read.
    model->setState(ConnectionState::failed("x"));
    ASSERT_TRUE(test::pumpUntil([&] { return !model->networkDiagnostics().report().empty(); }));
    EXPECT_THAT(historyLines(*model, "network.diagnostics.completed;").back(), HasSubstr("trigger=diagnostics-open"));
}

TEST_F(ClientModelStateTest, DerivedValues) {
    const auto model = makeModel();
    // The digest of one NUL byte: no link and no identifier.
    Access::setInstallationID(*model, "");
    EXPECT_EQ(model->subscriptionContext(), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    Access::setSubscriptionURL(*model, "https://sub.example.net/s");
    Access::setInstallationID(*model, "abc");
    const std::string context = model->subscriptionContext();
    // The 32 bytes of the digest as hexadecimal digits.
    EXPECT_EQ(context.size(), 64u);
    EXPECT_NE(context, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
    EXPECT_FALSE(model->isSubscriptionRevoked());
    // Revoked means that the stored text equals the current context; a value of another type under
    // the same key matches nothing.
    defaults_->set("revokedSubscriptionContext", context);
    EXPECT_TRUE(model->isSubscriptionRevoked());
    defaults_->set("revokedSubscriptionContext", true);
    EXPECT_FALSE(model->isSubscriptionRevoked());

    // The selection: a stale one is none, never the first location.
    EXPECT_EQ(model->selectedProfile(), std::nullopt);
    const ServerProfile germany = test::location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D");
    const ServerProfile poland = test::location("Польша", "00000000-0000-4000-8000-000000000002", {}, "🇵🇱");
    Access::setProfiles(*model, {germany, poland});
    EXPECT_EQ(model->selectedProfile(), germany);
    Access::setSelectedID(*model, poland.id);
    EXPECT_EQ(model->selectedProfile(), poland);
    Access::setSelectedID(*model, "00000000-0000-4000-8000-00000000DEAD");
    EXPECT_EQ(model->selectedProfile(), std::nullopt);

    // A pending selection needs a connection made for another location.
    Access::setSelectedID(*model, poland.id);
    // Connected without a recorded location is not pending: there is nothing to compare the
    // selection with.
    model->setState(ConnectionState::connected());
    EXPECT_FALSE(model->hasPendingSelection());
    // Poland is selected while the connection was made for Germany.
    Access::connectedSelectionID(*model) = germany.id;
    EXPECT_TRUE(model->hasPendingSelection());
    Access::setSelectedID(*model, std::nullopt);
    EXPECT_TRUE(model->hasPendingSelection()) << "no selection differs too";
    Access::setSelectedID(*model, germany.id);
    EXPECT_FALSE(model->hasPendingSelection());

    // Busy.
    for (const auto& [state, busy] :
         {std::pair(ConnectionState::connecting(), true), std::pair(ConnectionState::disconnecting(), true),
          std::pair(ConnectionState::connected(), false), std::pair(ConnectionState::failed("x"), false)}) {
        model->setState(state);
        EXPECT_EQ(model->isBusy(), busy) << state.caseName();
    }
    // The last state was failed, which is not busy, so the flag alone makes the model busy.
    Access::setPreparingForExit(*model, true);
    EXPECT_TRUE(model->isBusy());
}

TEST_F(ClientModelStateTest, TheUncertaintyNoticeShowsOnceAndEveryMarkResetsRouteRecovery) {
    const auto model = makeModel();
    // Both marks below count: the generation rises by 2, although the second mark changes neither
    // the text nor the log.
    const std::int64_t generation = Access::nativeRecoveryGeneration(*model);
    model->markHelperStatusUncertain("Повторите отключение.");
    EXPECT_TRUE(model->helperStatusUncertain());
    EXPECT_EQ(model->diagnostics(), "Статус системного компонента недоступен. Проверка продолжается; автоматическое "
                                    "переподключение приостановлено. Повторите отключение.");
    const std::size_t entries = model->logEntries().size();
    int notifications = 0;
    QObject::connect(model.get(), &ClientModel::helperStatusUncertainChanged, [&] { ++notifications; });
    model->markHelperStatusUncertain("другое");
    EXPECT_EQ(model->logEntries().size(), entries) << "the first notice stays";
    EXPECT_THAT(model->diagnostics(), EndsWith("Повторите отключение."));
    EXPECT_EQ(notifications, 1) << "notified even though it was already set";
    EXPECT_EQ(Access::nativeRecoveryGeneration(*model), generation + 2);
}

TEST_F(ClientModelStateTest, ResettingRouteRecoveryRestartsBothGates) {
    const auto model = makeModel();
    // The clock stands at 1000 s before the step, so the gates are expected to start from 1005.
    const double uptime = 1000; // the manual clock's
    timers_.advance(5s);
    model->resetNativeRecovery();
    EXPECT_EQ(Access::nativeRecoveryGate(*model), (NativeRecoveryGate{0, 0, std::nullopt, std::nullopt, uptime + 5}));
    const NativeRebalanceGate& rebalance = Access::nativeRebalanceGate(*model);
    // The fixed source's draw: 0x8080...80 >> 11 over 2^53 - 1.
    const double share = 300.0 * static_cast<double>(0x8080808080808080ULL >> 11) / 9007199254740991.0;
    EXPECT_DOUBLE_EQ(rebalance.nextSample, uptime + 5 + 1200 + share);
    EXPECT_DOUBLE_EQ(rebalance.earliestMove, rebalance.nextSample);
    EXPECT_EQ(rebalance.pressureSince, std::nullopt);
    // Sixteen bytes of 0x80 written as a version 4 UUID: the third group begins with the version
    // digit 4, and the 80 of the fourth already carries the variant bits.
    EXPECT_EQ(rebalance.seed, "80808080-8080-4080-8080-808080808080") << "the seed is the gate's own";
    EXPECT_DOUBLE_EQ(Access::nativeLastProbe(*model), uptime + 5);

    // Declared before the model that points to it, so it outlives the model. With all bits set the
    // quotient is exactly 1, the share 300 s and the delay 1200 + 300 = 1500 s.
    test::FixedRandomSource highest(0xFF);
    ClientModelDependencies edge = dependencies();
    edge.random = &highest;
    ClientModel top(std::move(edge));
    top.resetNativeRecovery();
    EXPECT_DOUBLE_EQ(Access::nativeRebalanceGate(top).nextSample, uptime + 5 + 1500) << "the upper bound is drawn";
}

TEST_F(ClientModelStateTest, TheLatencyCountdownCountsTheWholeSecondsLeftRoundedUp) {
    const auto model = makeModel();
    model->startLatencyCountdown();
    EXPECT_EQ(model->latencySecondsRemaining(), 10);
    std::vector<int> shown;
    // Fifty steps of 0.2 s make the full 10 s. After the step with index k, 10 - 0.2 * (k + 1)
    // seconds are left: index 4 leaves 9.0 and shows 9, index 45 leaves 0.8. Below one second the
    // countdown shows 0 instead of rounding up to 1.
    for (int step = 0; step < 50; ++step) {
        timers_.advance(200ms);
        shown.push_back(model->latencySecondsRemaining());
    }
    EXPECT_EQ(shown[0], 10); // 9.8 s left
    EXPECT_EQ(shown[4], 9);  // 9.0 s left
    EXPECT_EQ(shown[44], 1); // 1.0 s left
    EXPECT_EQ(shown[45], 0); // 0.8 s left: below a second
    EXPECT_EQ(timers_.pending(), 0u) << "the countdown ended at 0";

    // A new countdown replaces the running one.
    model->startLatencyCountdown();
    // Three seconds in, so that the old countdown would go on from 7 and a new one from 10. After
    // 200 ms more, 9.8 s are left, which rounds up to 10.
    timers_.advance(3s);
    model->startLatencyCountdown();
    EXPECT_EQ(model->latencySecondsRemaining(), 10);
    timers_.advance(200ms);
    EXPECT_EQ(model->latencySecondsRemaining(), 10);
    // A replaced countdown that still ran would be a second timer here.
    EXPECT_EQ(timers_.pending(), 1u);
}

TEST_F(ClientModelStateTest, CancellingTheBypassCheckClearsItsFlags) {
    const auto model = makeModel();
    Access::checkingBypassNetwork(*model) = true;
    Access::showingWiFiConfirmation(*model) = true;
    model->cancelBypassCheck();
    EXPECT_FALSE(model->checkingBypassNetwork());
    EXPECT_FALSE(model->showingWiFiConfirmation());
}

// Creation.

TEST_F(ClientModelStateTest, CreationReadsTheSettingsItsModeAllows) {
    struct Row {
        const char* name;
        std::map<std::string, SettingValue> stored;
        bool preview;
        bool autoConnect;
        bool showMenuBarIcon;
        bool autoPing;
        bool bypassEnabled;
        bool bypassMaintenance;
    };
    // Each value is the opposite of what an empty store gives, so a setting that was not read
    // shows up. That is why autoPing is false here while the others are true.
    const std::map<std::string, SettingValue> all = {{"autoConnect", true},
                                                     {"showMenuBarIcon", true},
                                                     {"autoPing", false},
                                                     {"bypassEnabled", true},
                                                     {"macHelperBypassMaintenance", true}};
    // The row with other types stores a number for autoConnect and the text false for autoPing.
    // Neither is converted: the results are those of an empty store.
    const Row rows[] = {
        {"nothing stored", {}, false, false, false, true, false, false},
        {"everything stored", all, false, true, true, false, true, true},
        {"a preview reads no bypass state", all, true, true, true, false, false, false},
        {"values of another type count as absent",
         {{"autoConnect", std::int64_t(1)}, {"autoPing", std::string("false")}, {"bypassEnabled", 1.0}},
         false,
         false,
         false,
         true,
         false,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        defaults_ = std::make_shared<InMemoryKeyValueStore>();
        for (const auto& [key, value] : row.stored) {
            // Writes the variant as it is, with its type, which the row of other types depends on.
            defaults_->setValue(key, value);
        }
        const auto model = makeModel({"QuenvarVPN"}, {}, row.preview);
        EXPECT_EQ(model->previewMode(), row.preview);
        EXPECT_EQ(model->autoConnect(), row.autoConnect);
        EXPECT_EQ(model->showMenuBarIcon(), row.showMenuBarIcon);
        EXPECT_EQ(model->autoPing(), row.autoPing);
        EXPECT_EQ(model->bypassEnabled(), row.bypassEnabled);
        EXPECT_EQ(model->bypassMaintenance(), row.bypassMaintenance);
        EXPECT_EQ(model->state(), ConnectionState::disconnected());
        EXPECT_EQ(model->diagnostics(), "Готов к настройке.");
        EXPECT_EQ(model->subscriptionTitle(), "Подписка не настроена");
        EXPECT_EQ(model->settingsSection(), "app");
        EXPECT_EQ(model->coreLogFetchState(), CoreLogFetchState::notRequested);
        EXPECT_EQ(model->subscriptionSummary(), SubscriptionSummary());
        EXPECT_EQ(model->subscriptionSummary().updateIntervalHours, 1);
    }
}

TEST_F(ClientModelStateTest, OnlyTheExactPreviewSwitchesMakeAPreview) {
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::optional<std::string> bundleIdentifier;
        bool preview;
    };
    // The variable is compared as text: 01 equals 1 as a number, but makes no preview. The rows
    // about the variable and the argument have an ordinary bundle identifier, so the switch under
    // test is the sole reason for a preview.
    const Row rows[] = {
        {"QUENVAR_RENDER_PREVIEW=1", {"QuenvarVPN"}, {{"QUENVAR_RENDER_PREVIEW", "1"}}, "org.quenvar.vpn.macos", true},
        {"QUENVAR_RENDER_PREVIEW=01",
         {"QuenvarVPN"},
         {{"QUENVAR_RENDER_PREVIEW", "01"}},
         "org.quenvar.vpn.macos",
         false},
        {"--render-preview", {"QuenvarVPN", "--render-preview"}, {}, "org.quenvar.vpn.macos", true},
        {"a preview bundle", {"QuenvarVPN"}, {}, "org.quenvar.vpn.preview.x", true},
        {"an ordinary start", {"QuenvarVPN"}, {}, "org.quenvar.vpn.macos", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Files of the row before would make the existence checks below pass or fail for the wrong
        // reason.
        std::filesystem::remove_all(directory_.path("home"));
        // Installed before the model, so that a model with a sink of its own takes over from it;
        // in the other order the recorder would hear the line in both cases.
        test::LogRecorder recorder;
        bundle_.identifier = row.bundleIdentifier;
        {
            const auto model = makeModel(row.arguments, row.environment);
            EXPECT_EQ(model->previewMode(), row.preview);
            // A preview has the placeholder; an ordinary model the identifier of the credentials it wrote.
            EXPECT_EQ(Access::installationID(*model),
                      row.preview ? "f64e00000000000000000000000076f7" : "80808080808040808080808080808080");
            EXPECT_EQ(model->helperInstalled(), row.preview);
            DebugLog::log(DebugLog::Component::mac, [] { return "probe"; });
            // A preview installs no sink: the recorder still hears the line. Otherwise the model's sink took it.
            EXPECT_EQ(recorder.lines().size(), row.preview ? 1u : 0u);
            EXPECT_EQ(std::filesystem::exists(diagnosticsDirectory()), !row.preview);
            EXPECT_EQ(std::filesystem::exists(directory_.path("home/data/QuenvarVPN/credentials.json")), !row.preview);
            model->setState(ConnectionState::connected());
            if (row.preview) {
                test::drainEvents();
                EXPECT_EQ(*networkChecks_, 0) << "a preview never runs the network check";
            } else {
                EXPECT_TRUE(test::pumpUntil([&] { return *networkChecks_ > 0; }));
            }
            *networkChecks_ = 0;
        }
    }
}

TEST_F(ClientModelStateTest, PreviewFlagsShapeThePreview) {
    const auto plain = makeModel({"QuenvarVPN", "--render-preview"});
    EXPECT_FALSE(plain->bypassMaintenance());
    // An empty function here means that no built-in check was put in.
    EXPECT_FALSE(Access::checkOrdinaryRoute(*plain));

    const auto shaped = makeModel({"QuenvarVPN", "--render-preview", "--preview-bypass-maintenance",
                                   "--preview-ordinary-route-working", "--preview-onboarding"});
    EXPECT_TRUE(shaped->bypassMaintenance());
    EXPECT_TRUE(shaped->helperInstalled());
    // The onboarding flag leaves the preview without locations.
    EXPECT_TRUE(shaped->profiles().empty());
    ASSERT_TRUE(Access::checkOrdinaryRoute(*shaped));

    // The built-in check answers true after 2 s, and a cancelled wait answers true as well.
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "waited out");
        std::optional<bool> answer;
        // The token goes to the check alone, not to the task, so a stop ends the wait and the task
        // goes on to store the answer.
        std::stop_source stop;
        const auto task =
            ModelTask::start([&, check = Access::checkOrdinaryRoute(*shaped)](std::stop_token) -> QCoro::Task<> {
                answer = co_await check(stop.get_token());
            });
        // One millisecond short of the 2 s. In the cancelled case time stands still from here, so
        // the answer can come from the stop alone.
        timers_.advance(1999ms);
        EXPECT_EQ(answer, std::nullopt);
        if (cancel) {
            stop.request_stop();
            test::drainEvents();
        } else {
            timers_.advance(1ms);
        }
        EXPECT_EQ(answer, true);
    }
    // Not in an ordinary start: the flags of render mode mean nothing there.
    const auto ordinary = makeModel({"QuenvarVPN", "--preview-bypass-maintenance", "--preview-ordinary-route-working"});
    EXPECT_FALSE(ordinary->bypassMaintenance());
    EXPECT_FALSE(Access::checkOrdinaryRoute(*ordinary));
}

} // namespace
} // namespace quenvar

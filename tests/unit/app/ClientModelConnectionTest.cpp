// The model against a scripted helper: start-up and adoption, the connected tick and its status probes, disconnect.
#include "tests/unit/app/ModelFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::FakeHelperConnection;
using test::FakeHelperGate;
using test::helperAnswer;
using test::ModelFixture;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using Access = ClientModelTestAccess;
using Phase = ConnectionState::Phase;

// The status-unavailable notice. Adoption from a network link shows it alone, while a failed probe
// or a failed stop appends its own reason after a space, so several tests compare with this text
// plus a suffix.
constexpr std::string_view uncertainText =
    "Статус системного компонента недоступен. Проверка продолжается; автоматическое переподключение приостановлено.";
// Expected when a running answer ends an uncertain period. The same answer while the status is
// certain writes no message, so finding this text proves that the uncertainty was there before.
constexpr std::string_view restoredText = "Связь с системным компонентом восстановлена. Туннель запущен.";
// Serves twice: as the message inside the failed state and as the diagnostics line, both set when
// a probe finds the adopted tunnel not running.
constexpr std::string_view stoppedText = "Туннель остановлен. Откройте диагностику или подключитесь повторно.";

// What the scripted helper answers, changeable while it runs.
class HelperPlan {
public:
    // Changes the answers to requests that arrive from now on. A request already held at a gate
    // has copied its answer and replies with the old one.
    void setStatus(HelperResponse response) {
        std::lock_guard lock(mutex_);
        status_ = std::move(response);
    }
    void setStop(HelperResponse response) {
        std::lock_guard lock(mutex_);
        stop_ = std::move(response);
    }
    // Holds the next answers of the command until the gate opens.
    void holdStatus(std::shared_ptr<FakeHelperGate> gate) {
        // Passing null lifts the hold for later requests. A connection already waiting keeps its
        // own shared pointer to the old gate, so it stays held until that gate itself is opened.
        std::lock_guard lock(mutex_);
        statusGate_ = std::move(gate);
    }
    void holdStop(std::shared_ptr<FakeHelperGate> gate) {
        std::lock_guard lock(mutex_);
        stopGate_ = std::move(gate);
    }

    // The script captures this object by pointer, so the plan has to outlive every helper that
    // runs it.
    FakeHelper::Script script() {
        return [this](FakeHelperConnection& connection) {
            std::shared_ptr<FakeHelperGate> gate;
            HelperResponse answer;
            {
                // The scope ends the lock before the wait below. If the lock were kept, a test
                // calling holdStatus(nullptr) while a probe is held would block on the mutex and
                // never reach the call that opens the gate.
                std::lock_guard lock(mutex_);
                // Any command other than "stop" is answered as a status request.
                const bool stop = connection.request().command() == "stop";
                gate = stop ? stopGate_ : statusGate_;
                answer = stop ? stop_ : status_;
            }
            if (gate) {
                connection.wait(*gate);
            }
            connection.reply(answer);
        };
    }

private:
    std::mutex mutex_;
    // The arguments read as success, message and running. Leaving the last one out means not
    // running, so by default the status reports a live tunnel and the stop below reports a
    // confirmed end.
    HelperResponse status_ = helperAnswer(true, "Xray TUN запущен.", true);
    HelperResponse stop_ = helperAnswer(true, "Xray TUN отключён.");
    std::shared_ptr<FakeHelperGate> statusGate_;
    std::shared_ptr<FakeHelperGate> stopGate_;
};

// Joins the fixture's hand-driven timers and clock with a real socket helper. Time moves when a
// test advances it, whereas socket answers need the event loop pumped, which is why most steps
// come as an advance followed by a wait.
class ClientModelConnectionTest : public ModelFixture {
protected:
    // Lists the commands in the order the helper recorded them, start-up's status included. It
    // needs a started helper, since the pointer is not checked here.
    std::vector<std::string> commands() const {
        std::vector<std::string> sent;
        for (const auto& request : helper_->requests()) {
            sent.push_back(request.command());
        }
        return sent;
    }
    // The new helper is built before the assignment destroys an old one, so tests that start one
    // again on the same path reset helper_ first.
    void startHelper() { helper_ = std::make_unique<FakeHelper>(socketPath(), plan_.script()); }

    // A model that adopted the helper's running tunnel at start-up.
    std::unique_ptr<ClientModel> adoptedModel() {
        // The helper has to be listening before start-up asks for the status, because without an
        // answer or a tunnel link the model stays disconnected. Start-up uses one connection, so
        // in the tests built on this the first probe or stop is connection number 2.
        startHelper();
        auto model = makeModel();
        startUp(*model);
        // An EXPECT rather than an ASSERT, because a fatal assertion cannot be used in a function
        // that returns a value. A failed adoption therefore still hands the model to the test.
        EXPECT_EQ(model->state(), ConnectionState::connected());
        return model;
    }

    // Waits for the outstanding status probe to be answered and applied.
    static void awaitProbe(ClientModel& model) {
        // Returns at once if no probe is in flight, so call it after the advance that starts one.
        // A failure here ends this function but not the calling test.
        ASSERT_TRUE(test::pumpUntil([&] { return !Access::helperObservation(model).inFlight; }));
        test::drainEvents();
    }

    // Declared before helper_ on purpose of lifetime: members are destroyed in reverse order, so
    // the helper goes first, while the plan its script points to still exists.
    HelperPlan plan_;
    std::unique_ptr<FakeHelper> helper_;
};

// Each row builds a fresh model against one start-up situation and checks the history line, the
// phase, the two helper flags and the connection timer together. A version mismatch does not
// prevent adoption; it just leaves the helper counted as not installed.
TEST_F(ClientModelConnectionTest, StartUpAdoptsARunningTunnelWhateverItsVersion) {
    struct Row {
        const char* name;
        std::optional<HelperResponse> status; // none: no helper
        // Matters when the helper gives no answer. In the "not running" row the link is present
        // too, yet the helper's word wins and the model stays disconnected.
        bool tunnelInterface;
        std::string line;
        Phase phase;
        // True just for a successful answer whose version matches; a running tunnel of another
        // version gives false although it is adopted.
        bool installed;
        // Set when the tunnel link is the sole evidence of a connection and no helper confirmed
        // it.
        bool uncertain;
    };
    HelperResponse otherVersion = helperAnswer(true, "", true);
    // Differs from the 1.0.0-app14 that the diagnostics report names as required, which is what
    // turns version-matches to false.
    otherVersion.version = "1.0.0-app13";
    const Row rows[] = {
        {"running, this version", helperAnswer(true, "", true), false,
         "available=true; running=true; version-matches=true", Phase::connected, true, false},
        {"running, another version", otherVersion, false, "available=true; running=true; version-matches=false",
         Phase::connected, false, false},
        {"not running", helperAnswer(true), true, "available=true; running=false; version-matches=true",
         Phase::disconnected, true, false},
        {"a refusal is no answer", helperAnswer(false, "Доступ запрещён.", true), false,
         "available=false; running=false; version-matches=false", Phase::disconnected, false, false},
        {"no helper, no tunnel", std::nullopt, false, "available=false; running=false; version-matches=false",
         Phase::disconnected, false, false},
        {"no helper but the tunnel address on a link", std::nullopt, true,
         "available=false; running=false; version-matches=false", Phase::connected, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Takes the previous row's helper off the socket, so that the rows without a status really
        // find nobody there.
        helper_.reset();
        if (row.status) {
            plan_.setStatus(*row.status);
            startHelper();
        }
        setTunnelInterface(row.tunnelInterface ? std::optional<std::string>("quenvar0") : std::nullopt);
        const auto model = makeModel();
        startUp(*model);
        // ElementsAre with one matcher also demands that there is exactly one such line. EndsWith
        // leaves the beginning of the line open.
        EXPECT_THAT(historyLines(*model, "startup.helper-status;"),
                    ElementsAre(EndsWith("] [macOS] startup.helper-status; " + row.line)));
        EXPECT_THAT(historyLines(*model, "app.launch;"),
                    ElementsAre(EndsWith("] [macOS] app.launch; version=2.5.0; build=42")));
        EXPECT_EQ(model->state().phase, row.phase);
        EXPECT_EQ(model->helperInstalled(), row.installed);
        EXPECT_EQ(model->helperStatusUncertain(), row.uncertain);
        const bool adopted = row.phase == Phase::connected;
        // Adoption cannot know when the tunnel really began, so the connection counts from the
        // moment of adoption. The comparison is exact because the test clock has not been moved
        // since.
        EXPECT_EQ(Access::connectedAt(*model), adopted ? std::optional(clock_.wallNow()) : std::nullopt);
        EXPECT_EQ(Access::timerRunning(*model), adopted);
        // The helper's answer names no location, so an adopted tunnel has no profile.
        EXPECT_EQ(model->connectedProfile(), std::nullopt);
        if (row.uncertain) {
            EXPECT_EQ(model->diagnostics(), uncertainText);
        }
        // Once per model.
        model->start();
        test::drainEvents();
        EXPECT_EQ(historyLines(*model, "startup.helper-status;").size(), 1u);
        if (helper_) {
            // The second start() must not ask the helper again: the one connection is the first
            // start-up's status.
            EXPECT_EQ(helper_->connectionCount(), 1u);
        }
    }
}

TEST_F(ClientModelConnectionTest, APreviewNeverStartsUp) {
    startHelper();
    // The third argument makes the model a preview; start() then returns without marking start-up
    // as begun and without touching the helper that is ready to answer.
    const auto model = makeModel({"QuenvarVPN"}, {}, true);
    model->start();
    test::drainEvents();
    EXPECT_FALSE(model->isStarting());
    EXPECT_FALSE(Access::startupBegan(*model));
    EXPECT_EQ(helper_->connectionCount(), 0u);
}

// Starts with a tunnel link but no helper, then brings the helper back with either answer. Running
// clears the doubt and keeps the connection; not running turns it into a failure and stops the
// timer.
TEST_F(ClientModelConnectionTest, AnUncertainAdoptionSettlesOnTheFirstAnswer) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "the helper answers running" : "the helper answers not running");
        helper_.reset();
        setTunnelInterface("quenvar0");
        const auto model = makeModel();
        startUp(*model);
        ASSERT_TRUE(model->helperStatusUncertain());
        EXPECT_EQ(model->connectionStatusText(), "Статус VPN недоступен");

        // The helper comes back; the next tick's probe settles the state.
        plan_.setStatus(helperAnswer(true, "", running));
        startHelper();
        // The first tick after adoption probes at once, so one second is enough to reach the
        // helper that has just come back.
        timers_.advance(1s);
        awaitProbe(*model);
        EXPECT_FALSE(model->helperStatusUncertain());
        if (running) {
            EXPECT_EQ(model->state(), ConnectionState::connected());
            EXPECT_EQ(model->diagnostics(), restoredText);
            EXPECT_TRUE(Access::timerRunning(*model));
        } else {
            EXPECT_EQ(model->state(), ConnectionState::failed(std::string(stoppedText)));
            EXPECT_EQ(model->diagnostics(), stoppedText);
            EXPECT_FALSE(Access::timerRunning(*model));
            EXPECT_EQ(Access::connectedAt(*model), std::nullopt);
            // Counts the timers still repeating in the fixture's source. The model of the earlier
            // pass is already destroyed, so a leftover could come from this one alone.
            EXPECT_EQ(timers_.repeatingCount(), 0u) << "no timer";
            EXPECT_THAT(historyLines(*model, "session.phase;").back(), EndsWith("from=connected; to=failed"));
        }
    }
}

// Follows the timetable in fake seconds: ticks at 1 and 2, the held probe completed at 2.5,
// silence at 3, 4 and 5, and the next probe at 6. The elapsed counter goes on through all of it.
TEST_F(ClientModelConnectionTest, TheTickCountsAndProbesAtMostOneAtATime) {
    const auto model = adoptedModel();
    const auto gate = std::make_shared<FakeHelperGate>();
    // Set after the adoption, whose own status request would otherwise hang at the gate.
    plan_.holdStatus(gate);
    timers_.advance(1s);
    EXPECT_EQ(model->elapsed(), 1);
    ASSERT_TRUE(test::pumpUntil([&] { return helper_->connectionCount() == 2u; })) << "the first tick probes at once";
    timers_.advance(1s);
    EXPECT_EQ(model->elapsed(), 2);
    // The expected result is a timeout: 300 ms of real pumping must pass without a third
    // connection. This is real time, independent of the fake timers.
    EXPECT_FALSE(test::pumpUntil([&] { return helper_->connectionCount() > 2u; }, 300ms))
        << "no second probe while one is outstanding";

    // Completed 0.5 s after the tick that started it: the next probe waits 3 s from the completion.
    plan_.holdStatus(nullptr);
    timers_.advance(500ms);
    gate->open();
    awaitProbe(*model);
    // The test clock starts at 1000, and 1 + 1 + 0.5 seconds have been advanced since the
    // adoption. The next probe is spaced from this value, not from the tick that started the
    // probe.
    EXPECT_DOUBLE_EQ(Access::helperObservation(*model).completedAt, 1000 + 2.5);
    for (int tick = 0; tick < 3; ++tick) { // at 3, 4 and 5 s: 0.5, 1.5 and 2.5 s after the completion
        timers_.advance(1s);
        EXPECT_FALSE(test::pumpUntil([&] { return helper_->connectionCount() > 2u; }, 300ms)) << "tick " << tick;
    }
    timers_.advance(1s); // 3.5 s after it
    ASSERT_TRUE(test::pumpUntil([&] { return helper_->connectionCount() == 3u; }));
    awaitProbe(*model);
    // In all 6.5 s were advanced, which makes six whole ticks.
    EXPECT_EQ(model->elapsed(), 6);
    EXPECT_EQ(model->diagnostics(), "Готов к настройке.") << "a running answer while certain writes nothing";
}

TEST_F(ClientModelConnectionTest, NoAnswerShowsTheNoticeOnceUntilTheLinkComesBack) {
    const auto model = adoptedModel();
    // Destroying the helper also removes the socket file, hence errno 2 (no such file) in the text
    // expected below.
    helper_.reset(); // the socket goes
    timers_.advance(1s);
    awaitProbe(*model);
    EXPECT_TRUE(model->helperStatusUncertain());
    EXPECT_EQ(model->diagnostics(), std::string(uncertainText) +
                                        " Системный компонент недоступен (socket errno=2: No such file or directory). "
                                        "Он может быть не установлен или не запущен.");
    // Taken after the first notice, so the repeated failed probes must leave the count as it is,
    // and the recovery must add exactly one entry.
    const std::size_t entries = model->logEntries().size();
    for (int probe = 0; probe < 3; ++probe) {
        timers_.advance(3s);
        awaitProbe(*model);
    }
    EXPECT_EQ(model->logEntries().size(), entries) << "shown once";
    // A missing answer is no proof that the tunnel stopped, so the connection is kept and just
    // marked uncertain.
    EXPECT_EQ(model->state(), ConnectionState::connected());

    startHelper();
    timers_.advance(3s);
    awaitProbe(*model);
    EXPECT_FALSE(model->helperStatusUncertain());
    EXPECT_EQ(model->diagnostics(), restoredText);
    EXPECT_EQ(model->logEntries().size(), entries + 1);
}

TEST_F(ClientModelConnectionTest, TheWakeCheckOwnsTheLinkButTheCounterRuns) {
    const auto model = adoptedModel();
    // Set by hand to stand for a wake check in progress. While it is set, the ticks count seconds
    // but leave probing alone; once it is cleared, the very next tick probes.
    Access::wakeRecoveryRequested(*model) = true;
    timers_.advance(3s);
    EXPECT_EQ(model->elapsed(), 3);
    EXPECT_FALSE(test::pumpUntil([&] { return helper_->connectionCount() > 1u; }, 300ms))
        << "only the start-up's status";
    Access::wakeRecoveryRequested(*model) = false;
    timers_.advance(1s);
    ASSERT_TRUE(test::pumpUntil([&] { return helper_->connectionCount() == 2u; }));
}

// Feeds observations straight into the model, with no helper or timer. While connecting or
// disconnecting, neither "stopped" nor "no answer" may change the state, raise the uncertainty or
// write a message, because the running operation decides the outcome.
TEST_F(ClientModelConnectionTest, AStoppedAnswerOutsideConnectedChangesNothing) {
    const auto model = makeModel();
    for (const ConnectionState& state : {ConnectionState::connecting(), ConnectionState::disconnecting()}) {
        model->setState(state);
        model->observeHelperLink(ClientModel::HelperLinkObservation::stopped, std::nullopt);
        model->observeHelperLink(ClientModel::HelperLinkObservation::noAnswer, "x");
        EXPECT_EQ(model->state(), state);
        EXPECT_FALSE(model->helperStatusUncertain());
        EXPECT_EQ(model->diagnostics(), "Готов к настройке.");
    }
}

TEST_F(ClientModelConnectionTest, ADisconnectDiscardsTheOutstandingProbesAnswer) {
    const auto model = adoptedModel();
    const auto gate = std::make_shared<FakeHelperGate>();
    // Set before the tick, so the held probe already carries "not running". Applied to a connected
    // model, that answer would end in a failure instead of a plain disconnect.
    plan_.setStatus(helperAnswer(true, "", false));
    plan_.holdStatus(gate);
    timers_.advance(1s);
    ASSERT_TRUE(test::pumpUntil([&] { return helper_->connectionCount() == 2u; }));
    model->disconnect();
    ASSERT_TRUE(test::pumpUntil([&] { return model->state() == ConnectionState::disconnected(); }));
    // Opened after the stop has been answered and applied, which makes the probe's answer the late
    // one. The stop got through because the gate holds status requests alone.
    gate->open();
    awaitProbe(*model);
    EXPECT_EQ(model->state(), ConnectionState::disconnected()) << "the stopped answer came too late";
    EXPECT_EQ(model->diagnostics(), "Xray TUN отключён.");
    // A discarded answer still has to clear the flag, since a probe left marked as outstanding
    // would keep later ones from starting.
    EXPECT_FALSE(Access::helperObservation(*model).inFlight);
}

TEST_F(ClientModelConnectionTest, AnAnsweredStopEndsTheConnection) {
    const auto model = adoptedModel();
    const ServerProfile germany = test::location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D");
    model->setConnectedProfile(germany);
    Access::connectedSelectionID(*model) = germany.id;
    // Two ticks but one probe: the second tick comes while the first probe is outstanding or too
    // soon after it. That gives the two status commands expected at the end, one from start-up and
    // one from here.
    timers_.advance(2s);
    awaitProbe(*model);
    const std::int64_t revision = model->connectionRevision();

    model->disconnect();
    // The state, the message and the revision change inside disconnect() itself, before the helper
    // answers. Of the checks below, those after the wait belong to the confirmed stop.
    EXPECT_EQ(model->state(), ConnectionState::disconnecting());
    EXPECT_EQ(model->diagnostics(), "Отключаю Xray TUN…");
    EXPECT_EQ(model->connectionRevision(), revision + 1);
    ASSERT_TRUE(test::pumpUntil([&] { return model->state() == ConnectionState::disconnected(); }));
    EXPECT_EQ(model->diagnostics(), "Xray TUN отключён.");
    EXPECT_EQ(model->elapsed(), 0);
    EXPECT_EQ(Access::connectedAt(*model), std::nullopt);
    EXPECT_FALSE(Access::timerRunning(*model));
    EXPECT_EQ(model->connectedProfile(), std::nullopt);
    EXPECT_EQ(Access::connectedSelectionID(*model), germany.id) << "the last connected location is remembered";
    EXPECT_THAT(commands(), ElementsAre("status", "status", "stop"));
}

TEST_F(ClientModelConnectionTest, AFailedStopLeavesTheTunnelConnectedAndUncertainUntilAProbeSettlesIt) {
    const auto model = adoptedModel();
    // A refusal that also reports the tunnel as running. Its message ends up behind the
    // uncertainty notice, and the connection keeps its timer and start time.
    plan_.setStop(helperAnswer(false, "Остановка VPN ещё выполняется. Повторите отключение.", true));
    model->disconnect();
    ASSERT_TRUE(test::pumpUntil([&] { return model->state() == ConnectionState::connected(); }));
    EXPECT_TRUE(model->helperStatusUncertain());
    EXPECT_EQ(model->diagnostics(),
              std::string(uncertainText) + " Остановка VPN ещё выполняется. Повторите отключение.");
    EXPECT_TRUE(Access::timerRunning(*model));
    EXPECT_TRUE(Access::connectedAt(*model).has_value());

    // The plan's status still says running, so the next probe withdraws the doubt that the refused
    // stop raised.
    timers_.advance(1s);
    awaitProbe(*model);
    EXPECT_FALSE(model->helperStatusUncertain());
    EXPECT_EQ(model->diagnostics(), restoredText);
}

TEST_F(ClientModelConnectionTest, ASecondDisconnectWaitsForTheFirstStopsAnswer) {
    const auto model = adoptedModel();
    const auto gate = std::make_shared<FakeHelperGate>();
    plan_.holdStop(gate);
    plan_.setStop(helperAnswer(false, "Не удалось остановить Xray.", true));
    model->disconnect();
    // Waits until the stop has reached the helper and is held there, so the second disconnect()
    // surely falls into the time between request and answer.
    ASSERT_TRUE(test::pumpUntil([&] { return helper_->connectionCount() == 2u; }));
    const std::int64_t revision = model->connectionRevision();
    model->disconnect();
    EXPECT_EQ(model->state(), ConnectionState::disconnecting()) << "no disconnected before the stop is answered";
    // An unchanged revision shows that the second call began nothing new. The command list at the
    // end confirms it with a single stop.
    EXPECT_EQ(model->connectionRevision(), revision);

    gate->open();
    ASSERT_TRUE(test::pumpUntil([&] { return !model->state().is(Phase::disconnecting); }));
    EXPECT_EQ(model->state(), ConnectionState::connected()) << "the failed stop is not shown as success";
    EXPECT_TRUE(model->helperStatusUncertain());
    EXPECT_THAT(commands(), ElementsAre("status", "stop"));
}

TEST_F(ClientModelConnectionTest, ADisconnectWithNothingToStopSendsNothing) {
    startHelper();
    for (const ConnectionState& state : {ConnectionState::disconnected(), ConnectionState::failed("x")}) {
        SCOPED_TRACE(std::string(state.caseName()));
        // No start-up is run on these models, so the zero connections checked at the end cover
        // status requests as well as stops.
        const auto model = makeModel();
        model->setState(state);
        model->disconnect();
        EXPECT_EQ(model->state(), ConnectionState::disconnected());
        EXPECT_EQ(model->diagnostics(), "Готов к настройке.");
        test::drainEvents();
    }
    // Here the preview comes from the command-line argument rather than from the third parameter.
    // Even in the connected state it clears its state and profile locally and sends nothing.
    const auto preview = makeModel({"QuenvarVPN", "--render-preview"});
    preview->setState(ConnectionState::connected());
    preview->setConnectedProfile(test::location("Германия", "5058F28D-1E1E-45CB-A03A-91851633999D"));
    preview->disconnect();
    EXPECT_EQ(preview->state(), ConnectionState::disconnected());
    EXPECT_EQ(preview->connectedProfile(), std::nullopt);
    test::drainEvents();
    EXPECT_EQ(helper_->connectionCount(), 0u);
}

TEST_F(ClientModelConnectionTest, ADisconnectWhileConnectingCancelsTheAttemptsPermit) {
    startHelper();
    const auto model = makeModel();
    model->setState(ConnectionState::connecting());
    // Shared with the test so that the cancellation can still be read after the model has dropped
    // its own pointer.
    const auto permit = std::make_shared<NativeOperationPermit>();
    Access::nativeSwitchPermit(*model) = permit;
    Access::wakeRecoveryRequested(*model) = true;
    model->disconnect();
    EXPECT_TRUE(permit->cancelled());
    EXPECT_EQ(Access::nativeSwitchPermit(*model), nullptr);
    EXPECT_FALSE(Access::wakeRecoveryRequested(*model));
    EXPECT_EQ(model->state(), ConnectionState::disconnecting());
    ASSERT_TRUE(test::pumpUntil([&] { return model->state() == ConnectionState::disconnected(); }));
    // The list has no status because start-up was not run; cancelling an attempt still asks the
    // helper to stop.
    EXPECT_THAT(commands(), ElementsAre("stop"));
}

TEST_F(ClientModelConnectionTest, AnUnconfirmedProtectedReleaseSendsNoStop) {
    startHelper();
    const auto model = makeModel();
    // Not handed to the model, which finds the attempt through state the two share. It is
    // therefore alive from before the disconnect until the end of the test.
    const test::RetainedAttempt retained;
    // Even from disconnected: a retained attempt is something to stop.
    model->disconnect();
    EXPECT_EQ(retained.attempt->cancels, 1);
    EXPECT_EQ(model->state(), ConnectionState::disconnecting());
    ASSERT_TRUE(test::pumpUntil([&] { return model->state().is(Phase::failed); }));
    // The state and the diagnostics carry different texts: the state says what was not confirmed,
    // the diagnostics give the uncertainty notice and ask to disconnect again.
    EXPECT_EQ(model->state(), ConnectionState::failed("Остановка защищённого соединения не подтверждена."));
    EXPECT_TRUE(model->helperStatusUncertain());
    EXPECT_EQ(model->diagnostics(), std::string(uncertainText) + " Повторите отключение.");
    test::drainEvents();
    EXPECT_EQ(helper_->connectionCount(), 0u);
}

} // namespace
} // namespace quenvar

// The view actions: the connect button, choosing and moving the location, the latency request and the teardown when
// the main view goes away.
#include "tests/unit/app/ModelFixture.h"
#include "tests/unit/config/LocationFixtures.h"

#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeHelper;
using test::helperAnswer;
using Access = ClientModelTestAccess;
using Phase = ConnectionState::Phase;

// Calls the model's view actions and checks what follows at once and what comes later through the
// event loop. The model has three locations, two placed in Europe and one in the USA, so the map's
// scope tells which one it followed, and a shared counter tells how often it asked. Where a
// connect starts, the helper takes requests and never answers, which holds the model in the state
// to be checked. Such tests end the work themselves: stop the model, drop the permit, stop the
// helper, then wait for the pool.
constexpr std::string_view uncertainText =
    "Статус системного компонента недоступен. Проверка продолжается; автоматическое переподключение приостановлено.";

const std::string berlin = "6B4D1E2A-0000-4000-8000-000000000001";
const std::string warsaw = "6B4D1E2A-0000-4000-8000-000000000002";
const std::string newYork = "6B4D1E2A-0000-4000-8000-000000000003";

// Adds a configuration to the bare test location, so that a connect has something to work with.
ServerProfile place(std::string name, std::string id) {
    ServerProfile profile = test::location(std::move(name), std::move(id));
    profile.configData = fixtures::realityXHTTPLocation().dump();
    return profile;
}

class ClientModelViewActionsTest : public test::ModelFixture {
protected:
    // Three locations, Europe for the first two; the placements the map asked for are counted.
    std::unique_ptr<ClientModel> model(bool preview = false) {
        ClientModelDependencies made = dependencies();
        // Answers by name alone and counts the calls, so a refused selection can be shown never to
        // have reached the map.
        made.placeLocation = [placements = placements_](const ServerProfile& profile) -> std::optional<MapPlacement> {
            ++*placements;
            if (profile.name == "New York") {
                return MapPlacement{"USA", -74, 40.7, "city"};
            }
            return MapPlacement{"DEU", 13.4, 52.5, "city"};
        };
        auto m = std::make_unique<ClientModel>(std::move(made), preview);
        Access::setProfiles(*m, {place("Berlin", berlin), place("Warsaw", warsaw), place("New York", newYork)});
        return m;
    }
    std::size_t connectRequests(ClientModel& m) { return historyLines(m, "connect.request;").size(); }

    std::shared_ptr<std::atomic<int>> placements_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ClientModelViewActionsTest, TheConnectButtonByState) {
    // Connecting counts as on: the button then breaks off the attempt. While disconnecting, the
    // button does neither.
    const struct {
        const char* name;
        ConnectionState state;
        bool connects;
        bool disconnects;
    } rows[] = {
        {"disconnected", ConnectionState::disconnected(), true, false},
        {"failed", ConnectionState::failed("Не удалось подключить Xray TUN."), true, false},
        {"connecting", ConnectionState::connecting(), false, true},
        {"connected", ConnectionState::connected(), false, true},
        {"disconnecting", ConnectionState::disconnecting(), false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A helper that never answers keeps each step where it is.
        FakeHelper helper(socketPath(), [](test::FakeHelperConnection& connection) { connection.stallUntilClosed(); });
        const auto m = model();
        m->setState(row.state);
        m->toggleConnection();
        // No event is processed between the press and these checks: the request line and the new
        // state must be there when toggleConnection returns.
        EXPECT_EQ(connectRequests(*m), row.connects ? 1u : 0u);
        if (row.connects) {
            EXPECT_EQ(m->state(), ConnectionState::connecting());
            // The attempt is the user's: it may install the helper.
            EXPECT_TRUE(test::pumpUntil([&] {
                return m->diagnostics() == "Подготавливаю системный компонент. macOS может запросить пароль…";
            }));
        } else if (row.disconnects) {
            EXPECT_EQ(m->state(), ConnectionState::disconnecting());
        } else {
            EXPECT_EQ(m->state(), row.state);
        }
        // The stalled connections end when the helper stops, so it stops before the wait for the
        // pool, which could otherwise last its full 10 s.
        m->stop();
        Access::nativeSwitchPermit(*m).reset();
        helper.stop();
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
    }
    // A preview's button does nothing.
    const auto preview = model(true);
    preview->toggleConnection();
    EXPECT_EQ(preview->state(), ConnectionState::disconnected());
}

TEST_F(ClientModelViewActionsTest, SelectingTheSelectedLocationOnlyRecomputesTheMap) {
    const auto m = model();
    Access::setSelectedID(*m, berlin);
    m->setState(ConnectionState::failed("Не удалось подключить Xray TUN."));
    // A marker: choosing another location clears the flag, so finding it still set shows that the
    // selected one went no further than the map.
    Access::checkingBypassNetwork(*m) = true;
    // The map shows the world while Berlin is selected: a click on Berlin brings Europe back.
    ASSERT_EQ(m->mapScope(), MapScope::world);
    m->selectProfile(m->profiles()[0]);
    EXPECT_EQ(m->mapScope(), MapScope::europe);
    EXPECT_EQ(*placements_, 1);
    EXPECT_EQ(m->selectedID(), std::optional<std::string>(berlin));
    EXPECT_TRUE(m->checkingBypassNetwork());
    EXPECT_EQ(m->state().phase, Phase::failed);
    // The choice is stored when it changes; nothing was stored here because Berlin was selected
    // already.
    EXPECT_FALSE(defaults_->value("selectedServer").has_value());
    // Another location: the map follows it before anything else.
    m->selectProfile(m->profiles()[2]);
    EXPECT_EQ(m->mapScope(), MapScope::world);
    EXPECT_EQ(m->selectedID(), std::optional<std::string>(newYork));
}

TEST_F(ClientModelViewActionsTest, SelectingAnotherLocation) {
    {
        SCOPED_TRACE("after a failed connect");
        const auto m = model();
        Access::setSelectedID(*m, berlin);
        // The failure belongs to the location that is left, so the new choice goes back to
        // disconnected without connecting.
        m->setState(ConnectionState::failed("Не удалось подключить Xray TUN."));
        Access::checkingBypassNetwork(*m) = true;
        m->selectProfile(m->profiles()[1]);
        EXPECT_EQ(m->selectedID(), std::optional<std::string>(warsaw));
        EXPECT_EQ(defaults_->get<std::string>("selectedServer"), warsaw);
        EXPECT_EQ(m->state(), ConnectionState::disconnected());
        EXPECT_FALSE(m->checkingBypassNetwork());
        EXPECT_EQ(connectRequests(*m), 0u);
    }
    {
        SCOPED_TRACE("while connected: the running location is recorded once and the switch connects");
        FakeHelper helper(socketPath(), [](test::FakeHelperConnection& connection) { connection.stallUntilClosed(); });
        const auto m = model();
        Access::setSelectedID(*m, berlin);
        m->setState(ConnectionState::connected());
        // The model was connected without a recorded location, so the selection before this one,
        // Berlin, is taken as the running one.
        m->selectProfile(m->profiles()[1]);
        EXPECT_EQ(Access::connectedSelectionID(*m), std::optional<std::string>(berlin));
        EXPECT_EQ(connectRequests(*m), 1u);
        EXPECT_EQ(m->state(), ConnectionState::connecting());
        // Berlin stays recorded: Warsaw was being connected to and never ran, so it must not take
        // the place of the running location.
        m->selectProfile(m->profiles()[2]);
        EXPECT_EQ(Access::connectedSelectionID(*m), std::optional<std::string>(berlin));
        EXPECT_EQ(m->selectedID(), std::optional<std::string>(newYork));
        // Still connecting: the switch waits until nothing else runs.
        EXPECT_TRUE(Access::pendingLocationSwitch(*m));
        EXPECT_EQ(connectRequests(*m), 1u);
        m->stop();
        Access::nativeSwitchPermit(*m).reset();
        helper.stop();
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
    }
}

TEST_F(ClientModelViewActionsTest, SelectionRefusals) {
    {
        SCOPED_TRACE("the helper installing: silent");
        const auto m = model();
        Access::setSelectedID(*m, berlin);
        Access::isInstallingHelper(*m) = true;
        const std::string diagnostics = m->diagnostics();
        m->selectProfile(m->profiles()[2]);
        EXPECT_EQ(m->selectedID(), std::optional<std::string>(berlin));
        EXPECT_EQ(m->mapScope(), MapScope::world);
        EXPECT_EQ(m->diagnostics(), diagnostics);
        // The refusal comes before the map is asked, unlike the click on the selected location,
        // which asks it once.
        EXPECT_EQ(*placements_, 0);
    }
    {
        SCOPED_TRACE("the helper's status uncertain: the notice");
        const auto m = model();
        Access::setSelectedID(*m, berlin);
        m->markHelperStatusUncertain();
        // Overwrites the notice that the mark has just written, so that finding it again shows the
        // refusal wrote it.
        m->setDiagnostics("Xray TUN запущен.");
        m->selectProfile(m->profiles()[1]);
        EXPECT_EQ(m->selectedID(), std::optional<std::string>(berlin));
        EXPECT_EQ(m->diagnostics(), uncertainText);
        EXPECT_FALSE(defaults_->value("selectedServer").has_value());
    }
}

TEST_F(ClientModelViewActionsTest, MovingTheSelectionStaysInTheList) {
    // Position plus offset, held within 0 and 2: New York is 2, and 2 + 1 is held at 2. No
    // selection or an unknown one counts as position 0, so back gives -1, held at 0, and on gives
    // 1, Warsaw.
    const struct {
        const char* name;
        std::optional<std::string> selected;
        int offset;
        std::string expected;
    } rows[] = {
        {"next", berlin, +1, warsaw},
        {"previous", warsaw, -1, berlin},
        {"past the last keeps the last", newYork, +1, newYork},
        {"before the first keeps the first", berlin, -1, berlin},
        {"nothing selected, back: the first", std::nullopt, -1, berlin},
        {"nothing selected, on: the second", std::nullopt, +1, warsaw},
        {"a selection no location has counts as the first", std::string("6B4D1E2A-0000-4000-8000-0000000000FF"), +1,
         warsaw},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto m = model();
        Access::setSelectedID(*m, row.selected);
        m->moveSelection(row.offset);
        EXPECT_EQ(m->selectedID(), std::optional<std::string>(row.expected));
    }
    const auto empty = model();
    // Without locations there is no first or last to hold to; the move must come back without
    // choosing anything.
    Access::setProfiles(*empty, {});
    empty->moveSelection(+1);
    EXPECT_EQ(empty->selectedID(), std::nullopt);
}

TEST_F(ClientModelViewActionsTest, ALatencyRequestWaitsForTheCurrentOperation) {
    const std::string wait = "Дождитесь завершения текущей операции и повторите проверку.";
    const struct {
        const char* name;
        // The three refused rows make the model busy in different ways; the exit flag does so
        // without a change of phase.
        std::function<void(ClientModel&)> set;
        bool refused;
    } rows[] = {
        {"connecting", [](ClientModel& m) { m.setState(ConnectionState::connecting()); }, true},
        {"disconnecting", [](ClientModel& m) { m.setState(ConnectionState::disconnecting()); }, true},
        {"the exit being prepared", [](ClientModel& m) { Access::setPreparingForExit(m, true); }, true},
        {"idle", [](ClientModel&) {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto m = model();
        row.set(*m);
        m->requestLatencyTest();
        EXPECT_EQ(m->latencyNotice(), row.refused ? std::optional<std::string>(wait) : std::nullopt);
        // The running flag is set before requestLatencyTest returns, which is what lets the second
        // request below be refused without any wait.
        EXPECT_EQ(m->isTestingLatency(), !row.refused);
        if (!row.refused) {
            // A second request while the test runs.
            m->requestLatencyTest();
            EXPECT_EQ(m->latencyNotice(), std::optional<std::string>(wait));
        }
        // Work begun by an accepted request has to end before the model goes away with the row.
        QThreadPool::globalInstance()->waitForDone(10'000);
        test::drainEvents();
    }
}

TEST_F(ClientModelViewActionsTest, TheMainViewGoingAwayEndsTheWatchersButNotTheConnection) {
    const auto m = model();
    m->setState(ConnectionState::connected());
    m->startTimer();
    Access::checkingBypassNetwork(*m) = true;
    // Held by the test as well, so it can still be asked after the model has let go of it.
    auto permit = std::make_shared<NativeOperationPermit>();
    Access::nativeSwitchPermit(*m) = permit;
    m->scheduleSubscriptionRefresh(12);
    m->scheduleAccountPoll(5s);
    ASSERT_TRUE(Access::refreshTimerArmed(*m));
    const std::int64_t recovery = Access::nativeRecoveryGeneration(*m);
    // Made before stop, which has to cancel it exactly once. The count is still 1 at the end of
    // the test, so the preview's stop has not touched it.
    test::RetainedAttempt retained;

    m->stop();
    EXPECT_FALSE(m->checkingBypassNetwork());
    EXPECT_TRUE(permit->cancelled());
    EXPECT_EQ(Access::nativeSwitchPermit(*m), nullptr);
    EXPECT_EQ(retained.attempt->cancels.load(), 1);
    // The size of the step is left open; what counts is that the generation moved on.
    EXPECT_GT(Access::nativeRecoveryGeneration(*m), recovery);
    EXPECT_FALSE(Access::refreshTimerArmed(*m));
    EXPECT_EQ(Access::accountTimer(*m), nullptr);
    // The connection and its timer stay.
    EXPECT_EQ(m->state(), ConnectionState::connected());
    EXPECT_TRUE(Access::timerRunning(*m));

    // A preview only drops the bypass check.
    const auto preview = model(true);
    Access::checkingBypassNetwork(*preview) = true;
    auto previewPermit = std::make_shared<NativeOperationPermit>();
    // The preview gets a permit of its own, whose survival shows that a preview's stop ends before
    // the switch is cancelled.
    Access::nativeSwitchPermit(*preview) = previewPermit;
    preview->stop();
    EXPECT_FALSE(preview->checkingBypassNetwork());
    EXPECT_FALSE(previewPermit->cancelled());
    EXPECT_EQ(retained.attempt->cancels.load(), 1);
}

} // namespace
} // namespace quenvar

// The in-window notices and the refresh button, on the fixture's manual clock and timers.
#include "QuenvarVPN/ui/WorkspaceNoticesModel.h"

#include "tests/unit/app/ModelFixture.h"

#include <QDateTime>
#include <cstdlib>
#include <ctime>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::location;
using test::ModelFixture;
using Access = ClientModelTestAccess;
using View = WorkspaceNoticesModel::View;

// TZ belongs to the whole process and is set once, before the suite's first test. The completion
// time 1798380300 reads as 14:05 only in UTC, so under another zone the succeeded row would fail.
class WorkspaceNoticesModelTest : public ModelFixture {
protected:
    // The completion time is the local time of day: the tests read it in UTC.
    static void SetUpTestSuite() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// Each row checks one state twice, as shown and then dismissed. Retained locations are reported
// only for a failure with a profile in the model, and retry is enabled only for failures. The
// value decides whether the notice shows: dismissing empties it and leaves title and detail alone.
TEST_F(WorkspaceNoticesModelTest, TheRefreshNoticeShowsEachStateWithItsLinesAndButtons) {
    // 2026-12-27 14:05:00 UTC.
    const Clock::WallTime done{std::chrono::seconds(1798380300)};
    struct Row {
        const char* name;
        SubscriptionRefreshState state;
        bool withLocations;
        std::string kind;
        std::string title;
        std::string detail;
        bool retained;
        bool closeShown;
        bool retryEnabled;
    };
    const Row rows[] = {
        {"idle: no notice", SubscriptionRefreshState::idle(), true, "", "", "", false, false, false},
        // No close button while updating.
        {"updating", SubscriptionRefreshState::updating(), true, "updating", "ui.refreshingSubscription", "", false,
         false, false},
        {"succeeded", SubscriptionRefreshState::succeeded(done), true, "succeeded", "ui.subscriptionRefreshSucceeded",
         "14:05", false, true, false},
        {"failed with locations kept", SubscriptionRefreshState::failed("Нет сети"), true, "failed",
         "ui.subscriptionRefreshFailed", "Нет сети", true, true, true},
        {"failed without locations: the message alone", SubscriptionRefreshState::failed("Нет сети"), false, "failed",
         "ui.subscriptionRefreshFailed", "Нет сети", false, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        if (row.withLocations) {
            // One location is enough to separate the two failed rows, which share the same state
            // and message.
            Access::setProfiles(*model, {location("Германия", "A")});
        }
        model->setSubscriptionRefreshState(row.state);
        const View view = WorkspaceNoticesModel::viewOf(*model);
        EXPECT_EQ(view.subscriptionKind, row.kind);
        // The value's exact text is not fixed here, only that it is empty exactly when there is no
        // notice.
        EXPECT_EQ(view.subscriptionValue.empty(), row.kind.empty());
        EXPECT_EQ(view.subscriptionTitle, row.title);
        EXPECT_EQ(view.subscriptionDetail, row.detail);
        EXPECT_EQ(view.locationsRetained, row.retained);
        EXPECT_EQ(view.locationsRetainedText, row.retained ? "ui.savedLocationsRetained" : "");
        EXPECT_EQ(view.closeShown, row.closeShown);
        EXPECT_EQ(view.retryEnabled, row.retryEnabled);
        EXPECT_EQ(view.connectionSeparated, !row.kind.empty());

        model->setSubscriptionNoticeDismissed(true);
        const View dismissed = WorkspaceNoticesModel::viewOf(*model);
        EXPECT_EQ(dismissed.subscriptionValue, "") << "a dismissed notice is hidden";
        // Its lines stay for the fade-out.
        EXPECT_EQ(dismissed.subscriptionTitle, row.title);
        EXPECT_EQ(dismissed.subscriptionDetail, row.detail);
    }
}

// Each of the three conditions alone blocks both retry and refresh, although the failed state
// would otherwise enable retry. Only the refreshing flag changes the tooltip; the other two keep
// the usual one.
TEST_F(WorkspaceNoticesModelTest, RetryAndRefreshWaitWhileBusyRefreshingOrRemoving) {
    struct Row {
        const char* name;
        // Puts the model into the blocking condition before the notices model is built, so the
        // getters have to take it from the model's state and not from a later signal.
        std::function<void(ClientModel&)> occupy;
        std::string tooltip;
    };
    const Row rows[] = {
        {"busy", [](ClientModel& model) { model.setState(ConnectionState::connecting()); }, "ui.refreshSubscription"},
        {"refreshing", [](ClientModel& model) { Access::isRefreshing(model) = true; }, "ui.refreshingSubscription"},
        {"removing the subscription", [](ClientModel& model) { Access::isRemovingSubscription(model) = true; },
         "ui.refreshSubscription"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        model->setSubscriptionRefreshState(SubscriptionRefreshState::failed("Нет сети"));
        row.occupy(*model);
        WorkspaceNoticesModel notices(model.get());
        EXPECT_FALSE(notices.retryEnabled());
        EXPECT_FALSE(notices.refreshEnabled());
        EXPECT_EQ(notices.refreshTooltip().toStdString(), row.tooltip);
        // Without a stored link a refresh would open the settings: a refused click opens nothing.
        notices.retryRefresh();
        notices.refreshSubscription();
        // Pending events run first, so an opening that was merely queued would still be caught by
        // the check below.
        test::drainEvents();
        EXPECT_FALSE(model->showingSettings());
    }

    // Free again, a refresh without a stored link opens the settings.
    auto model = makeModel();
    // The same failed state as in the rows, without a blocking condition: this shows that the
    // refusals above came from the condition and not from the missing link.
    model->setSubscriptionRefreshState(SubscriptionRefreshState::failed("Нет сети"));
    WorkspaceNoticesModel notices(model.get());
    EXPECT_TRUE(notices.retryEnabled());
    notices.retryRefresh();
    test::drainEvents();
    EXPECT_TRUE(model->showingSettings());
}

// The notice hides 4.8 s after a success while its bar is scaled to 5 s, so the bar still stands
// at 1 - 4.8/5 = 0.04 when the notice goes. Going from success to updating to a second success
// shows that a hiding time belongs to one success only.
TEST_F(WorkspaceNoticesModelTest, AnotherRefreshWithinTheSuccessTimeRestartsTheCountdown) {
    auto model = makeModel();
    WorkspaceNoticesModel notices(model.get());
    EXPECT_EQ(notices.countdownRemaining(), 0) << "no success, no bar";

    const Clock::WallTime first = clock_.wallNow();
    model->setSubscriptionRefreshState(SubscriptionRefreshState::succeeded(first));
    const QString firstValue = notices.subscriptionValue();
    EXPECT_DOUBLE_EQ(notices.countdownRemaining(), 1);
    // Advancing the timers moves the clock as well: 1 - 2.5/5 leaves half the bar.
    timers_.advance(2500ms);
    EXPECT_DOUBLE_EQ(notices.countdownRemaining(), 0.5);

    model->setSubscriptionRefreshState(SubscriptionRefreshState::updating());
    EXPECT_EQ(notices.subscriptionKind(), "updating");
    EXPECT_EQ(notices.countdownRemaining(), 0);
    // 2.5 + 3 = 5.5 s have now gone by since the first success, so a hiding left pending from it
    // would have cleared the updating notice.
    timers_.advance(3s); // past the first success's hiding time
    EXPECT_EQ(notices.subscriptionKind(), "updating") << "the first success's hiding was cancelled";

    const Clock::WallTime second = clock_.wallNow();
    model->setSubscriptionRefreshState(SubscriptionRefreshState::succeeded(second));
    EXPECT_NE(notices.subscriptionValue(), firstValue) << "a new success is a new value: its bar starts again";
    EXPECT_DOUBLE_EQ(notices.countdownRemaining(), 1);
    // One millisecond short of the limit the notice still stands; the next step makes exactly 4800
    // ms since the second success, which pins the boundary itself.
    timers_.advance(4799ms);
    EXPECT_EQ(notices.subscriptionKind(), "succeeded");
    timers_.advance(1ms);
    EXPECT_EQ(notices.subscriptionValue(), "") << "hidden 4.8 s after its own success";
}

// The static form takes both times, so no model or timer is involved. The result is 1 minus the
// elapsed time over 5 s, kept between 0 and 1: a clock 3 s behind the success would give 1.6 and
// is held at 1, and an hour later is held at 0.
TEST_F(WorkspaceNoticesModelTest, TheCountdownDrainsOverFiveSecondsAndStaysInItsRange) {
    const Clock::WallTime done{std::chrono::seconds(1'000'000)};
    struct Row {
        const char* name;
        Clock::WallTime now;
        double remaining;
    };
    const Row rows[] = {
        {"a clock behind the success", done - 3s, 1},
        {"at the success", done, 1},
        {"half-way", done + 2500ms, 0.5},
        {"at five seconds", done + 5s, 0},
        {"long after", done + 1h, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_DOUBLE_EQ(WorkspaceNoticesModel::countdownRemaining(done, row.now), row.remaining);
    }
}

// A required update brings its own text, button label and settings section. Without it the action
// leads to the logs, even while the notice is hidden or dismissed.
TEST_F(WorkspaceNoticesModelTest, TheConnectionNoticeTakesTheBypassErrorFirstAndOpensItsPane) {
    struct Row {
        const char* name;
        std::function<void(ClientModel&)> arrange;
        std::string value;
        std::string action;
        std::string section;
    };
    const Row rows[] = {
        {"no failure, no bypass error: hidden", [](ClientModel&) {}, "", "ui.openLogs", "logs"},
        {"a failed connection", [](ClientModel& model) { model.setState(ConnectionState::failed("Ошибка")); },
         "Не удалось подключиться", "ui.openLogs", "logs"},
        {"a bypass error over the failure title",
         [](ClientModel& model) {
             model.setState(ConnectionState::failed("Ошибка"));
             model.setBypassError("Обход недоступен");
         },
         "Обход недоступен", "ui.openLogs", "logs"},
        {"an update required", [](ClientModel& model) { Access::clientUpdateRequired(model) = true; },
         "ui.clientUpdateRequired", "ui.updateApp", "app"},
        {"dismissed",
         [](ClientModel& model) {
             model.setState(ConnectionState::failed("Ошибка"));
             model.setConnectionNoticeDismissed(true);
         },
         "", "ui.openLogs", "logs"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        row.arrange(*model);
        WorkspaceNoticesModel notices(model.get());
        EXPECT_EQ(notices.connectionValue().toStdString(), row.value);
        // The first row also has an empty value, but no failure behind it, so only the dismissed
        // row can expect the title to remain.
        if (row.value.empty() && model->connectionNoticeDismissed()) {
            EXPECT_EQ(notices.connectionMessage(), "Не удалось подключиться") << "kept for the fade-out";
        }
        EXPECT_EQ(notices.connectionActionText().toStdString(), row.action);
        notices.openConnectionAction();
        EXPECT_EQ(model->settingsSection(), row.section);
        EXPECT_TRUE(model->showingSettings());
    }

    // The button reads the requirement at the click, not as it was drawn.
    auto model = makeModel();
    WorkspaceNoticesModel notices(model.get());
    // Set after the notices model was built and without emitting modelChanged, so a section
    // remembered from construction would still be logs.
    Access::clientUpdateRequired(*model) = true;
    notices.openConnectionAction();
    EXPECT_EQ(model->settingsSection(), "app");

    notices.dismissConnectionNotice();
    EXPECT_TRUE(model->connectionNoticeDismissed());
    model->setSubscriptionRefreshState(SubscriptionRefreshState::failed("x"));
    notices.dismissSubscriptionNotice();
    EXPECT_TRUE(model->subscriptionNoticeDismissed());
}

} // namespace
} // namespace quenvar

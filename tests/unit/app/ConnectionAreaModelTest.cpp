// The connection area: the title block and warning of the location shown, the power button and its lines, the
// location the map shows and the latency button, by the model's state.
#include "QuenvarVPN/ui/ConnectionAreaModel.h"

#include "tests/unit/app/ModelFixture.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quenvar {
namespace {

using test::location;
using test::ModelFixture;
using Access = ClientModelTestAccess;
using View = ConnectionAreaModel::View;

// Fixture for checks that put a model into a known condition through its setters or the test
// access, take a View with viewOf and compare its fields with a table row. Three of the tests read
// such snapshots; the last one keeps a live area object on the model and counts its notifications.
class ConnectionAreaModelTest : public ModelFixture {
protected:
    // The order matters: A comes first, so it is the location shown when nothing is selected. Both
    // have a description, which is what gives them a subtitle.
    static std::vector<ServerProfile> twoLocations() {
        return {location("Германия", "A", "Франкфурт"), location("Нидерланды", "B", "Амстердам", "🇳🇱")};
    }
};

// Title, subtitle and warning come from the selected location, while the map stays with the
// connected one. The two differ only when another location is picked during a connection.
TEST_F(ConnectionAreaModelTest, TitleSubtitleWarningAndMapFollowTheDisplayedLocation) {
    ServerProfile warned = location("Финляндия", "W", "");
    // Set but empty, which differs from never set: the row for W expects the warning to be shown
    // with no text, while A and B, left unset, expect none.
    warned.speedWarning = "";
    ServerProfile slow = location("Швеция", "S", "Стокгольм");
    slow.speedWarning = "Скорость может быть ниже обычной";
    // No speed warning is assigned here, yet its row expects a warning text, so that text has to
    // come from the location itself.
    const ServerProfile bypass = location("Обход белых списков", "P");
    struct Row {
        const char* name;
        std::vector<ServerProfile> profiles;
        std::optional<std::string> selectedID;
        std::optional<ServerProfile> connected; // connected to this location
        std::string title;
        bool subtitleShown;
        std::string subtitle;
        bool warningShown;
        std::string warning;
        std::string map;
    };
    // Falling back to the first location needs an absent selection. An id that matches nothing,
    // such as Z, does not fall back to A: the title becomes the general one and the map id stays
    // empty, although two locations exist.
    const Row rows[] = {
        {"nothing selected, not connected: the first location", twoLocations(), std::nullopt, std::nullopt, "Германия",
         true, "Франкфурт", false, "", "A"},
        {"a selection no location has, not connected", twoLocations(), "Z", std::nullopt, "ui.yourPrivateConnection",
         false, "", false, "", ""},
        {"connected to A with B selected: B shown, the map keeps A", twoLocations(), "B", twoLocations()[0],
         "Нидерланды", true, "Амстердам", false, "", "A"},
        {"connected to the selected location", twoLocations(), "A", twoLocations()[0], "Германия", true, "Франкфурт",
         false, "", "A"},
        {"an empty description gives no subtitle; an empty warning still warns",
         {warned},
         "W",
         std::nullopt,
         "Финляндия",
         false,
         "",
         true,
         "",
         "W"},
        {"a speed warning",
         {slow},
         "S",
         std::nullopt,
         "Швеция",
         true,
         "Стокгольм",
         true,
         "Скорость может быть ниже обычной",
         "S"},
        {"the bypass location's own warning",
         {bypass},
         "P",
         std::nullopt,
         "Обход белых списков",
         false,
         "",
         true,
         "Только для мобильной сети. Используйте, если другие локации не работают.",
         "P"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new model for each row, so that a connection made by one row cannot leak into the
        // next.
        auto model = makeModel();
        Access::setProfiles(*model, row.profiles);
        Access::setSelectedID(*model, row.selectedID);
        // A connection is made of three parts here: the profile, the id it was started with and
        // the state. Rows without one skip all three and keep the model's initial state.
        if (row.connected) {
            model->setConnectedProfile(row.connected);
            // Taken from the connected location and not from selectedID. That lets the third row
            // be connected to A while B is selected, with title "Нидерланды" and map id "A".
            Access::connectedSelectionID(*model) = row.connected->id;
            model->setState(ConnectionState::connected());
        }
        const View view = ConnectionAreaModel::viewOf(*model);
        EXPECT_EQ(view.title, row.title);
        EXPECT_EQ(view.subtitleShown, row.subtitleShown);
        EXPECT_EQ(view.subtitle, row.subtitle);
        EXPECT_EQ(view.warningShown, row.warningShown);
        EXPECT_EQ(view.warningText, row.warning);
        EXPECT_EQ(view.mapProfileId, row.map);
    }
}

// Checks tone, texts and button flags for each state, and what an uncertain helper status changes
// in them.
TEST_F(ConnectionAreaModelTest, PowerButtonAndStatusLinesFollowTheState) {
    struct Row {
        const char* name;
        ConnectionState state;
        bool uncertain;
        bool withLocations;
        std::string tone;
        std::string status;
        std::string detail;
        bool elapsed;
        bool busy;
        bool accented;
        bool enabled;
    };
    // Uncertainty acts differently by state. A connected row goes from green to orange, swaps the
    // elapsed time for "Отключиться" and loses its accent, but can still be pressed. A failed row
    // changes its tone from red to orange and keeps everything else.
    const Row rows[] = {
        {"disconnected", ConnectionState::disconnected(), false, true, "secondary", "Не подключено", "Подключиться",
         false, false, false, true},
        {"disconnected without locations", ConnectionState::disconnected(), false, false, "secondary", "Не подключено",
         "Подключиться", false, false, false, false},
        // A connect in progress can always be cancelled.
        {"connecting", ConnectionState::connecting(), false, true, "orange", "Подключение…", "Отменить", false, true,
         false, true},
        {"connecting without locations", ConnectionState::connecting(), false, false, "orange", "Подключение…",
         "Отменить", false, true, false, false},
        {"connected", ConnectionState::connected(), false, true, "green", "Подключено", "00:01:05", true, false, true,
         true},
        {"connected, status uncertain", ConnectionState::connected(), true, true, "orange", "Статус VPN недоступен",
         "Отключиться", false, false, false, true},
        {"disconnecting", ConnectionState::disconnecting(), false, true, "orange", "Отключение…", "Отключение…", false,
         true, false, false},
        {"failed", ConnectionState::failed("Ошибка"), false, true, "red", "Ошибка подключения", "Подключиться", false,
         false, false, true},
        {"failed, status uncertain", ConnectionState::failed("Ошибка"), true, true, "orange", "Ошибка подключения",
         "Подключиться", false, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        if (row.withLocations) {
            Access::setProfiles(*model, twoLocations());
        }
        // 65 seconds is one minute and five seconds, hence "00:01:05". It is set for every row, so
        // the other rows also prove that a known elapsed time stays hidden unless the connection
        // is up and its status certain.
        Access::setElapsed(*model, 65);
        model->setState(row.state);
        // Marked after the state is set, so the uncertainty lies over the state under test.
        if (row.uncertain) {
            model->markHelperStatusUncertain();
        }
        const View view = ConnectionAreaModel::viewOf(*model);
        EXPECT_EQ(view.statusTone, row.tone);
        EXPECT_EQ(view.statusText, row.status);
        EXPECT_EQ(view.detailText, row.detail);
        EXPECT_EQ(view.detailIsElapsed, row.elapsed);
        EXPECT_EQ(view.busy, row.busy);
        EXPECT_EQ(view.powerAccented, row.accented);
        EXPECT_EQ(view.powerEnabled, row.enabled);
        // Compared with the model's own title instead of a literal: the area must pass it on
        // unchanged, whatever its wording.
        EXPECT_EQ(view.powerTitle, model->connectButtonTitle());
    }
}

// The text follows the running test alone, while the button also needs locations: without them it
// is disabled but keeps its idle text.
TEST_F(ConnectionAreaModelTest, LatencyButtonWaitsForLocationsAndForTheRunningTest) {
    struct Row {
        const char* name;
        bool withLocations;
        bool testing;
        bool enabled;
        std::string text;
    };
    const Row rows[] = {
        {"idle", true, false, true, "ui.tcpLatencyToEntryNodes"},
        {"testing", true, true, false, "ui.checking"},
        {"no locations", false, false, false, "ui.tcpLatencyToEntryNodes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = makeModel();
        if (row.withLocations) {
            Access::setProfiles(*model, twoLocations());
        }
        // Writes the flag directly, so no real latency test has to run.
        Access::isTestingLatency(*model) = row.testing;
        const View view = ConnectionAreaModel::viewOf(*model);
        EXPECT_EQ(view.latencyEnabled, row.enabled);
        EXPECT_EQ(view.latencyText, row.text);
    }
}

TEST_F(ConnectionAreaModelTest, NotifiesOnlyWhenWhatItShowsChangesAndOpensTheApplicationPane) {
    auto model = makeModel();
    Access::setProfiles(*model, twoLocations());
    // Created after the locations are set, so that setting them is not counted below.
    ConnectionAreaModel area(model.get());
    int changes = 0;
    // Without a receiver object the lambda is called directly from the signal, so the count is up
    // to date as soon as a setter returns.
    QObject::connect(&area, &ConnectionAreaModel::changed, [&] { ++changes; });

    model->setConnectionNoticeDismissed(true); // nothing the area shows
    EXPECT_EQ(changes, 0);
    model->setState(ConnectionState::connecting());
    // One notification for the whole step, although tone, status text and busy flag all change
    // with it.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(area.statusText(), "Подключение…");
    EXPECT_TRUE(area.busy());

    // Starts from another section, so that the check for "app" cannot pass merely because that
    // section was already chosen.
    model->setSettingsSection("logs");
    area.openSettings();
    EXPECT_EQ(model->settingsSection(), "app");
    EXPECT_TRUE(model->showingSettings());
}

} // namespace
} // namespace quenvar
